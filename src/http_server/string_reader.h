// A core::Reader over bytes held in memory.
#pragma once

#include <string>

#include "core/reader.h"

namespace http_server {

namespace asio = boost::asio;

// Hands out its text in order, then ErrEOF. Not thread-safe.
class StringReader : public core::Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  asio::awaitable<core::Result<std::size_t>> Read(asio::mutable_buffer buffer) override;

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

}  // namespace http_server
