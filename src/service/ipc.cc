#include "service/ipc.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/stream_parser.hpp>
#include <boost/json/value.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <utility>

#include "core/accept_loop.h"
#include "core/file_util.h"
#include "core/json_record.h"
#include "core/log.h"
#include "core/timeout.h"

namespace service {
namespace {

namespace json = boost::json;
using boost::system::error_code;
using Socket = asio::local::stream_protocol::socket;


void setCloseOnExec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// True when a server accepts (or is about to accept) connections on the socket at path. The
// non-blocking connect never waits, not even on a server whose backlog is full (EAGAIN: alive).
bool socketAnswers(const std::string& path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof(addr.sun_path)) return false;
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  int err = rc == 0 ? 0 : errno;
  ::close(fd);
  return rc == 0 || err == EAGAIN || err == EINPROGRESS;
}

// Binds and listens on a Unix stream socket at path, world-connectable (0777) whatever the umask.
core::Result<asio::local::stream_protocol::acceptor> listenUnix(asio::io_context& ioc,
                                                               const std::string& path) {
  std::string context = "listen unix " + path;
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
    return std::unexpected(core::Error::FromErrno(ENAMETOOLONG, context));
  }
  asio::local::stream_protocol::endpoint endpoint(path);
  asio::local::stream_protocol::acceptor acceptor(ioc);
  error_code ec;
  if (acceptor.open(endpoint.protocol(), ec); ec) {
    return std::unexpected(core::Error::FromCode(ec, context + ": socket"));
  }
  setCloseOnExec(acceptor.native_handle());
  if (acceptor.bind(endpoint, ec); ec) {
    return std::unexpected(core::Error::FromCode(ec, context + ": bind"));
  }
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) {
    ::unlink(path.c_str());
    return std::unexpected(core::Error::FromCode(ec, context + ": listen"));
  }
  if (::chmod(path.c_str(), 0777) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return std::unexpected(core::Error::FromErrno(err, "chmod " + path));
  }
  return acceptor;
}

// A request as it arrives: "args" is checked for its type and then ignored.
struct requestBody {
  std::string func;
  std::vector<json::value> args;
};

template <typename R, typename F>
void visitFields(R& b, F&& f) requires std::is_same_v<std::remove_const_t<R>, requestBody> {
  f("func", b.func);
  f("args", b.args);
}

core::Result<IpcRequest> requestFromJson(const json::value& v) {
  auto body = core::RecordFromJson<requestBody>(v, "request");
  if (!body) return std::unexpected(body.error());
  return IpcRequest{std::move(body->func)};
}

// Decodes one JSON value from bytes fed as they arrive, stopping as soon as the value is complete
// (bytes after it are not looked at) and refusing to grow past kMaxIpcRequestSize.
class JsonValueDecoder {
 public:
  // Feeds the next bytes; returns the outcome once it is decided, nullopt while more are needed.
  std::optional<core::Result<json::value>> Feed(const char* data, std::size_t n) {
    if (n == 0) return std::nullopt;
    started_ = true;
    std::size_t room = kMaxIpcRequestSize - total_;
    std::size_t feed = n < room ? n : room;
    error_code pec;
    total_ += parser_.write_some(data, feed, pec);
    if (pec) return std::unexpected(core::Error::FromCode(pec));
    if (parser_.done()) return parser_.release();
    if (total_ >= kMaxIpcRequestSize) {
      return core::Fail(core::ErrorKind::kInvalid, "json: request larger than " +
                                                       std::to_string(kMaxIpcRequestSize) +
                                                       " bytes");
    }
    return std::nullopt;
  }

  // The end of the stream before an outcome.
  core::Result<json::value> Finish() {
    // A value that ends with the stream (a bare number) completes only now.
    error_code pec;
    parser_.finish(pec);
    if (!pec && parser_.done()) return parser_.release();
    return std::unexpected(started_ ? core::ErrUnexpectedEOF : core::ErrEOF);
  }

 private:
  json::stream_parser parser_;
  std::size_t total_ = 0;
  bool started_ = false;
};

// Reads exactly one JSON value from the connection, feeding bytes to the parser as they arrive
// and stopping as soon as the value is complete; bytes after it are left unread.
asio::awaitable<core::Result<json::value>> readJsonValue(Socket& socket) {
  JsonValueDecoder decoder;
  std::array<char, 4096> buf;
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf),
                                                   asio::as_tuple(asio::use_awaitable));
    if (auto outcome = decoder.Feed(buf.data(), n)) co_return std::move(*outcome);
    if (ec == asio::error::eof) co_return decoder.Finish();
    if (ec) co_return std::unexpected(core::Error::FromCode(ec));
  }
}

asio::awaitable<core::Result<IpcRequest>> readRequest(Socket& socket) {
  auto value = co_await readJsonValue(socket);
  if (!value) co_return std::unexpected(value.error());
  co_return requestFromJson(*value);
}

// The length prefix as a bracketed list of decimal bytes, "[0 0 0 0 0 0 0 24]".
std::string bytesText(const std::array<unsigned char, 8>& bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ' ';
    out += std::to_string(bytes[i]);
  }
  out += ']';
  return out;
}

asio::awaitable<core::Result<void>> writeAll(Socket& socket, asio::const_buffer data) {
  auto [ec, n] = co_await asio::async_write(socket, data, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(core::Error::FromCode(ec));
  co_return core::Result<void>();
}

asio::awaitable<void> serveIpcConn(Socket socket, ServicesFn services,
                                   std::chrono::milliseconds timeout) {
  auto request = co_await core::WithTimeout(readRequest(socket), timeout);
  if (!request) {
    core::Log().Error("read json from conn error", {{"error", request.error()}});
    core::Log().Error("get request error", {{"error", request.error()}});
    co_return;
  }

  std::string data;
  try {
    json::object reply;
    if (request->func == "services") {
      reply["status"] = 200;
      reply["body"] = services();
    } else {
      reply["status"] = 400;
      reply["body"] = nullptr;
    }
    data = json::serialize(reply);
  } catch (const std::exception& e) {
    core::Log().Error("mashal response json error", {{"error", e.what()}});
    co_return;
  }

  std::array<unsigned char, 8> prefix;
  std::uint64_t n = data.size();
  for (int i = 7; i >= 0; --i, n >>= 8) prefix[i] = static_cast<unsigned char>(n & 0xff);

  if (auto written = co_await core::WithTimeout(writeAll(socket, asio::buffer(prefix)), timeout);
      !written) {
    core::Log().Error("write body to conn error", {{"error", written.error()}});
    core::Log().Error("write dataLen " + bytesText(prefix) + " error", {{"error", written.error()}});
    co_return;
  }
  if (auto written = co_await core::WithTimeout(writeAll(socket, asio::buffer(data)), timeout);
      !written) {
    core::Log().Error("write body to conn error", {{"error", written.error()}});
    core::Log().Error("write data " + bytesText(prefix) + " error", {{"error", written.error()}});
    co_return;
  }
  error_code ignored;
  socket.close(ignored);
}

}  // namespace

core::Result<IpcRequest> decodeIpcRequest(std::string_view data) {
  JsonValueDecoder decoder;
  std::optional<core::Result<json::value>> outcome = decoder.Feed(data.data(), data.size());
  core::Result<json::value> value = outcome ? std::move(*outcome) : decoder.Finish();
  if (!value) return std::unexpected(value.error());
  return requestFromJson(*value);
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void FileLock::Close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

core::Result<FileLock> tryAcquireFileLock(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(core::Error::FromErrno(errno, "open " + path));
  FileLock lock(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    return std::unexpected(core::Error::FromErrno(errno, "flock " + path));
  }
  // A lock file left by an older install may be open to everyone.
  if (auto limited = core::LimitMode(path, 0600); !limited) {
    core::Log().Warning("limit lock file mode error", {{"error", limited.error()}});
  }
  return lock;
}

core::Result<IpcListener> getIpcListener(asio::io_context& ioc, const std::string& runDir) {
  // Others may enter the folder (the socket is for every local user) but not write to it.
  if (auto made = core::MkdirAll(runDir, 0755); !made) {
    core::Log().Error("mkdir " + runDir + " error", {{"error", made.error()}});
    return std::unexpected(made.error());
  }
  if (auto limited = core::LimitMode(runDir, 0755); !limited) {
    core::Log().Warning("limit " + runDir + " mode error", {{"error", limited.error()}});
  }

  auto lock = tryAcquireFileLock(core::JoinPath(runDir, kIpcLockName));
  if (!lock) {
    core::Log().Error("try acquire file lock error", {{"error", lock.error()}});
    return std::unexpected(lock.error());
  }

  // The lock is ours, so no daemon should be serving the socket; one that still answers is a
  // server we know nothing about, and we leave it alone. Anything else is a stale leftover.
  std::string socketPath = core::JoinPath(runDir, kIpcSocketName);
  struct stat st;
  if (::lstat(socketPath.c_str(), &st) == 0) {
    if (socketAnswers(socketPath)) return std::unexpected(core::ErrExist);
    ::unlink(socketPath.c_str());
  }

  auto listener = listenUnix(ioc, socketPath);
  if (!listener) {
    core::Log().Error("listen socket " + socketPath + " error", {{"error", listener.error()}});
    return std::unexpected(listener.error());
  }
  return IpcListener{std::move(*listener), std::move(*lock), std::move(socketPath)};
}

asio::awaitable<void> ipcMain(asio::local::stream_protocol::acceptor& listener,
                              ServicesFn services, IpcOptions options) {
  auto serve = [services = std::move(services), timeout = options.timeout](Socket socket) {
    return serveIpcConn(std::move(socket), services, timeout);
  };
  core::AcceptOptions accept;
  accept.name = "ipc";
  accept.errorText = "listener accept error";
  accept.maxConnections = options.maxConnections;
  accept.onIdle = std::move(options.onIdle);
  co_await core::AcceptLoop(listener, std::move(serve), std::move(accept));
}

}  // namespace service
