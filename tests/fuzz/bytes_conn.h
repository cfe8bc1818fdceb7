// A Conn whose reads hand out given bytes (in pieces of a chosen size) and then end of stream,
// and whose writes take everything and keep nothing: a peer that sends a fuzz input.
#pragma once

#include <boost/asio/append.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "core/conn.h"

namespace fuzz {

class BytesConn : public core::Conn {
 public:
  BytesConn(boost::asio::any_io_executor ex, std::string_view data, std::size_t piece)
      : ex_(std::move(ex)), data_(data), piece_(std::max<std::size_t>(piece, 1)) {}

  boost::asio::any_io_executor get_executor() override { return ex_; }
  void AsyncReadSome(boost::asio::mutable_buffer buffer, core::IoHandler handler) override {
    boost::system::error_code ec;
    std::size_t n = 0;
    if (closed_) {
      ec = boost::asio::error::operation_aborted;
    } else if (pos_ == data_.size()) {
      ec = boost::asio::error::eof;
    } else {
      n = std::min({buffer.size(), piece_, data_.size() - pos_});
      std::memcpy(buffer.data(), data_.data() + pos_, n);
      pos_ += n;
    }
    boost::asio::post(ex_, boost::asio::append(std::move(handler), ec, n));
  }
  void AsyncWriteSome(boost::asio::const_buffer buffer, core::IoHandler handler) override {
    auto ec = closed_ ? boost::system::error_code(boost::asio::error::operation_aborted)
                      : boost::system::error_code();
    boost::asio::post(ex_, boost::asio::append(std::move(handler), ec, closed_ ? 0 : buffer.size()));
  }
  void Close() override { closed_ = true; }
  void SetReadDeadline(core::Deadline) override {}
  void SetWriteDeadline(core::Deadline) override {}
  std::string LocalAddr() const override { return "127.0.0.1:1"; }
  std::string RemoteAddr() const override { return "127.0.0.1:2"; }

 private:
  boost::asio::any_io_executor ex_;
  std::string_view data_;
  std::size_t piece_;
  std::size_t pos_ = 0;
  bool closed_ = false;
};

}  // namespace fuzz
