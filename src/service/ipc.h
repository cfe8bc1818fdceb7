// The IPC socket: local programs that do not speak HTTP (the Finder extension) ask the daemon for
// its services over a Unix-domain stream socket.
//
// Files in the run directory: "service.sock", the socket (mode 0777, so any local user can
// connect), and "service.lock", a regular file (mode 0666) that a running daemon keeps locked
// exclusively; the lock makes the daemon a single instance.
//
// One exchange per connection. The client writes one JSON object {"func": string, "args": array}
// with no framing; the daemon answers with an 8-byte big-endian length N and N bytes of compact
// JSON {"status":<int>,"body":<any>} and closes the connection. "services" is answered with
// status 200 and the services listing, anything else with status 400 and a null body.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/json/array.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace service {

namespace asio = boost::asio;

inline constexpr const char* kIpcSocketName = "service.sock";
inline constexpr const char* kIpcLockName = "service.lock";

// The largest request the daemon reads from one connection; a longer one is a bad request, so a
// client cannot make the daemon buffer without bound.
inline constexpr std::size_t kMaxIpcRequestSize = std::size_t{1} << 20;

// What a client asks for. Only "func" is looked at ("" when absent or null); "args" must be an
// array (or null) and is otherwise ignored, as are other keys. A null request is an empty one.
struct IpcRequest {
  std::string func;
};

// Decodes the request of one connection from the bytes its client wrote before ending its side,
// exactly as the daemon reads them off the socket: the first JSON value, bytes after it ignored.
// Errors: ErrEOF when data is empty; ErrUnexpectedEOF for a value cut short; kInvalid "json:
// request larger than ..." when the value has not ended within kMaxIpcRequestSize bytes, or
// "json: cannot unmarshal ..." for a value of the wrong shape; the JSON parser's error for
// malformed JSON.
core::Result<IpcRequest> decodeIpcRequest(std::string_view data);

// An open file descriptor holding an exclusive advisory lock (flock) on its file. The lock lasts
// until the descriptor is closed: on destruction, on Close, or when the process ends. Move-only.
class FileLock {
 public:
  FileLock() = default;
  explicit FileLock(int fd) : fd_(fd) {}
  FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { Close(); }

  int fd() const { return fd_; }
  bool held() const { return fd_ >= 0; }
  // Closes the descriptor, releasing the lock; a no-op when nothing is held.
  void Close();

 private:
  int fd_ = -1;
};

// Opens path for reading and writing (created with mode 0666 when absent) and takes an exclusive,
// non-blocking lock on the whole file. A lock held by anyone else (another process, or another
// descriptor in this process) fails at once with kUnavailable; the file is closed on every failure.
core::Result<FileLock> tryAcquireFileLock(const std::string& path);

// The IPC endpoint of a running daemon. The acceptor belongs to the io_context it was made with
// and, like any Asio object, is not thread-safe: while ipcMain runs, close it from the context
// (asio::post), not from another thread. Destroying the struct closes the
// listener and releases the lock but leaves the socket file: the owner removes socketPath (while
// it still holds the lock) when it shuts down.
struct IpcListener {
  asio::local::stream_protocol::acceptor acceptor;
  FileLock lockFile;
  std::string socketPath;
};

// Sets up the IPC endpoint in runDir: creates the directory (and parents, mode 0777), takes the
// lock on "service.lock", replaces a stale "service.sock" left by a dead daemon and listens on it.
// Errors (each logged here, except the last):
//   - the directory cannot be made: its error, after "mkdir <dir> error";
//   - the lock is held elsewhere: kUnavailable, after "try acquire file lock error";
//   - the socket cannot be bound: its error, after "listen socket <path> error";
//   - a server still answers on the socket although the lock was free: core::ErrExist.
// On every failure the lock file is closed again.
core::Result<IpcListener> getIpcListener(asio::io_context& ioc, const std::string& runDir);

// Produces the services listing answered to "services". Called from connection tasks on any of
// the io_context's threads, possibly concurrently: it must be thread-safe.
using ServicesFn = std::function<boost::json::array()>;

// Limits that keep local clients from holding the daemon.
struct IpcOptions {
  // From a connection's start until its request is read, and for writing the reply; a client
  // that does not finish in time is disconnected.
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
  // Connections served at once; more are closed at once (core::AcceptLoop).
  std::size_t maxConnections = 1024;
  // Passed to core::AcceptLoop.
  std::function<void(std::size_t peak)> onIdle;
};

// The accept loop (core::AcceptLoop, accept errors logged as "listener accept error"): serves
// every connection of listener in a task of its own and returns once the listener is closed.
// listener must outlive the loop.
asio::awaitable<void> ipcMain(asio::local::stream_protocol::acceptor& listener, ServicesFn services,
                              IpcOptions options = {});

}  // namespace service
