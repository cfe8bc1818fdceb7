/*
 * Sends one request over a Unix stream socket and turns the JSON reply into ServiceEntry values.
 * getServices takes the process-wide lock, fixes a deadline, and drives a Connection through
 * Connect, Write and repeated ReadSome calls before decodeReply interprets the bytes. Write and
 * ReadSome try the system call first and wait only when it would block, so the steps draw on one
 * shrinking time budget. Failures come back as core::Error values and are logged by the step that
 * saw them.
 */
#include "finder/services.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <mutex>
#include <string_view>

#include "core/file_util.h"
#include "finder/unix_socket.h"

namespace finder {
namespace {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

// Becomes a string_view when passed to Write, so its terminating zero is not sent.
constexpr char kRequest[] = R"({"func":"services","args":[]})";
constexpr std::size_t kLengthSize = 8;
constexpr std::size_t kFragmentSize = 1024;

// Serialises the exchanges of the whole process: the monitor and the menu action share the one
// client of the daemon.
std::mutex exchangeLock;

// One connection to the daemon, every step bounded by the deadline of the whole exchange.
class Connection {
 public:
  explicit Connection(Clock::time_point deadline) : deadline_(deadline) {}

  core::Result<void> Connect(const std::string& path) {
    sockaddr_un addr{};
    // The longest path accepted is one byte shorter than sun_path: copy writes no terminator, and
    // the zeroed addr supplies it in the byte left over.
    if (path.size() >= sizeof(addr.sun_path)) {
      return std::unexpected(core::Error::FromErrno(ENAMETOOLONG, "dial unix " + path));
    }
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, path.size());
    auto fd = OpenUnixSocket();
    if (!fd) return std::unexpected(fd.error());
    fd_ = std::move(*fd);
    if (::connect(fd_.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      return {};
    }
    // A connect that is interrupted goes on by itself, like one in progress.
    if (errno != EINPROGRESS && errno != EINTR) {
      return std::unexpected(core::Error::FromErrno(errno, "dial unix " + path));
    }
    if (auto ready = wait(POLLOUT); !ready) return ready;
    // Becoming writable only means that the attempt has finished; SO_ERROR tells whether it
    // succeeded.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd_.Get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return std::unexpected(core::Error::FromErrno(err, "dial unix " + path));
    return {};
  }

  core::Result<void> Write(std::string_view data) {
    while (!data.empty()) {
      // A stream socket may take only part of the data, so just the accepted bytes are dropped and
      // the loop offers the rest again.
      ssize_t n = SendNoSignal(fd_.Get(), data.data(), data.size());
      if (n >= 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (auto ready = wait(POLLOUT); !ready) return ready;
      } else if (errno != EINTR) {
        return std::unexpected(core::Error::FromErrno(errno, "write"));
      }
    }
    return {};
  }

  // Reads at most n bytes; 0 at the end of the stream.
  core::Result<std::size_t> ReadSome(char* out, std::size_t n) {
    for (;;) {
      ssize_t got = ::recv(fd_.Get(), out, n, 0);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (auto ready = wait(POLLIN); !ready) return std::unexpected(ready.error());
      } else if (errno != EINTR) {
        return std::unexpected(core::Error::FromErrno(errno, "read"));
      }
    }
  }

 private:
  core::Result<void> wait(short events) {
    for (;;) {
      // Rounding up turns a remaining 0.4 ms into a 1 ms wait; rounding down would give 0 and
      // report a timeout before the deadline.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
      if (left.count() <= 0) return std::unexpected(core::ErrTimeout);
      pollfd p{fd_.Get(), events, 0};
      // The cap keeps the value within int. When poll returns 0 the loop measures the time left
      // again, so a longer deadline is simply waited for in several turns.
      int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
      // Hang-up and error events count as ready too; the caller's next system call then reports
      // what happened.
      if (rc > 0) return {};
      if (rc < 0 && errno != EINTR) return std::unexpected(core::Error::FromErrno(errno, "poll"));
    }
  }

  core::UniqueFd fd_;
  Clock::time_point deadline_;
};

// The integer value of a JSON number, truncated like a number's integer value; 0 for anything else.
std::int64_t integerValue(const json::value* v) {
  if (v == nullptr) return 0;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) return static_cast<std::int64_t>(v->get_uint64());
  // The bound lies just below 2^63, about 9.223e18, because converting a double outside the
  // integer's range is undefined. So 7.9 gives 7, while 1e19 gives 0.
  if (v->is_double() && std::isfinite(v->get_double()) && std::fabs(v->get_double()) < 9.2e18) {
    return static_cast<std::int64_t>(v->get_double());
  }
  return 0;
}

std::vector<ServiceEntry> entriesOf(const json::array& body) {
  std::vector<ServiceEntry> entries;
  for (const json::value& element : body) {
    const json::object* obj = element.if_object();
    if (obj == nullptr) continue;
    const json::value* servePath = obj->if_contains("serve_path");
    if (servePath == nullptr || !servePath->is_string() || servePath->get_string().empty()) {
      continue;
    }
    entries.push_back(
        {std::string(servePath->get_string()), integerValue(obj->if_contains("service_type_id")),
         integerValue(obj->if_contains("parent_id")), integerValue(obj->if_contains("id"))});
  }
  return entries;
}

// Decodes the collected reply.
ServicesResult decodeReply(const std::string& data, const LogFn& log) {
  auto fail = [&](const core::Error& e) -> ServicesResult {
    log(std::string(kGetServicesMethod) + " decode header data json error " + e.text());
    return std::unexpected(e);
  };
  // With an error_code, malformed text is reported through ec instead of being thrown. Empty data
  // fails here as well, which is how a stream that ends before the full length becomes a decode
  // error.
  boost::system::error_code ec;
  json::value reply = json::parse(data, ec);
  if (ec) return fail(core::Error(core::ErrorKind::kInvalid, ec.message()));
  const json::object* obj = reply.if_object();
  // integerValue gives 0 for an absent or non-numeric status, so those replies take the same path
  // as a status of 400.
  if (obj == nullptr || integerValue(obj->if_contains("status")) != 200) {
    log(std::string(kGetServicesMethod) + " invalid response status");
    return std::optional<std::vector<ServiceEntry>>();
  }
  // The body is examined only after the status, so a 400 reply with a null body counts as no
  // listing rather than as a decode error.
  const json::value* body = obj->if_contains("body");
  if (body == nullptr || !body->is_array()) {
    return fail(core::Error(core::ErrorKind::kInvalid, "reply body is not an array"));
  }
  return entriesOf(body->get_array());
}

}  // namespace

std::string SocketPathIn(const std::string& runDir) {
  return core::JoinPath(runDir, "service.sock");
}

ServicesClient::ServicesClient(std::string socketPath, std::chrono::milliseconds timeout)
    : socketPath_(std::move(socketPath)), timeout_(timeout) {}

ServicesResult ServicesClient::getServices(const LogFn& log) const {
  std::lock_guard hold(exchangeLock);
  auto fail = [&](const char* what, const core::Error& e) -> ServicesResult {
    log(std::string(kGetServicesMethod) + " " + what + " " + e.text());
    return std::unexpected(e);
  };
  // The deadline starts once the lock is held, so waiting for another caller's exchange does not
  // use up this one's time. A call can therefore last longer than timeout_.
  Connection conn(Clock::now() + timeout_);
  if (auto connected = conn.Connect(socketPath_); !connected) {
    return fail("connect unix socket error", connected.error());
  }
  if (auto written = conn.Write(kRequest); !written) {
    return fail("write json data error", written.error());
  }

  // The length: an end of the stream before all 8 bytes leaves it 0.
  unsigned char prefix[kLengthSize] = {};
  std::size_t have = 0;
  while (have < kLengthSize) {
    auto n = conn.ReadSome(reinterpret_cast<char*>(prefix) + have, kLengthSize - have);
    if (!n) return fail("read length data from client error", n.error());
    if (*n == 0) break;
    have += *n;
  }
  std::uint64_t length = 0;
  if (have == kLengthSize) {
    // Each step moves the earlier bytes up by eight bits: a prefix ending in 01 2C, with zeros
    // before it, gives 1 * 256 + 44 = 300.
    for (unsigned char byte : prefix) length = length << 8 | byte;
  }

  // The reply, read as it comes: the length is the peer's word, so nothing is reserved from it.
  // Once the stream has ended every further read would come back empty, so reading stops there.
  std::string data;
  char fragment[kFragmentSize];
  while (data.size() < length) {
    // The last piece is cut to what remains, so bytes past the length are never read: with full
    // reads, 2500 bytes arrive as 1024, 1024 and 452.
    std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(kFragmentSize, length - data.size()));
    auto n = conn.ReadSome(fragment, want);
    if (!n) return fail("read body data from client error", n.error());
    if (*n == 0) break;
    // Checked before appending, so data itself never grows past the limit.
    if (data.size() + *n > kMaxReplySize) {
      return fail("read body data from client error",
                  core::Error(core::ErrorKind::kInvalid,
                              "reply larger than " + std::to_string(kMaxReplySize) + " bytes"));
    }
    data.append(fragment, *n);
  }
  // A stream that ended early is decoded too: complete JSON under an overlong length still
  // succeeds, and truncated JSON fails in the parser.
  return decodeReply(data, log);
}

}  // namespace finder
