// Reads RPC records (RFC 5531 record marking) from a connection.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "core/conn.h"
#include "core/error.h"

namespace nfs {

class RecordReader {
 public:
  RecordReader(core::Conn& conn, std::chrono::milliseconds readTimeout, std::size_t maxSize);

  // The next record without its mark. The end of the stream between records is ErrEOF. A mark
  // without the last-fragment bit (records in several fragments are not served), a fragment
  // shorter than a call header or longer than the limit fail with kInvalid "invalid input".
  // Storage grows with the bytes that arrive, never ahead of them from the length the peer
  // announced.
  boost::asio::awaitable<core::Result<std::string>> Next();

 private:
  // Reads more into the buffer; `started`: inside a record, where the read timeout applies.
  boost::asio::awaitable<core::Result<void>> fill(bool started);
  boost::asio::awaitable<core::Result<std::size_t>> readSome(char* data, std::size_t size,
                                                             bool started);

  core::Conn& conn_;
  std::chrono::milliseconds readTimeout_;
  std::size_t maxSize_;
  std::vector<char> buf_;
  std::size_t begin_ = 0, end_ = 0;
};

}  // namespace nfs
