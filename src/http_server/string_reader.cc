/*
 * Copies successive slices of the in-memory text, with pos_ carrying progress between reads.
 */
#include "http_server/string_reader.h"

#include <algorithm>
#include <cstring>

namespace http_server {

asio::awaitable<core::Result<std::size_t>> StringReader::Read(asio::mutable_buffer buffer) {
  // Tested before the end check, so an empty buffer gets 0 even at the end.
  if (buffer.size() == 0) co_return std::size_t{0};
  if (pos_ >= data_.size()) co_return std::unexpected(core::ErrEOF);
  std::size_t n = std::min(buffer.size(), data_.size() - pos_);
  std::memcpy(buffer.data(), data_.data() + pos_, n);
  pos_ += n;
  co_return n;
}

}  // namespace http_server
