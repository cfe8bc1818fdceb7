/*
 * Serves a byte range with pread, keeping the position and the remaining count in the object and
 * advancing both after a successful read.
 */
#include "core/file_range_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace core {

asio::awaitable<Result<std::size_t>> FileRangeReader::Read(asio::mutable_buffer buffer) {
  if (buffer.size() == 0) co_return std::size_t{0};
  if (left_ == 0) co_return std::unexpected(ErrEOF);
  // Capped by the rest of the range: a 4096-byte buffer with 100 bytes left asks for 100.
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), left_));
  for (;;) {
    ssize_t n = ::pread(fd_, buffer.data(), want, static_cast<off_t>(offset_));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) co_return std::unexpected(Error::FromErrno(errno, "read"));
    if (n == 0) co_return std::unexpected(ErrUnexpectedEOF);
    offset_ += static_cast<std::uint64_t>(n);
    left_ -= static_cast<std::uint64_t>(n);
    co_return static_cast<std::size_t>(n);
  }
}

}  // namespace core
