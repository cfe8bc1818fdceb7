#include "service/ipc.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "testing/util.h"

namespace service {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

using core::testing::TempDir;

// A blocking Unix-socket client with a bounded wait on every read.
class Client {
 public:
  explicit Client(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The copy stops one byte short of the array and addr was zeroed, so the path stays
    // NUL-terminated.
    path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
    // The outcome is kept instead of asserted, because some tests expect the connection to be
    // refused.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    // After 10 s without data recv fails, so a server that hangs shows up as Reply.closed == false
    // and not as a stuck test.
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  ~Client() { ::close(fd_); }

  bool connected() const { return connected_; }
  // Sends everything it can; a peer that closed early is not an error here.
  void Send(std::string_view data) {
    while (!data.empty()) {
      // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
      // closed peer into an error return; without it SIGPIPE would kill the test process.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Ends only the sending direction: the server sees end of input while its reply can still be
  // read.
  void CloseWrite() { ::shutdown(fd_, SHUT_WR); }

  struct Reply {
    std::string bytes;
    bool closed = false;  // the server ended the connection (EOF or reset), not our read timeout
  };
  Reply ReadToEnd() {
    Reply reply;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      if (n > 0) {
        reply.bytes.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      // A reset counts as closed because a peer that closes with unread input can cause one. A
      // receive timeout sets a different errno and leaves closed false.
      reply.closed = n == 0 || errno == ECONNRESET;
      return reply;
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Builds the expected wire form of a reply by filling the 8 length bytes from the last to the
// first. For 300 bytes of text (0x012c), out[7] becomes 0x2c, out[6] becomes 0x01 and the rest
// stay zero.
std::string framed(const std::string& jsonText) {
  std::string out(8, '\0');
  std::uint64_t n = jsonText.size();
  for (int i = 7; i >= 0; --i, n >>= 8) out[i] = static_cast<char>(n & 0xff);
  return out + jsonText;
}

// A running IPC server on a real socket, its io_context served by one thread.
class IpcServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The nested directory does not exist yet, so each fixture test also relies on getIpcListener
    // creating the parents.
    auto listener = getIpcListener(ioc_, dir_.path() + "/run/tarnwell");
    ASSERT_TRUE(listener) << listener.error().text();
    listener_.emplace(std::move(*listener));
    // The loop keeps a reference to the acceptor, so listener_ must stay in place until the loop
    // has ended. The lambda copies services_ at each call, which lets a test fill it after SetUp.
    // The completion handler fulfils the promise whether the loop returned or threw.
    asio::co_spawn(ioc_, ipcMain(listener_->acceptor, [this] { return services_; }, options_),
                   [this](std::exception_ptr) { loopEnded_.set_value(); });
    thread_ = std::thread([this] { ioc_.run(); });
  }

  void TearDown() override {
    // When SetUp failed at its assertion no thread was started, and there is nothing to shut down.
    if (!thread_.joinable()) return;
    // Posting runs the close on the thread that runs the loop, as the acceptor must not be touched
    // from two threads.
    asio::post(ioc_, [this] { listener_->acceptor.close(); });
    EXPECT_EQ(loopEnded_.get_future().wait_for(10s), std::future_status::ready)
        << "the accept loop did not end when its listener was closed";
    work_.reset();
    // stop makes run() return even if connection tasks are still pending, so the join cannot hang
    // on them.
    ioc_.stop();
    thread_.join();
  }

  // Runs one request on a fresh connection. closeWrite is for input that the server can only judge
  // once it sees the end of the stream.
  Client::Reply Exchange(const std::string& request, bool closeWrite) {
    Client client(listener_->socketPath);
    EXPECT_TRUE(client.connected());
    client.Send(request);
    if (closeWrite) client.CloseWrite();
    return client.ReadToEnd();
  }

  IpcOptions options_;
  TempDir dir_;
  asio::io_context ioc_;
  // Keeps run() from returning while no handler is pending. It is declared after ioc_, as is
  // listener_, so both are destroyed before the context they refer to.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      ioc_.get_executor()};
  std::optional<IpcListener> listener_;
  std::promise<void> loopEnded_;
  std::thread thread_;
  // Read by the server thread without a lock, so a test must set it before sending a request.
  json::array services_;
};

TEST_F(IpcServerTest, EmptyServicesListingIsExactBytes) {
  auto reply = Exchange(R"({"func":"services","args":[]})", false);
  EXPECT_TRUE(reply.closed);
  // The body is 24 bytes long, 0x18. The explicit size 8 is needed because the literal starts with
  // NUL bytes, at which a plain C string would end.
  EXPECT_EQ(reply.bytes, std::string("\0\0\0\0\0\0\0\x18", 8) + R"({"status":200,"body":[]})");
}

// The client keeps its write side open: the reply must come as soon as one whole value is read.
TEST_F(IpcServerTest, AnswersOneRequestValue) {
  services_ = json::parse(R"([{"id":9,"subdomain":"b"},{"id":5,"subdomain":"a"}])").as_array();
  const std::string listing = json::serialize(services_);
  // The cases show that names match case-sensitively ("Services" gets 400), that an absent or null
  // func is answered like an unknown one, and that key order, extra keys and leading space do not
  // matter.
  struct Case {
    const char* request;
    std::string reply;
  } cases[] = {
      {R"({"func":"services"})", R"({"status":200,"body":)" + listing + "}"},
      {R"({"func":"status"})", R"({"status":400,"body":null})"},
      {R"({})", R"({"status":400,"body":null})"},
      {R"({"func":"Services","args":[]})", R"({"status":400,"body":null})"},
      {R"({"func":null,"args":null})", R"({"status":400,"body":null})"},
      {R"( {"extra":{"k":[1]},"args":[1,"x",{"a":null},[]],"func":"services","z":0})",
       R"({"status":200,"body":)" + listing + "}"},
      // Bytes after the first value are never read.
      {R"({"func":"status"}{"func":"services"} trailing junk)", R"({"status":400,"body":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    auto reply = Exchange(c.request, false);
    EXPECT_TRUE(reply.closed);
    EXPECT_EQ(reply.bytes, framed(c.reply));
  }
}

TEST_F(IpcServerTest, BadRequestGetsNoReply) {
  const char* cases[] = {
      "hello",
      R"({"func":1})",
      R"({"func":"services","args":{}})",
      R"({"func":"services","args":"x"})",
      R"(["services"])",
      R"("services")",
      R"({"func":"serv)",  // the client stops mid-value
      "",                  // the client sends nothing at all
  };
  for (const char* request : cases) {
    SCOPED_TRACE(request);
    // The write side is closed because the last two cases are incomplete: with it open the server
    // would wait out its default 30 s, longer than the client's 10 s read limit, and closed would
    // be false.
    auto reply = Exchange(request, true);
    EXPECT_TRUE(reply.closed);
    EXPECT_EQ(reply.bytes, "");
  }
}

TEST_F(IpcServerTest, OversizedRequestIsRefused) {
  Client client(listener_->socketPath);
  ASSERT_TRUE(client.connected());
  // One string value that never ends: the server must give up instead of buffering it all.
  std::thread writer([&] {
    client.Send(R"({"func":")");
    // With the 9 bytes sent before it, this passes the limit by 4105 bytes. Sending happens on its
    // own thread so that the test can read meanwhile; Send returns once the server has closed.
    client.Send(std::string(kMaxIpcRequestSize + 4096, 'a'));
  });
  auto reply = client.ReadToEnd();
  writer.join();
  EXPECT_TRUE(reply.closed);
  EXPECT_EQ(reply.bytes, "");
}

class IpcDeadlineTest : public IpcServerTest {
 protected:
  // The constructor runs before SetUp, which passes options_ to the loop; setting the timeout in
  // the test body would be too late.
  IpcDeadlineTest() { options_.timeout = 200ms; }
};

// Clients that never finish their request are disconnected at the deadline; others are served
// meanwhile.
TEST_F(IpcDeadlineTest, StalledClientsAreClosedAtTheDeadline) {
  // Taken before the clients connect, so the server's deadlines start later and the 200 ms lower
  // bound holds however slow the test thread is.
  auto start = std::chrono::steady_clock::now();
  Client silent(listener_->socketPath);
  Client partial(listener_->socketPath);
  ASSERT_TRUE(silent.connected());
  ASSERT_TRUE(partial.connected());
  partial.Send(R"({"func":"serv)");
  // One thread runs the server, so this reply shows that the two stalled connections do not block
  // it.
  auto reply = Exchange(R"({"func":"status"})", false);
  EXPECT_EQ(reply.bytes, framed(R"({"status":400,"body":null})"));

  for (Client* stalled : {&silent, &partial}) {
    auto cut = stalled->ReadToEnd();
    EXPECT_TRUE(cut.closed);
    EXPECT_EQ(cut.bytes, "");
  }
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, 200ms);
  // Well below the client's own 10 s read limit, so a pass means that the server ended the
  // connections.
  EXPECT_LT(elapsed, 5s);
}

TEST(IpcListenerTest, LockHeldElsewhereFails) {
  TempDir dir;
  asio::io_context ioc;
  auto first = getIpcListener(ioc, dir.path());
  ASSERT_TRUE(first) << first.error().text();

  // flock belongs to the open file description, so a second open conflicts even within one
  // process.
  auto second = getIpcListener(ioc, dir.path());
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().IsKind(core::ErrorKind::kUnavailable)) << second.error().text();
  // The first listener's socket is untouched and still accepts connections.
  Client client(first->socketPath);
  // Nothing accepts here: the kernel completes the connection through the listen backlog.
  EXPECT_TRUE(client.connected());
}

TEST(IpcListenerTest, ReplacesStaleSocketFile) {
  TempDir dir;
  asio::io_context ioc;
  std::string socketPath;
  {
    auto dead = getIpcListener(ioc, dir.path());
    ASSERT_TRUE(dead) << dead.error().text();
    socketPath = dead->socketPath;
  }  // closed and unlocked, the socket file left behind as by a killed daemon
  ASSERT_TRUE(std::filesystem::exists(socketPath));
  // The file exists but no socket listens behind it, so the connection is refused.
  ASSERT_FALSE(Client(socketPath).connected());

  auto fresh = getIpcListener(ioc, dir.path());
  ASSERT_TRUE(fresh) << fresh.error().text();
  EXPECT_EQ(fresh->socketPath, socketPath);
  EXPECT_TRUE(Client(socketPath).connected());
  struct stat st;
  ASSERT_EQ(::stat(socketPath.c_str(), &st), 0);
  // The mask drops the file type bits. All nine permission bits must be set, even under a umask
  // that would clear some of them at bind.
  EXPECT_EQ(st.st_mode & 0777, 0777u);
}

TEST(IpcListenerTest, LiveSocketWithFreeLockIsExist) {
  TempDir dir;
  asio::io_context ioc;
  std::string socketPath = dir.path() + "/" + kIpcSocketName;
  // This constructor opens, binds and listens at once, and takes no lock: a live server that the
  // lock file knows nothing about.
  asio::local::stream_protocol::acceptor stranger(
      ioc, asio::local::stream_protocol::endpoint(socketPath));

  auto listener = getIpcListener(ioc, dir.path());
  ASSERT_FALSE(listener);
  EXPECT_TRUE(listener.error().Is(core::ErrExist)) << listener.error().text();
  EXPECT_TRUE(Client(socketPath).connected()) << "the answering socket must be left alone";
  // The lock was given back.
  EXPECT_TRUE(tryAcquireFileLock(dir.path() + "/" + kIpcLockName));
}

}  // namespace
}  // namespace service
