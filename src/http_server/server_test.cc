#include "http_server/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/tcp_conn.h"
#include "core/unique_fd.h"
#include "http_server/router.h"
#include "http_server/string_reader.h"
#include "testing/util.h"

namespace http_server {
namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kWait = 10s;  // the bound on every wait for the server

// A blocking HTTP client on its own socket; every read gives up after kWait.
class Client {
 public:
  explicit Client(unsigned short port) : socket_(io_) {
    socket_.connect({asio::ip::address_v4::loopback(), port});
    timeval tv{static_cast<time_t>(std::chrono::seconds(kWait).count()), 0};
    setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  void Send(std::string_view raw) { asio::write(socket_, asio::buffer(raw)); }
  // Ends the sending side; answers can still be read.
  void ShutdownSend() { socket_.shutdown(tcp::socket::shutdown_send); }
  // Closes with a reset (unread data and a zero linger time).
  void Reset() {
    socket_.set_option(asio::socket_base::linger(true, 0));
    socket_.close();
  }

  http::response<http::string_body> Read(bool head = false) {
    http::response_parser<http::string_body> parser;
    parser.skip(head);
    parser.body_limit(boost::none);
    http::read(socket_, buffer_, parser);
    return parser.release();
  }

  // Reads one response head as raw text ("HTTP/1.1 100 Continue\r\n\r\n").
  std::string ReadHeadText() {
    for (;;) {
      std::string_view have(static_cast<const char*>(buffer_.data().data()), buffer_.size());
      if (std::size_t end = have.find("\r\n\r\n"); end != std::string_view::npos) {
        std::string text(have.substr(0, end + 4));
        buffer_.consume(end + 4);
        return text;
      }
      std::size_t n = socket_.read_some(buffer_.prepare(4096));
      buffer_.commit(n);
    }
  }

  // True when the server closed the connection (and sent nothing more).
  bool Closed() {
    char byte;
    boost::system::error_code ec;
    std::size_t n = socket_.read_some(asio::buffer(&byte, 1), ec);
    return n == 0 && buffer_.size() == 0 &&
           (ec == asio::error::eof || ec == asio::error::connection_reset);
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
};

// Reads the request body in small pieces and answers "<bytes> <reads> <checksum>".
asio::awaitable<void> countBody(Request& req, Response& resp, std::size_t pieceSize,
                                std::function<void(std::uint64_t)> progress = nullptr) {
  std::vector<char> buf(pieceSize);
  std::uint64_t total = 0, reads = 0, sum = 0;
  for (;;) {
    auto n = co_await req.Body().Read(asio::buffer(buf));
    if (!n) {
      if (!n.error().Is(core::ErrEOF)) throw std::runtime_error(n.error().text());
      break;
    }
    for (std::size_t i = 0; i < *n; ++i) sum = sum * 31 + static_cast<unsigned char>(buf[i]);
    total += *n;
    ++reads;
    if (progress) progress(total);
  }
  resp.SetBody(std::to_string(total) + " " + std::to_string(reads) + " " + std::to_string(sum));
}

std::string checksum(std::string_view data) {
  std::uint64_t sum = 0;
  for (char c : data) sum = sum * 31 + static_cast<unsigned char>(c);
  return std::to_string(sum);
}

std::string bigText(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
  return s;
}

class ServerTest : public ::testing::Test {
 protected:
  using Gate = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  ServerTest() : acceptor_(ctx_, {asio::ip::address_v4::loopback(), 0}), gate_(ctx_, 1) {}

  ~ServerTest() override {
    if (server_ && !shutDown_) {
      auto done = asio::co_spawn(ctx_, server_->Shutdown(), asio::use_future);
      done.wait_for(kWait);
    }
    work_.reset();
    ctx_.stop();
    for (auto& t : threads_) t.join();
  }

  unsigned short Port() { return port_; }

  void Start(ServerOptions options = {}) {
    Router r;
    r.Handle("GET", "/ok", [](Request& req, Response& resp) -> asio::awaitable<void> {
      resp.Header().Set("Content-Type", "text/plain");
      resp.SetBody("ok " + req.RemoteAddr());
      co_return;
    });
    r.Handle("GET", "/close", [](Request&, Response& resp) -> asio::awaitable<void> {
      resp.Header().Set("Connection", "close");
      resp.SetBody("bye");
      co_return;
    });
    r.Handle("POST", "/count", [](Request& req, Response& resp) {
      return countBody(req, resp, 1000);
    });
    r.Handle("POST", "/half", [this](Request& req, Response& resp) {
      std::uint64_t half = std::stoull(std::string(req.Header().Get("X-Half")));
      return countBody(req, resp, 1000, [this, half, signalled = false](std::uint64_t got) mutable {
        if (got >= half && !signalled) {
          signalled = true;
          halfRead_.set_value();
        }
      });
    });
    r.Handle("POST", "/ignore", [](Request&, Response& resp) -> asio::awaitable<void> {
      resp.SetBody("ignored");
      co_return;
    });
    r.Handle("GET", "/reader", [](Request& req, Response& resp) -> asio::awaitable<void> {
      std::string mode(req.Query("mode"));
      std::string data = bigText(100000);
      std::uint64_t size = data.size();
      // A failing source fails at its first read.
      auto reader =
          mode == "fail"
              ? std::make_unique<core::testing::PiecesReader>(
                    std::vector<std::string>{},
                    core::Error(core::ErrorKind::kPermission, "read refused"))
              : std::make_unique<core::testing::PiecesReader>(core::testing::SplitPieces(data, 777));
      resp.SetBodyReader(std::move(reader),
                         mode == "length" ? std::optional<std::uint64_t>(size) : std::nullopt);
      co_return;
    });
    r.Handle("GET", "/slow", [this](Request&, Response& resp) -> asio::awaitable<void> {
      slowEntered_.set_value();
      co_await gate_.async_receive(asio::as_tuple(asio::use_awaitable));
      resp.SetBody("slow done");
    });
    // ?offset=&length= of filePath_; 206 for a part, as a range answer would be.
    r.Handle("GET", "/file", [this](Request& req, Response& resp) -> asio::awaitable<void> {
      core::UniqueFd fd(::open(filePath_.c_str(), O_RDONLY | O_CLOEXEC));
      std::uint64_t size = static_cast<std::uint64_t>(::lseek(fd.Get(), 0, SEEK_END));
      std::uint64_t offset = req.Query("offset").empty() ? 0 : std::stoull(std::string(req.Query("offset")));
      std::uint64_t length = req.Query("length").empty() ? size - offset : std::stoull(std::string(req.Query("length")));
      if (length != size) resp.SetStatus(206);
      resp.SetBodyFile(std::move(fd), offset, length);
      co_return;
    });
    // Ten pieces of 16 KiB (?mode=length: announced), or pieces until a write fails
    // (?mode=endless); the producer's last error goes to producerEnd_.
    r.Handle("GET", "/produce", [this](Request& req, Response& resp) -> asio::awaitable<void> {
      std::string mode(req.Query("mode"));
      bool endless = mode == "endless";
      resp.SetBodyProducer(
          [this, endless](core::Writer& w) -> asio::awaitable<core::Result<void>> {
            std::string piece = bigText(kPiece);
            for (int i = 0; endless || i < 10; ++i) {
              if (auto r = co_await w.Write(asio::buffer(piece)); !r) {
                producerEnd_.set_value(r.error());
                co_return r;
              }
            }
            co_return core::Result<void>();
          },
          mode == "length" ? std::optional<std::uint64_t>(10 * kPiece) : std::nullopt);
      co_return;
    });
    r.Handle("GET", "/throw", [](Request&, Response& resp) -> asio::awaitable<void> {
      resp.SetBody("half-made");
      throw std::runtime_error("handler blew up");
      co_return;
    });
    server_ = std::make_unique<Server>(r.Build(), options);
    port_ = acceptor_.local_endpoint().port();
    serveDone_ = asio::co_spawn(ctx_, server_->Serve(acceptor_), asio::use_future);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ctx_.run(); });
  }

  std::future<void> Shutdown() {
    shutDown_ = true;
    return asio::co_spawn(ctx_, server_->Shutdown(), asio::use_future);
  }

  asio::io_context ctx_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{ctx_.get_executor()};
  tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  Gate gate_;
  static constexpr std::size_t kPiece = 16 * 1024;
  std::promise<void> slowEntered_, halfRead_;
  std::promise<core::Error> producerEnd_;
  std::string filePath_;
  std::unique_ptr<Server> server_;
  std::future<void> serveDone_;
  bool shutDown_ = false;
  std::vector<std::thread> threads_;
};

TEST_F(ServerTest, KeepAliveAndPipelining) {
  Start();
  Client c(Port());
  c.Send("GET /ok HTTP/1.1\r\nHost: t\r\n\r\n");
  auto first = c.Read();
  EXPECT_EQ(first.result_int(), 200);
  EXPECT_TRUE(first.keep_alive());
  EXPECT_EQ(first[http::field::content_length], std::to_string(first.body().size()));
  c.Send("GET /ok HTTP/1.1\r\nHost: t\r\n\r\n");
  auto second = c.Read();
  EXPECT_EQ(second.body(), first.body());  // same connection, same remote address

  // Two requests in one write, the second with a body: answered in order.
  c.Send("POST /count HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello"
         "GET /ok HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(c.Read().body(), "5 1 " + checksum("hello"));
  EXPECT_EQ(c.Read().body(), first.body());

  // Requests followed at once by the end of the client's sending side: every answer, then the
  // close (not the idle timeout).
  c.Send("GET /ok HTTP/1.1\r\nHost: t\r\n\r\nGET /ok HTTP/1.1\r\nHost: t\r\n\r\n");
  c.ShutdownSend();
  EXPECT_EQ(c.Read().body(), first.body());
  EXPECT_EQ(c.Read().body(), first.body());
  EXPECT_TRUE(c.Closed());
}

TEST_F(ServerTest, ConnectionCloseIsHonoured) {
  Start();
  const struct {
    std::string request;
    bool closes;
  } cases[] = {
      {"GET /ok HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", true},
      {"GET /close HTTP/1.1\r\nHost: t\r\n\r\n", true},  // set by the handler
      {"GET /ok HTTP/1.0\r\n\r\n", true},
      {"GET /ok HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.request);
    Client c(Port());
    c.Send(tc.request);
    auto resp = c.Read();
    EXPECT_EQ(resp.result_int(), 200);
    EXPECT_EQ(resp.keep_alive(), !tc.closes);
    if (tc.closes) {
      EXPECT_TRUE(c.Closed());
    } else {
      c.Send(tc.request);
      EXPECT_EQ(c.Read().result_int(), 200);
    }
  }
}

TEST_F(ServerTest, RequestBodyIsStreamedInPieces) {
  Start();
  std::string body = bigText(3 * 1000 * 1000 + 17);
  {
    // The handler gets the first half before the client has sent the second one.
    Client c(Port());
    std::size_t half = body.size() / 2;
    c.Send("POST /half HTTP/1.1\r\nHost: t\r\nX-Half: " + std::to_string(half) +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    c.Send(std::string_view(body).substr(0, half));
    ASSERT_EQ(halfRead_.get_future().wait_for(kWait), std::future_status::ready);
    c.Send(std::string_view(body).substr(half));
    std::istringstream got(c.Read().body());
    std::uint64_t bytes = 0, reads = 0;
    std::string sum;
    got >> bytes >> reads >> sum;
    EXPECT_EQ(bytes, body.size());
    EXPECT_GE(reads, (body.size() + 999) / 1000);  // never more than asked for per read
    EXPECT_EQ(sum, checksum(body));
  }
  {
    // A chunked body, in chunks of various sizes, decoded for the handler.
    Client c(Port());
    std::string wire = "POST /count HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
    std::size_t pos = 0, size = 1;
    while (pos < body.size()) {
      std::size_t n = std::min(size, body.size() - pos);
      char line[32];
      std::snprintf(line, sizeof line, "%zx;ext=1\r\n", n);
      wire += line;
      wire.append(body, pos, n);
      wire += "\r\n";
      pos += n;
      size = size * 3 + 1;
    }
    wire += "0\r\nTrailer: x\r\n\r\n";
    c.Send(wire);
    auto resp = c.Read();
    std::string got = resp.body();
    EXPECT_EQ(got.substr(0, got.find(' ')), std::to_string(body.size()));
    EXPECT_EQ(got.substr(got.rfind(' ') + 1), checksum(body));
    c.Send("GET /ok HTTP/1.1\r\nHost: t\r\n\r\n");  // the connection is still in step
    EXPECT_EQ(c.Read().result_int(), 200);
  }
}

TEST_F(ServerTest, ExpectContinue) {
  Start();
  {
    Client c(Port());
    c.Send("POST /count HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_EQ(c.ReadHeadText(), "HTTP/1.1 100 Continue\r\n\r\n");
    c.Send("hello");
    auto resp = c.Read();
    EXPECT_EQ(resp.body(), "5 1 " + checksum("hello"));
    EXPECT_TRUE(resp.keep_alive());
  }
  {
    // A handler that never reads the body: no 100, and the connection closes after the answer.
    Client c(Port());
    c.Send("POST /ignore HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    auto resp = c.Read();
    EXPECT_EQ(resp.result_int(), 200);
    EXPECT_EQ(resp.body(), "ignored");
    EXPECT_FALSE(resp.keep_alive());
    EXPECT_TRUE(c.Closed());
  }
  {
    // An unread body without Expect is drained, keeping the connection.
    Client c(Port());
    c.Send("POST /ignore HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello");
    EXPECT_TRUE(c.Read().keep_alive());
    c.Send("GET /ok HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(c.Read().result_int(), 200);
  }
}

TEST_F(ServerTest, ResponseBodyFromReader) {
  Start();
  std::string want = bigText(100000);
  {
    Client c(Port());
    c.Send("GET /reader HTTP/1.1\r\nHost: t\r\n\r\n");
    auto resp = c.Read();
    EXPECT_TRUE(resp.chunked());
    EXPECT_EQ(resp.body(), want);
    c.Send("GET /reader?mode=length HTTP/1.1\r\nHost: t\r\n\r\n");
    resp = c.Read();
    EXPECT_FALSE(resp.chunked());
    EXPECT_EQ(resp[http::field::content_length], std::to_string(want.size()));
    EXPECT_EQ(resp.body(), want);
  }
  {
    // HTTP/1.0 has no chunks: the body runs to the end of the connection.
    Client c(Port());
    c.Send("GET /reader HTTP/1.0\r\n\r\n");
    auto resp = c.Read();
    EXPECT_FALSE(resp.chunked());
    EXPECT_EQ(resp.body(), want);
  }
  {
    // A source that fails before anything went out gives 500.
    Client c(Port());
    c.Send("GET /reader?mode=fail HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(c.Read().result_int(), 500);
  }
}

TEST_F(ServerTest, HeadSendsHeadersButNoBody) {
  Start();
  Client c(Port());
  c.Send("HEAD /reader?mode=length HTTP/1.1\r\nHost: t\r\n\r\n"
         "HEAD /ok HTTP/1.1\r\nHost: t\r\n\r\n"
         "GET /ok HTTP/1.1\r\nHost: t\r\n\r\n");
  auto fromReader = c.Read(true);
  EXPECT_EQ(fromReader[http::field::content_length], "100000");
  auto head = c.Read(true);
  auto get = c.Read();  // parses cleanly only if the HEAD answers carried no body bytes
  EXPECT_EQ(head[http::field::content_length], std::to_string(get.body().size()));
  EXPECT_EQ(get.body().substr(0, 3), "ok ");
}

TEST_F(ServerTest, ServeConnOverConn) {
  Start();
  tcp::acceptor side(ctx_, {asio::ip::address_v4::loopback(), 0});
  auto served = asio::co_spawn(
      ctx_,
      [&]() -> asio::awaitable<core::Result<void>> {
        auto socket = co_await side.async_accept(asio::use_awaitable);
        co_return co_await server_->ServeConn(core::NewTcpConn(std::move(socket)));
      },
      asio::use_future);
  {
    Client c(side.local_endpoint().port());
    c.Send("GET /ok HTTP/1.1\r\nHost: t\r\n\r\nPOST /count HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc");
    auto resp = c.Read();
    EXPECT_EQ(resp.result_int(), 200);
    EXPECT_NE(resp.body(), "ok ");  // the remote address is known
    EXPECT_EQ(c.Read().body(), "3 1 " + checksum("abc"));
  }
  ASSERT_EQ(served.wait_for(kWait), std::future_status::ready);
  auto result = served.get();
  EXPECT_TRUE(result.has_value()) << result.error().text();
}

TEST_F(ServerTest, ShutdownFinishesRunningRequestsAndClosesIdleOnes) {
  Start();
  Client idle(Port());
  idle.Send("GET /ok HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_EQ(idle.Read().result_int(), 200);
  Client busy(Port());
  busy.Send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_EQ(slowEntered_.get_future().wait_for(kWait), std::future_status::ready);

  auto done = Shutdown();
  EXPECT_TRUE(idle.Closed());
  EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);  // the slow request still runs
  EXPECT_EQ(serveDone_.wait_for(kWait), std::future_status::ready);

  gate_.try_send(boost::system::error_code{});
  auto resp = busy.Read();
  EXPECT_EQ(resp.body(), "slow done");
  EXPECT_FALSE(resp.keep_alive());
  EXPECT_TRUE(busy.Closed());
  EXPECT_EQ(done.wait_for(kWait), std::future_status::ready);
  EXPECT_THROW(Client late(Port()), boost::system::system_error);
}

TEST_F(ServerTest, HandlerExceptionAnswers500AndServerGoesOn) {
  Start();
  {
    Client c(Port());
    c.Send("GET /throw HTTP/1.1\r\nHost: t\r\n\r\n");
    auto resp = c.Read();
    EXPECT_EQ(resp.result_int(), 500);
    EXPECT_EQ(resp.body(), "Internal Server Error");
  }
  Client c(Port());
  c.Send("GET /ok HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(c.Read().result_int(), 200);
}

using core::testing::Shell;

TEST_F(ServerTest, CurlReusesConnectionsAndWaitsForContinue) {
  Start();
  std::string url = "http://127.0.0.1:" + std::to_string(Port());
  // num_connects is 0 for a transfer that reused the connection of the one before.
  EXPECT_EQ(Shell("curl -s --max-time 10 -o /dev/null -o /dev/null -w '%{num_connects} %{http_code}\\n' " +
                  url + "/ok " + url + "/ok"),
            "1 200\n0 200\n");

  // curl holds the body back until "100 Continue" (far longer than the test allows).
  std::string body = bigText(2 * 1000 * 1000);
  std::string file = ::testing::TempDir() + "http_server_upload.bin";
  {
    std::ofstream out(file, std::ios::binary);
    out << body;
  }
  std::istringstream got(Shell("curl -s --max-time 10 --expect100-timeout 60 -H 'Expect: 100-continue' "
                               "--data-binary @" + file + " " + url + "/count"));
  std::remove(file.c_str());
  std::uint64_t bytes = 0, reads = 0;
  std::string sum;
  got >> bytes >> reads >> sum;
  EXPECT_EQ(bytes, body.size());
  EXPECT_EQ(sum, checksum(body));
}

TEST_F(ServerTest, RefusedRequests) {
  ServerOptions options;
  options.maxHeaderSize = 1024;
  std::mutex mu;
  std::vector<std::string> ended;  // "remote error" as reported through the hook
  options.connectionError = [&](const std::string& remote, const core::Error& error) {
    std::lock_guard lock(mu);
    ended.push_back(remote + " " + error.text());
  };
  Start(options);
  const struct {
    std::string request;
    int status;
  } cases[] = {
      {"GARBAGE\r\n\r\n", 400},
      {"GET /a%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"GET /ok HTTP/1.1\r\n\r\n", 400},  // no Host
      {"GET /ok HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(2000, 'x') + "\r\n\r\n", 431},
      {"POST /count HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\nExpect: magic\r\n\r\nx", 417},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.request.substr(0, 40));
    Client c(Port());
    c.Send(tc.request);
    EXPECT_EQ(c.Read().result_int(), tc.status);
    EXPECT_TRUE(c.Closed());
  }
  // Each refused connection reports its error (the 417 answer is not a failure of the connection).
  auto reported = [&] {
    std::lock_guard lock(mu);
    return ended.size();
  };
  for (auto deadline = std::chrono::steady_clock::now() + kWait;
       reported() < 4 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(1ms);
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(ended.size(), 4u);
  auto has = [&](std::string_view text) {
    return std::any_of(ended.begin(), ended.end(), [&](const std::string& e) {
      return e.starts_with("127.0.0.1:") && e.find(text) != std::string::npos;
    });
  };
  EXPECT_TRUE(has("http: malformed request"));
  EXPECT_TRUE(has("http: request head too large"));
  EXPECT_TRUE(has("http: missing required Host header"));
}

TEST_F(ServerTest, IdleConnectionsTimeOut) {
  ServerOptions options;
  options.idleTimeout = 100ms;
  Start(options);
  Client c(Port());
  c.Send("GET /ok HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(c.Read().result_int(), 200);
  EXPECT_TRUE(c.Closed());
}

// Between requests the idle deadline applies; once the next head has begun to arrive, the head's
// own deadline does.
TEST_F(ServerTest, IncompleteHeadTimesOutAfterKeepAlive) {
  ServerOptions options;
  options.idleTimeout = std::chrono::hours(1);
  options.headerReadTimeout = 100ms;
  Start(options);
  Client c(Port());
  c.Send("GET /ok HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(c.Read().result_int(), 200);
  c.Send("GET /ok HTTP/1.1\r\nHo");
  EXPECT_TRUE(c.Closed());
}

// A file of `size` bytes, all zero but for a marker text at a few places: sparse, so a large one
// costs no disk and reads fast.
std::string sparseFile(const core::testing::TempDir& dir, std::uint64_t size) {
  std::string path = dir.path() + "/sparse";
  core::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  EXPECT_EQ(::ftruncate(fd.Get(), static_cast<off_t>(size)), 0);
  for (std::uint64_t at : {std::uint64_t{0}, size / 3, size / 2 + 12345, size - 9}) {
    EXPECT_EQ(::pwrite(fd.Get(), "marker-", 7, static_cast<off_t>(at)), 7);
  }
  return path;
}

std::string fileRange(const std::string& path, std::uint64_t offset, std::size_t length) {
  std::string out(length, '\0');
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(::pread(fd.Get(), out.data(), length, static_cast<off_t>(offset)), static_cast<ssize_t>(length));
  return out;
}

TEST_F(ServerTest, FileBodyWithSendfileAndRanges) {
  core::testing::TempDir dir;
  constexpr std::uint64_t kSize = 3ull << 30;
  filePath_ = sparseFile(dir, kSize);
  Start();
  std::string url = "http://127.0.0.1:" + std::to_string(Port()) + "/file";
  // The whole file through curl: more than 2^31 bytes, so offsets and lengths past 32 bits count.
  // The file's own digest is taken at the same time, on the other core.
  std::istringstream digests(Shell("openssl dgst -sha256 < " + filePath_ + " & curl -s --max-time 120 " +
                                   url + " | openssl dgst -sha256; wait"));
  std::string first, second;
  std::getline(digests, first);
  std::getline(digests, second);
  EXPECT_FALSE(first.empty());
  EXPECT_EQ(first, second);

  Client c(Port());
  const struct {
    std::uint64_t offset, length;
  } ranges[] = {
      {kSize / 3 - 5, 20},                // small: read and sent with the head
      {kSize / 2, 300000},                // larger: sendfile, a marker inside
      {kSize - 100000, 100000},           // up to the end
  };
  for (const auto& r : ranges) {
    SCOPED_TRACE(r.offset);
    c.Send("GET /file?offset=" + std::to_string(r.offset) + "&length=" + std::to_string(r.length) +
           " HTTP/1.1\r\nHost: t\r\n\r\n");
    auto resp = c.Read();
    EXPECT_EQ(resp.result_int(), 206);
    EXPECT_EQ(resp[http::field::content_length], std::to_string(r.length));
    EXPECT_TRUE(resp.body() == fileRange(filePath_, r.offset, r.length));
  }
  {
    // A client that goes away during a sendfile body: the server carries on (no SIGPIPE).
    Client gone(Port());
    gone.Send("GET /file HTTP/1.1\r\nHost: t\r\n\r\n");
    gone.ReadHeadText();
  }
  // Clients that reset their connections in the middle of sendfile bodies, two at a time: the
  // kernel may raise SIGPIPE on a call that still reports bytes sent.
  for (int i = 0; i < 20; ++i) {
    Client a(Port()), b(Port());
    for (Client* c : {&a, &b}) {
      c->Send("GET /file HTTP/1.1\r\nHost: t\r\n\r\n");
      c->ReadHeadText();
    }
    for (Client* c : {&a, &b}) c->Reset();
  }
  c.Send("GET /file?offset=0&length=7 HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(c.Read().body(), "marker-");
  // A range past the end of the file: the answer is cut short and the connection closed.
  c.Send("GET /file?offset=" + std::to_string(kSize - 10) + "&length=100000 HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_THROW(c.Read(), boost::system::system_error);
}

TEST_F(ServerTest, ProducedBody) {
  Start();
  std::string piece = bigText(kPiece);
  std::string all;
  for (int i = 0; i < 10; ++i) all += piece;
  {
    Client c(Port());
    c.Send("GET /produce HTTP/1.1\r\nHost: t\r\n\r\n");
    auto resp = c.Read();
    EXPECT_TRUE(resp.chunked());
    EXPECT_TRUE(resp.body() == all);
    c.Send("GET /produce?mode=length HTTP/1.1\r\nHost: t\r\n\r\n");
    resp = c.Read();
    EXPECT_EQ(resp[http::field::content_length], std::to_string(all.size()));
    EXPECT_TRUE(resp.body() == all);
  }
  {
    // The client goes away half way through an endless body: the producer's next write fails and
    // it stops (the sanitizer build checks that nothing is left behind).
    Client c(Port());
    c.Send("GET /produce?mode=endless HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_NE(c.ReadHeadText().find("Transfer-Encoding: chunked"), std::string::npos);
  }
  auto end = producerEnd_.get_future();
  ASSERT_EQ(end.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(end.get().Is(core::ErrClosed));
}

// A Conn that is not TCP to the server (no sendfile) and records the buffers of every write.
class RecordingConn : public core::Conn {
 public:
  explicit RecordingConn(core::ConnPtr inner) : inner_(std::move(inner)) {}

  asio::any_io_executor get_executor() override { return inner_->get_executor(); }
  void AsyncReadSome(asio::mutable_buffer buffer, core::IoHandler handler) override {
    inner_->AsyncReadSome(buffer, std::move(handler));
  }
  void AsyncWriteSome(asio::const_buffer buffer, core::IoHandler handler) override {
    AsyncWriteSomeGathered(core::ConstBuffers(buffer), std::move(handler));
  }
  void AsyncWriteSomeGathered(const core::ConstBuffers& buffers, core::IoHandler handler) override {
    {
      std::lock_guard lock(mu_);
      writes_.push_back(buffers.size());
    }
    inner_->AsyncWriteSomeGathered(buffers, std::move(handler));
  }
  void Close() override { inner_->Close(); }
  void SetReadDeadline(core::Deadline d) override { inner_->SetReadDeadline(d); }
  void SetWriteDeadline(core::Deadline d) override { inner_->SetWriteDeadline(d); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }

  // The number of buffers of each write so far, and forgets them.
  std::vector<std::size_t> TakeWrites() {
    std::lock_guard lock(mu_);
    return std::exchange(writes_, {});
  }

 private:
  core::ConnPtr inner_;
  std::mutex mu_;
  std::vector<std::size_t> writes_;
};

TEST_F(ServerTest, GatheredWritesAndFileReadsOverAnyConn) {
  core::testing::TempDir dir;
  filePath_ = sparseFile(dir, 200000);
  Start();
  tcp::acceptor side(ctx_, {asio::ip::address_v4::loopback(), 0});
  RecordingConn* recording = nullptr;
  auto served = asio::co_spawn(
      ctx_,
      [&]() -> asio::awaitable<core::Result<void>> {
        auto socket = co_await side.async_accept(asio::use_awaitable);
        auto conn = std::make_unique<RecordingConn>(core::NewTcpConn(std::move(socket)));
        recording = conn.get();
        co_return co_await server_->ServeConn(std::move(conn));
      },
      asio::use_future);
  Client c(side.local_endpoint().port());
  // A head and a short body leave in one write of two buffers.
  c.Send("GET /ok HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(c.Read().result_int(), 200);
  EXPECT_EQ(recording->TakeWrites(), std::vector<std::size_t>{2});
  // A file is read with positioned reads; the head goes with the first piece.
  c.Send("GET /file HTTP/1.1\r\nHost: t\r\n\r\n");
  auto resp = c.Read();
  EXPECT_TRUE(resp.body() == fileRange(filePath_, 0, 200000));
  auto writes = recording->TakeWrites();
  ASSERT_FALSE(writes.empty());
  EXPECT_EQ(writes[0], 2u);
  c.Send("GET /close HTTP/1.1\r\nHost: t\r\n\r\n");
  c.Read();
  ASSERT_EQ(served.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(served.get().has_value());
}

}  // namespace
}  // namespace http_server
