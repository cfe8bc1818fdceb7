// A Reader over a byte range of an open file, by positioned reads.
#pragma once

#include <cstdint>

#include "core/reader.h"

namespace core {

// Reads `length` bytes of the file `fd` (not owned) from `offset` with pread: the descriptor's own
// offset is neither used nor moved, so readers of one descriptor do not disturb each other. Ends
// with ErrEOF after the range; a file that ends inside the range gives ErrUnexpectedEOF. Reads run
// inline: short reads of file data are cheap next to the network write they feed.
class FileRangeReader : public Reader {
 public:
  FileRangeReader(int fd, std::uint64_t offset, std::uint64_t length)
      : fd_(fd), offset_(offset), left_(length) {}

  asio::awaitable<Result<std::size_t>> Read(asio::mutable_buffer buffer) override;

 private:
  int fd_;
  std::uint64_t offset_;
  std::uint64_t left_;
};

}  // namespace core
