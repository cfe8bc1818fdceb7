// A scripted stand-in for the cloud platform's HTTPS API, for tests: a real HTTP server on
// loopback that records every request and answers each from a script. Header-only so that both
// module tests and whole-binary tests can use it.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/reader.h"
#include "fennox_utils/records.h"
#include "http_server/server.h"

namespace fennox_utils::testing {

struct Recorded {
  std::string method, path, contentType, cookie, body;
};

struct Scripted {
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};
};

class FakePlatform {
 public:
  FakePlatform()
      : acceptor_(ctx_, {boost::asio::ip::address_v4::loopback(), 0}),
        server_([this](http_server::Request& req, http_server::Response& res) {
          return handle(req, res);
        }) {
    boost::asio::co_spawn(ctx_, server_.Serve(acceptor_), boost::asio::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ctx_.run(); });
  }
  ~FakePlatform() {
    auto done = boost::asio::co_spawn(ctx_, server_.Shutdown(), boost::asio::use_future);
    done.wait_for(std::chrono::seconds(10));
    ctx_.stop();
    for (auto& t : threads_) t.join();
  }

  std::string BaseUrl() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }

  // The answer to METHOD PATH from now on; unscripted requests answer 404.
  void Answer(const std::string& method, const std::string& path, Scripted answer) {
    std::lock_guard lock(mu_);
    script_[method + " " + path] = std::move(answer);
  }
  // Registration answers this list.
  void SetServices(const std::vector<Service>& services) {
    boost::json::array list;
    for (const Service& s : services) list.push_back(ToJson(s));
    Answer("POST", "/resources/services", {200, boost::json::serialize(list)});
  }

  std::vector<Recorded> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  boost::asio::awaitable<void> handle(http_server::Request& req, http_server::Response& res) {
    auto body = co_await core::ReadAll(req.Body(), 1 << 20);
    Scripted answer{404, ""};
    {
      std::lock_guard lock(mu_);
      requests_.push_back({req.Method(), req.Path(), std::string(req.Header().Get("Content-Type")),
                           std::string(req.Header().Get("Cookie")), body ? *body : ""});
      if (auto it = script_.find(req.Method() + " " + req.Path()); it != script_.end()) {
        answer = it->second;
      }
    }
    if (answer.delay.count() > 0) {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, answer.delay);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    res.SetStatus(answer.status);
    res.SetBody(answer.body);
  }

  boost::asio::io_context ctx_;
  boost::asio::ip::tcp::acceptor acceptor_;
  http_server::Server server_;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::map<std::string, Scripted> script_;
  std::vector<Recorded> requests_;
};

}  // namespace fennox_utils::testing
