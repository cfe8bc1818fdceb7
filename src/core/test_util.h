// Test helpers shared by the modules' tests: temporary directories and files, a scoped time zone,
// a connected loopback TCP pair, running a coroutine to its end on an io_context of its own, and
// a Reader that hands out given pieces, running a shell command.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/blocking.h"
#include "core/reader.h"
#include "core/tcp_conn.h"

namespace core::testing {

// A fresh directory under /tmp, removed with everything in it at the end of the scope. Its path
// is short, so that Unix socket paths inside it fit.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/twXXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// An anonymous temporary file: fd() to write to, Contents() what it holds.
class TempFile {
 public:
  TempFile() : file_(std::tmpfile(), &std::fclose) {}
  int fd() const { return fileno(file_.get()); }
  std::string Contents() const {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::pread(fd(), buf, sizeof buf, static_cast<off_t>(out.size()))) > 0)
      out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  std::unique_ptr<FILE, int (*)(FILE*)> file_;
};

// Sets the process's time zone (TZ) for one scope and restores the previous one.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

struct ConnPair {
  ConnPtr client;
  ConnPtr server;
};

// Connects a client to a listener on `address` (port chosen by the system) and returns both
// ends as TCP Conns on the calling coroutine's executor.
inline asio::awaitable<ConnPair> LoopbackPair(
    asio::ip::address address = asio::ip::address_v4::loopback()) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::acceptor acceptor(ex, asio::ip::tcp::endpoint(address, 0));
  asio::ip::tcp::socket client(ex);
  co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  asio::ip::tcp::socket server = co_await acceptor.async_accept(asio::use_awaitable);
  co_return ConnPair{NewTcpConn(std::move(client)), NewTcpConn(std::move(server))};
}

// Runs the coroutine made by `fn` (a callable returning asio::awaitable<T>) on a fresh
// io_context and returns its result, rethrowing its exception. Throws when it has not finished
// within `limit`, so that a hanging operation fails the test instead of stalling it.
template <typename Fn>
auto RunTask(Fn&& fn, std::chrono::seconds limit = std::chrono::seconds(30)) {
  asio::io_context ctx;
  auto result = asio::co_spawn(ctx, std::forward<Fn>(fn), asio::use_future);
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (ctx.stopped() || std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("test task did not finish");
    }
    ctx.run_one_for(std::chrono::milliseconds(100));
  }
  return result.get();
}

// Polls cond every poll until it holds (true) or limit has passed (false).
inline bool WaitFor(const std::function<bool()>& cond,
                    std::chrono::milliseconds limit = std::chrono::seconds(10),
                    std::chrono::milliseconds poll = std::chrono::milliseconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

// Waits until every thread of the blocking pool has finished the task it was running (each takes
// one task of a rendezvous only after it), at most `limit`. A task that posted its result to a
// context still holds copies of that context's executors until it returns.
inline void DrainBlockingPool(std::chrono::milliseconds limit) {
  struct Rendezvous {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t arrived = 0;
    bool over = false;
  };
  auto r = std::make_shared<Rendezvous>();
  for (std::size_t i = 0; i < kBlockingThreads; ++i) {
    asio::post(BlockingPool(), [r] {
      std::unique_lock lock(r->mu);
      ++r->arrived;
      r->cv.notify_all();
      r->cv.wait(lock, [&] { return r->over; });
    });
  }
  std::unique_lock lock(r->mu);
  r->cv.wait_for(lock, limit, [&] { return r->arrived == kBlockingThreads; });
  r->over = true;
  r->cv.notify_all();
}

// Ends an io_context that threads are running: lets it run out of work and the blocking pool
// finish the tasks that completed into it, and stops it only if that has not happened within
// `limit`. Work on the blocking pool then never touches a destroyed context (that hangs or crashes
// the process at exit). Release any work guard before; join the threads after.
inline void StopWhenIdle(asio::io_context& ctx,
                         std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  (void)WaitFor([&] { return ctx.stopped(); }, limit);
  DrainBlockingPool(limit);
  ctx.stop();
}

// Runs a shell command and gives its standard output.
inline std::string Shell(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

// A Reader returning the given pieces one per Read (a piece larger than the caller's buffer is
// split), then ErrEOF, or `end` when it is set.
// data cut into pieces of size bytes (the last one may be shorter).
inline std::vector<std::string> SplitPieces(std::string_view data, std::size_t size) {
  std::vector<std::string> pieces;
  for (std::size_t pos = 0; pos < data.size(); pos += size) {
    pieces.emplace_back(data.substr(pos, size));
  }
  return pieces;
}

class PiecesReader : public Reader {
 public:
  explicit PiecesReader(std::vector<std::string> pieces, std::optional<Error> end = std::nullopt)
      : pieces_(std::move(pieces)), end_(std::move(end)) {}

  asio::awaitable<Result<std::size_t>> Read(asio::mutable_buffer buffer) override {
    while (next_ < pieces_.size() && pieces_[next_].size() == offset_) {
      ++next_;
      offset_ = 0;
    }
    if (next_ == pieces_.size()) co_return std::unexpected(end_ ? *end_ : ErrEOF);
    const std::string& piece = pieces_[next_];
    std::size_t n = std::min(buffer.size(), piece.size() - offset_);
    std::memcpy(buffer.data(), piece.data() + offset_, n);
    offset_ += n;
    co_return n;
  }

 private:
  std::vector<std::string> pieces_;
  std::optional<Error> end_;
  std::size_t next_ = 0;
  std::size_t offset_ = 0;
};

}  // namespace core::testing
