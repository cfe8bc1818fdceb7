// For tests of tunnel clients: tarnwell-relay run as its own process on loopback with the
// certificates of a TestPki (started, killed with SIGKILL as in a crash, started again on the
// same port), and another client of the relay that reaches a client's services through it.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "proxy/dial.h"
#include "proxy/msg.h"
#include "testing/pki.h"
#include "testing/util.h"

namespace proxy {

class RelayProcess {
 public:
  // Starts the relay on `listen` ("127.0.0.1:0": a free port), accepting the logins listed in
  // `authFile` when it is given. Throws when it does not come up.
  RelayProcess(TestPki& pki, std::string listen = "127.0.0.1:0", std::string authFile = "")
      : pki_(pki), authFile_(std::move(authFile)) {
    start(std::move(listen));
  }
  ~RelayProcess() { Kill(); }
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  // The bound host:port.
  const std::string& Addr() const { return addr_; }

  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  // Starts it again on the port it had. The port came from the ephemeral range, so another
  // process may hold it for a while once it is free: starting is tried until it works, for up
  // to 20 seconds.
  void Restart() {
    Kill();
    std::string error;
    bool started = core::testing::WaitFor([&] {
      try {
        start(addr_);
        return true;
      } catch (const std::runtime_error& e) {
        error = e.what();
        return false;
      }
    }, std::chrono::seconds(20));
    if (!started) throw std::runtime_error(error);
  }

 private:
  void start(std::string listen) {
    std::vector<std::string> args = {TARNWELL_RELAY_BINARY, "-listen", listen,
                                     "-ca", pki_.File("ca.pem"), "-cert", pki_.File("relay.pem"),
                                     "-key", pki_.File("relay.key")};
    if (!authFile_.empty()) {
      args.push_back("-auth");
      args.push_back(authFile_);
    }
    // Made before the fork: the child of a process with threads may only make calls that are
    // safe after a fork, and an allocation may wait for ever on a lock another thread held.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // a test that crashes takes its relay with it
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char ch;
    while (::read(out[0], &ch, 1) == 1 && ch != '\n') line += ch;
    ::close(out[0]);
    const std::string prefix = "listening on ";
    if (!line.starts_with(prefix)) {
      Kill();
      throw std::runtime_error("relay did not start: " + line);
    }
    addr_ = line.substr(prefix.size());
  }

  TestPki& pki_;
  std::string authFile_;
  std::string addr_;
  pid_t pid_ = -1;
};

// Everything a connection carries until it ends (or fails).
inline asio::awaitable<std::string> ReadToEnd(core::Conn& conn) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = co_await core::ReadSome(conn, asio::buffer(buf));
    if (!n) co_return out;
    out.append(buf, *n);
  }
}

// A client logged in to the relay over TLS on TCP as "peer".
struct RelayPeer {
  SessionPtr session;

  static asio::awaitable<RelayPeer> Login(std::string relayAddr, fennox_utils::TlsConfig tls) {
    using namespace std::chrono_literals;
    auto ctx = NewClientTlsContext(tls);
    EXPECT_TRUE(ctx.has_value());
    RawAddr target{"tcp", relayAddr};
    auto session = co_await DialSession(target, 5s, *ctx);
    EXPECT_TRUE(session.has_value()) << session.error().text();
    if (!session) co_return RelayPeer{};
    auto stream = co_await (*session)->OpenStream();
    EXPECT_TRUE(stream.has_value()) << stream.error().text();
    if (!stream) co_return RelayPeer{};
    Message auth = Auth{"peer", "t"};
    co_await WriteMsg(**stream, auth, ioTimeout);
    Message resp = AuthResp{};
    EXPECT_TRUE(co_await ReadMsgInto(**stream, resp, ioTimeout));
    EXPECT_EQ(std::get<AuthResp>(resp).Error, "");
    co_return RelayPeer{*session};
  }

  // Asks the relay for a stream to the service `target` of client `id`, writes `request` on it
  // and reads the answer to its end. A failure gives its text with a "hop: " or "read: " prefix.
  asio::awaitable<std::string> Fetch(std::string id, std::string target, std::string request = "") {
    auto stream = co_await session->OpenStream();
    if (!stream) co_return "open: " + stream.error().text();
    Message hop = ReqHop{id, target};
    co_await WriteMsg(**stream, hop, ioTimeout);
    Message resp = HopResp{};
    if (auto r = co_await ReadMsgInto(**stream, resp, ioTimeout); !r) co_return "read: " + r.error().text();
    if (auto& e = std::get<HopResp>(resp).Error; !e.empty()) co_return "hop: " + e;
    // The answers are short: a stream that never ends fails its test rather than hanging it.
    (*stream)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(30));
    if (!request.empty()) co_await core::WriteAll(**stream, asio::buffer(request));
    auto readOp = ReadToEnd(**stream);
    co_return co_await std::move(readOp);
  }

  // Delivers `payload` to client `id` through the relay; the relay's answer (empty: delivered).
  asio::awaitable<std::string> Push(std::string id, std::string payload) {
    auto stream = co_await session->OpenStream();
    if (!stream) co_return "open: " + stream.error().text();
    Message push = ReqPush{id, payload};
    co_await WriteMsg(**stream, push, ioTimeout);
    Message resp = PushResp{"unread"};
    co_await ReadMsgInto(**stream, resp, ioTimeout);
    co_return std::get<PushResp>(resp).Error;
  }
};

}  // namespace proxy
