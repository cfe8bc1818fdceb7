// Reader: a source of bytes read in pieces (a request body, a response body being produced, a
// decoded chunked stream). BufferedReader adds a buffer and line reads over any Reader. Writer:
// a sink of bytes written in pieces (a response body produced while it is sent).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "core/conn.h"
#include "core/error.h"

namespace core {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to buffer.size() bytes and returns how many (at least one for a non-empty buffer),
  // or ErrEOF at the end of the data, or the error that stopped it.
  virtual asio::awaitable<Result<std::size_t>> Read(asio::mutable_buffer buffer) = 0;
};

// A line longer than a BufferedReader's buffer: kInvalid "buffer full".
extern const Error ErrBufferFull;

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data, waiting while the consumer is behind; fails once the consumer is gone
  // (ErrClosed) or the sink failed, and keeps failing after that: a producer stops at its first
  // failed write.
  virtual asio::awaitable<Result<void>> Write(asio::const_buffer data) = 0;
};

// Buffers another Reader. Owns the source when given a unique_ptr.
class BufferedReader : public Reader {
 public:
  BufferedReader(Reader& source, std::size_t size = 4096);
  BufferedReader(std::unique_ptr<Reader> source, std::size_t size = 4096);

  asio::awaitable<Result<std::size_t>> Read(asio::mutable_buffer buffer) override;
  // Bytes that can be read without touching the source.
  std::size_t Buffered() const;
  // The buffered bytes, without consuming them.
  std::string_view Peek() const;
  // Reads up to and including the first '\n' into line (without consuming more). A line that
  // does not fit in the buffer fails with ErrBufferFull and consumes nothing more than the
  // buffer; the end of the source before a '\n' gives ErrEOF (line holds what was read).
  asio::awaitable<Result<void>> ReadLine(std::string& line);
  // Reads exactly buffer.size() bytes; ends as ReadFull on a Conn.
  asio::awaitable<Result<void>> ReadFull(asio::mutable_buffer buffer);

 private:
  asio::awaitable<Result<void>> Fill();

  std::unique_ptr<Reader> owned_;
  Reader& source_;
  std::vector<char> buf_;
  std::size_t begin_ = 0, end_ = 0;
};

// Reads the whole rest of a Reader, failing with kInvalid when it exceeds limit bytes.
asio::awaitable<Result<std::string>> ReadAll(Reader& reader, std::size_t limit);

}  // namespace core
