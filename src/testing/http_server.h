// Test helper: a Server on a loopback port with threads of its own, for tests that drive a
// handler with real clients (curl, litmus).
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http_server/server.h"

namespace http_server::testing {

// Serves handler on 127.0.0.1 (any port) until destroyed, which shuts the server down.
class TestServer {
 public:
  explicit TestServer(Handler handler, ServerOptions options = {})
      : acceptor_(ctx_, {asio::ip::address_v4::loopback(), 0}),
        server_(std::move(handler), options) {
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(ctx_, server_.Serve(acceptor_), asio::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ctx_.run(); });
  }
  ~TestServer() {
    auto done = asio::co_spawn(ctx_, server_.Shutdown(), asio::use_future);
    done.wait_for(std::chrono::seconds(10));
    // A handler may still wait for work on the blocking pool, which posts its result back here:
    // the context goes only once it has run out of work (bounded, so that a hang fails fast).
    work_.reset();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ctx_.stopped() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ctx_.stop();
    for (auto& t : threads_) t.join();
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  unsigned short Port() const { return port_; }
  // "http://127.0.0.1:PORT"
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  asio::io_context ctx_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{ctx_.get_executor()};
  asio::ip::tcp::acceptor acceptor_;
  Server server_;
  unsigned short port_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace http_server::testing
