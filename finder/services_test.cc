// The IPC client against a stand-in daemon on a Unix socket that answers as it is told: well,
// badly, or not at all. Every exchange ends, with the reply's outcome, and closes its socket.
#include "finder/services.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "testing/util.h"

namespace finder {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Fills the string from its last byte backwards, lowest eight bits first, which gives big-endian
// order: 300 ends in 01 2C.
std::string lengthPrefix(std::uint64_t n) {
  std::string out(8, '\0');
  for (int i = 7; i >= 0; --i, n >>= 8) out[i] = static_cast<char>(n & 0xff);
  return out;
}

std::string framed(const std::string& json) { return lengthPrefix(json.size()) + json; }

void sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed socket into an error return. Without it SIGPIPE could
    // end the test process when the client gives up in the middle of a reply.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;  // the client has gone
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads until the peer closes its end or 10 s pass; true when it closed.
bool waitForClose(int fd) {
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10'000) <= 0) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // An error counts as closed as well as an orderly end, because a client that closes with
    // unread data can make this read fail with a reset.
    if (n <= 0) return true;
  }
}

// A daemon stand-in serving every connection on its own thread, one after another: it reads
// the request (up to its closing brace), then plays the script, then waits for the client to
// close its end.
class FakeDaemon {
 public:
  // What the daemon does with one connection once it has read the request.
  using Script = std::function<void(int fd)>;

  explicit FakeDaemon(Script script) : script_(std::move(script)) {
    path_ = tmp_.path() + "/service.sock";
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path_.copy(addr.sun_path, path_.size());
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 16) != 0) {
      throw std::runtime_error("fake daemon cannot listen");
    }
    // Started only after listen has succeeded, so a client may connect as soon as the constructor
    // returns.
    thread_ = std::thread([this] { serve(); });
  }
  // The shutdown wakes the thread blocked in accept, whose failure ends serve. The descriptor is
  // closed only after the join, so the thread cannot use a number that has been reused.
  ~FakeDaemon() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }

  const std::string& path() const { return path_; }
  // Lets a test poll for a connection that is queued but not yet accepted.
  int listener() const { return listener_; }
  std::vector<std::string> requests() {
    std::lock_guard hold(mutex_);
    return requests_;
  }
  // Connections whose client closed its end after the exchange.
  int closedByClient() const { return closedByClient_; }

 private:
  void serve() {
    for (;;) {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      std::string request;
      char c;
      while (::recv(fd, &c, 1, 0) == 1) {
        request += c;
        // Works because the request holds a single closing brace; a request with a nested object
        // would be cut off at the inner one.
        if (c == '}') break;
      }
      {
        // The test thread copies requests_ through requests() while this thread may still be
        // serving, so both sides take the mutex.
        std::lock_guard hold(mutex_);
        requests_.push_back(request);
      }
      script_(fd);
      if (waitForClose(fd)) ++closedByClient_;
      ::close(fd);
    }
  }

  core::testing::TempDir tmp_;
  std::string path_;
  int listener_ = -1;
  Script script_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::atomic<int> closedByClient_ = 0;
  std::thread thread_;
};

// Ending only the sending side gives the client its end of stream while fd stays open, so
// waitForClose can still observe the client closing. The bytes are captured by value because the
// script runs after this function has returned.
FakeDaemon::Script sends(std::string bytes) {
  return [bytes](int fd) {
    sendAll(fd, bytes);
    ::shutdown(fd, SHUT_WR);
  };
}

// Six elements, of which two survive: the number 5, the object without a path, the empty path and
// the numeric path are skipped. The first entry also carries a key that the client does not read,
// and the second lacks two of the numbers.
constexpr char kReply[] =
    R"({"status":200,"body":[{"serve_path":"/srv/a","service_type_id":7,"parent_id":3,"id":9,)"
    R"("subdomain":"a"},{"serve_path":"/srv/b","id":12},5,{"id":4},{"serve_path":""},)"
    R"({"serve_path":7,"id":1}]})";

TEST(ServicesClient, ReadsTheListing) {
  FakeDaemon daemon(sends(framed(kReply)));
  std::vector<std::string> lines;
  auto services = ServicesClient(daemon.path()).getServices([&](const std::string& line) {
    lines.push_back(line);
  });
  ASSERT_TRUE(services) << services.error().text();
  ASSERT_TRUE(*services);
  const auto& entries = **services;
  ASSERT_EQ(entries.size(), 2u) << "elements without a serve path are skipped";
  EXPECT_EQ(entries[0].servePath, "/srv/a");
  EXPECT_EQ(entries[0].serviceTypeId, 7);
  EXPECT_EQ(entries[0].parentId, 3);
  EXPECT_EQ(entries[0].id, 9);
  EXPECT_EQ(entries[1].servePath, "/srv/b");
  EXPECT_EQ(entries[1].serviceTypeId, 0);
  EXPECT_EQ(entries[1].id, 12);
  EXPECT_TRUE(lines.empty());
  EXPECT_THAT(daemon.requests(), ElementsAre(R"({"func":"services","args":[]})"));
  // The counter is raised on the daemon's thread some time after the client closes, so the test
  // waits for it instead of reading it once.
  EXPECT_TRUE(core::testing::WaitFor([&] { return daemon.closedByClient() == 1; }));
}

TEST(ServicesClient, MisbehavingDaemons) {
  std::string big = R"({"status":200,"body":[)";
  int bigCount = 0;
  // Adds valid entries until the text reaches 1 MiB, so the client has to assemble it from over a
  // thousand fragments. bigCount ends as the number of entries expected back.
  while (big.size() < (std::size_t{1} << 20)) {
    if (bigCount++ > 0) big += ",";
    std::string n = std::to_string(bigCount);
    big += R"({"serve_path":"/srv/folder-)" + n + R"(","id":)" + n + "}";
  }
  big += "]}";
  struct Case {
    const char* name;
    FakeDaemon::Script script;
    // The outcome: an error whose log line holds `line`, no listing (nullopt, the line logged),
    // or this many entries.
    std::string line;
    bool error;
    std::size_t entries;
    // Long enough that a slow machine does not turn other cases into timeouts; the two silent
    // cases shorten it to 300 ms because they have to run into it.
    std::chrono::milliseconds timeout = 30s;
  };
  // In the garbage case the first eight bytes, "this is ", are taken as a huge length and the
  // other 18 reach the parser when the stream ends. In the case with length 10 the client reads
  // just {"status": and stops, so valid JSON on the wire still fails to decode.
  const Case cases[] = {
      {"garbage", sends("this is not a reply at all"), "decode header data json error", true, 0},
      {"a short length, then the end", sends(std::string("\0\0\0", 3)),
       "decode header data json error", true, 0},
      {"nothing, then the end", sends(""), "decode header data json error", true, 0},
      {"a length with too few bytes, then the end",
       sends(lengthPrefix(100) + R"({"status":200,"bo)"), "decode header data json error", true, 0},
      {"a length shorter than the reply", sends(lengthPrefix(10) + R"({"status":200,"body":[]})"),
       "decode header data json error", true, 0},
      {"a length longer than a complete reply",
       sends(lengthPrefix(1000) + R"({"status":200,"body":[]})"), "", false, 0},
      {"status 400", sends(framed(R"({"status":400,"body":null})")),
       "+[Utils getServices:error:] invalid response status", false, 0},
      {"no status", sends(framed(R"({"body":[]})")), "invalid response status", false, 0},
      {"not an object", sends(framed(R"([1,2])")), "invalid response status", false, 0},
      {"status 200 with a body that is no list",
       sends(framed(R"({"status":200,"body":{"serve_path":"/x"}})")),
       "decode header data json error", true, 0},
      {"a 1 MiB reply", sends(framed(big)), "", false, static_cast<std::size_t>(bigCount)},
      {"a reply beyond the limit",
       [](int fd) {
         // Announces 1 TiB but sends only 4096 bytes more than the limit, so the error has to come
         // from the amount collected and not from the announced length.
         sendAll(fd, lengthPrefix(std::uint64_t{1} << 40));
         sendAll(fd, std::string(kMaxReplySize + 4096, ' '));
       },
       "read body data from client error reply larger than", true, 0},
      {"silence", [](int) {},
       "+[Utils getServices:error:] read length data from client error i/o timeout", true, 0,
       300ms},
      {"silence after the length", [](int fd) { sendAll(fd, lengthPrefix(24)); },
       "read body data from client error i/o timeout", true, 0, 300ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh daemon for each case keeps closedByClient at one exchange, so the final check can
    // expect exactly 1.
    FakeDaemon daemon(c.script);
    std::vector<std::string> lines;
    auto services =
        ServicesClient(daemon.path(), c.timeout).getServices([&](const std::string& line) {
          lines.push_back(line);
        });
    EXPECT_EQ(services.has_value(), !c.error);
    if (c.line.empty()) {
      // The streamed lines.front() is evaluated only when the check fails, and then lines has an
      // element.
      EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_THAT(lines[0], HasSubstr(c.line));
    }
    // Separates the two results without an error: an empty line means a listing, possibly of zero
    // entries, and a non-empty one means nullopt.
    if (services && c.line.empty()) {
      ASSERT_TRUE(*services);
      EXPECT_EQ((*services)->size(), c.entries);
    } else if (services) {
      EXPECT_FALSE(*services) << "no listing";
    }
    EXPECT_TRUE(core::testing::WaitFor([&] { return daemon.closedByClient() == 1; }))
        << "the client closes its socket";
  }
}

TEST(ServicesClient, NoDaemon) {
  core::testing::TempDir tmp;
  // The first path fails in connect because nothing exists there; the second, 201 characters long,
  // does not fit sun_path and fails before a socket is opened. Both must produce the same log
  // prefix.
  const std::string paths[] = {tmp.path() + "/service.sock", "/" + std::string(200, 'x')};
  for (const std::string& path : paths) {
    std::vector<std::string> lines;
    auto services =
        ServicesClient(path).getServices([&](const std::string& line) { lines.push_back(line); });
    ASSERT_FALSE(services);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0],
                HasSubstr("+[Utils getServices:error:] connect unix socket error dial unix"));
  }
}

// Two callers at once: the second connects only after the first exchange has ended. The stand-in
// holds each connection until another one waits behind it or half a second has passed.
TEST(ServicesClient, OneExchangeAtATime) {
  std::atomic<bool> overlapped = false;
  // The script needs the daemon that is still being constructed, so it goes through this pointer.
  // It is set before either client thread starts, and the script runs only after a connection, so
  // it is not null by then.
  FakeDaemon* self = nullptr;
  FakeDaemon daemon([&](int fd) {
    pollfd p{self->listener(), POLLIN, 0};
    // A queued connection makes the listener readable. Without the process-wide lock the second
    // caller would connect during this wait and set the flag.
    if (::poll(&p, 1, 500) > 0) overlapped = true;
    sendAll(fd, framed(R"({"status":200,"body":[]})"));
  });
  self = &daemon;
  auto ask = [&] {
    auto services = ServicesClient(daemon.path()).getServices([](const std::string&) {});
    EXPECT_TRUE(services);
  };
  std::thread first(ask), second(ask);
  first.join();
  second.join();
  EXPECT_FALSE(overlapped);
  // Both requests must have arrived; otherwise a caller that never reached the daemon could make
  // the absence of overlap meaningless.
  EXPECT_EQ(daemon.requests().size(), 2u);
}

}  // namespace
}  // namespace finder
