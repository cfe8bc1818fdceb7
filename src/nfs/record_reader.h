// Reads RPC records (RFC 5531 record marking) from a connection.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "core/conn.h"
#include "core/error.h"

namespace nfs {

// The bytes of one record, in storage that keeps its capacity when the object is read into
// again: a stream of large records (1 MiB WRITEs) then costs no allocation, no clearing and no
// fresh pages once the first one has been read.
class Record {
 public:
  std::string_view bytes() const { return {data_.get(), size_}; }
  std::size_t capacity() const { return capacity_; }

 private:
  friend class RecordReader;
  // Room for n bytes in all; the bytes held are kept.
  void reserve(std::size_t n);

  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0, capacity_ = 0;
};

// Records kept for reuse between the requests of every connection. Holds a few, each no larger
// than what clients commonly send, so idle storage stays small. Thread-safe.
class RecordPool {
 public:
  // A kept record (most recently kept first), or an empty one.
  Record Take();
  // Keeps the record's storage unless the pool is full or the storage is too large to keep.
  void Give(Record record);

 private:
  std::mutex mu_;
  std::vector<Record> spare_;
};

class RecordReader {
 public:
  // idleTimeout: the longest wait for the first byte of a record; recordTimeout: the longest a
  // whole record may take to arrive once its first byte has (however it dribbles in).
  RecordReader(core::Conn& conn, std::chrono::milliseconds idleTimeout,
               std::chrono::milliseconds recordTimeout, std::size_t maxSize);

  // Reads the next record, without its mark, into `record` (replacing what it held). The end of
  // the stream between records is ErrEOF; a passed deadline ErrTimeout. A mark without the
  // last-fragment bit (records in several fragments are not served), a fragment shorter than a
  // call header or longer than the limit fail with kInvalid "invalid input". Storage grows with the bytes that arrive, never
  // ahead of them from the length the peer announced; what the record already holds is used
  // first.
  boost::asio::awaitable<core::Result<void>> Next(Record& record);
  // Whether bytes of a further record have arrived: the client has more requests on the way.
  bool Buffered() const { return begin_ < end_; }

 private:
  // Reads more into the buffer; `started`: inside a record, where the end of the stream is
  // ErrUnexpectedEOF.
  boost::asio::awaitable<core::Result<void>> fill(bool started);
  boost::asio::awaitable<core::Result<std::size_t>> readSome(char* data, std::size_t size,
                                                             bool started);

  core::Conn& conn_;
  std::chrono::milliseconds idleTimeout_, recordTimeout_;
  std::size_t maxSize_;
  std::vector<char> buf_;
  std::size_t begin_ = 0, end_ = 0;
};

}  // namespace nfs
