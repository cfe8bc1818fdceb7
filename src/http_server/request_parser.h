// RequestParser: Beast's HTTP/1.1 parser filling in a Request. Internal to http_server (it
// includes Beast, which stays inside this module): the server reads request heads and chunked
// bodies with it, and ParseRequestHead (request_head.h) offers the head parse to everyone else.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <cstring>
#include <string_view>

#include "http_server/request.h"

namespace http_server {

// Parses a request head straight into a Request (method, target, version, header fields, and the
// host: the target's, else the Host header's) and hands body bytes (of a chunked body) to the
// buffer given with SetOutput. Trailer fields are dropped.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  using error_code = boost::system::error_code;

  explicit RequestParser(Request& req) : req_(req) {}

  void SetOutput(asio::mutable_buffer out) {
    out_ = static_cast<char*>(out.data());
    room_ = out.size();
    produced_ = 0;
  }
  std::size_t Produced() const { return produced_; }

 private:
  using string_view = boost::beast::string_view;
  static std::string_view sv(string_view s) { return {s.data(), s.size()}; }

  void on_request_impl(boost::beast::http::verb, string_view method, string_view target,
                       int version, error_code& ec) override {
    req_.SetMethod(sv(method));
    req_.SetVersion(version);
    if (!req_.SetTarget(sv(target))) ec = boost::beast::http::error::bad_target;
  }
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field, string_view name, string_view value,
                     error_code&) override {
    if (!is_header_done()) req_.Header().Add(sv(name), sv(value));
  }
  void on_header_impl(error_code&) override {
    if (req_.Host().empty()) req_.SetHost(req_.Header().Get("Host"));
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code& ec) override { return copyOut(body, ec); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override {
    return copyOut(body, ec);
  }
  void on_finish_impl(error_code&) override {}

  std::size_t copyOut(string_view body, error_code& ec) {
    std::size_t n = std::min(room_, body.size());
    if (n > 0) std::memcpy(out_, body.data(), n);
    out_ += n;
    room_ -= n;
    produced_ += n;
    if (n < body.size()) ec = boost::beast::http::error::need_buffer;
    return n;
  }

  Request& req_;
  char* out_ = nullptr;
  std::size_t room_ = 0;
  std::size_t produced_ = 0;
};

}  // namespace http_server
