// A bounded asynchronous pipe: a producer writes a body while a consumer reads and sends it, with
// at most a fixed number of bytes held between them.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "core/error.h"
#include "core/reader.h"

namespace core {

// The writing end. Write waits while the pipe is full and fails with ErrClosed once the reading
// end is gone or after Close.
class PipeWriter : public Writer {
 public:
  // Ends the data: the reader gets ErrEOF after the bytes written, or `error` when one is given.
  // Destroying the writer without Close ends the data with ErrUnexpectedEOF, so a producer that
  // stopped early never passes for a complete body.
  virtual void Close(std::optional<Error> error = std::nullopt) = 0;
};

struct Pipe {
  std::unique_ptr<PipeWriter> writer;
  std::unique_ptr<Reader> reader;
};

// A pipe that holds at most `capacity` bytes. Each end serves one operation at a time; the two
// ends may be used concurrently from any threads, and a waiting operation resumes on its own
// executor. Either end may be destroyed first.
Pipe NewPipe(std::size_t capacity = 64 * 1024);

}  // namespace core
