// Test helpers shared by the modules' tests: temporary directories and files, a scoped time zone,
// a connected loopback TCP pair, running a coroutine to its end on an io_context of its own, a
// Reader that hands out given pieces, running a shell command, and I/O threads that let their
// context run dry before it ends.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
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
#include <cstring>
#include <filesystem>
#include <memory>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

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
// io_context and returns its result, rethrowing its exception, once the handlers it left ready
// have run. Throws when it has not finished within `limit`, so that a hanging operation fails the
// test instead of stalling it.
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
  // Let what the task set going wind down before the context goes (a close it posted, the
  // completions that close makes), so that nothing is left holding itself in a cycle. Another
  // thread may still hold work on the context for a moment after it posted the task's last
  // completion (an operation of another context finishing): the context may go only once that
  // work is over, i.e. once it has stopped.
  auto settle = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (!ctx.stopped() && std::chrono::steady_clock::now() < settle) {
    ctx.run_one_for(std::chrono::milliseconds(10));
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

// An io_context run by `threads` threads and kept from running dry until Finish (or the end of
// the scope). Finish releases the context and waits for it to run out of work before stopping
// it: a step still on the blocking pool completes into the context, and a completion posted into
// a stopped and destroyed context hangs or crashes the process at exit. A context that does not
// run dry within a few seconds (an accept or timer nobody cancelled) is stopped anyway. Call
// Finish after closing what runs on the context and before destroying what its handlers use.
class IoThreads {
 public:
  explicit IoThreads(int threads = 2) : work_(ctx_.get_executor()) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ctx_.run(); });
  }
  ~IoThreads() { Finish(); }
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;

  asio::io_context& context() { return ctx_; }
  asio::io_context::executor_type executor() { return ctx_.get_executor(); }

  void Finish() {
    if (threads_.empty()) return;
    work_.reset();
    WaitFor([this] { return ctx_.stopped(); }, std::chrono::seconds(5));
    ctx_.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  asio::io_context ctx_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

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

// s quoted for the shell.
inline std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// What CurlCall got back.
struct CurlReply {
  int status = 0;  // 0 when no answer came
  std::string body;
  std::string headers;  // the response head as received
};

// One request with curl to url, the path sent as it is; extra: more curl arguments (quoted by
// the caller); headersFile: where curl keeps the response head meanwhile.
inline CurlReply CurlCall(const std::string& method, const std::string& url, const std::string& extra,
                          const std::string& headersFile) {
  std::string out = Shell("curl -s --max-time 20 --path-as-is -o - -D " + headersFile +
                          " -w '\\n%{http_code}' -X " + method + " " + extra + " " + ShellQuote(url));
  CurlReply r;
  auto nl = out.rfind('\n');
  if (nl == std::string::npos) return r;
  r.status = std::atoi(out.c_str() + nl + 1);
  r.body = out.substr(0, nl);
  FILE* head = std::fopen(headersFile.c_str(), "rb");
  if (head != nullptr) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, head)) r.headers.append(buf, n);
    std::fclose(head);
  }
  return r;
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
