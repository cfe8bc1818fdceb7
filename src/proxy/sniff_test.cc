#include "proxy/sniff.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <gtest/gtest.h>

#include "testing/util.h"

namespace proxy {
namespace {

namespace http = boost::beast::http;
using core::testing::ConnPair;
using core::testing::LoopbackPair;
using core::testing::RunTask;

// 77 bytes long. The announced 5011 must equal the size of Body(), or Beast would stop early or
// wait for more.
const std::string kHead =
    "POST /upload?x=1 HTTP/1.1\r\nHost: files.example:8080\r\nContent-Length: 5011\r\n\r\n";

// 5 + 5006 = 5011 bytes. The distinct first word marks the part sent along with the head, and the
// cycling alphabet makes shifted or missing bytes visible.
std::string Body() {
  std::string body = "hello";
  for (int i = 0; i < 5006; ++i) body.push_back(static_cast<char>('a' + i % 26));
  return body;
}

// The head and the start of the body arrive in one write; the rest of the body only after HTTP
// has returned. The serving side must see every byte once, in order: read raw here, and parsed
// by Beast through ConnStream below.
TEST(SniffTest, ReplaysHeadAndBodyThenReadsOn) {
  const std::string body = Body();
  for (bool throughBeast : {false, true}) {
    SCOPED_TRACE(throughBeast ? "Beast over ConnStream" : "raw reads");
    RunTask([&]() -> asio::awaitable<void> {
      ConnPair p = co_await LoopbackPair();
      // Since "hello" goes out with the head, HTTP can read past the head's end, and those extra
      // bytes have to be replayed as well.
      std::string first = kHead + body.substr(0, 5);
      EXPECT_TRUE(co_await core::WriteAll(*p.client, asio::buffer(first)));
      auto wrapped = co_await HTTP(std::move(p.server));
      if (!wrapped) {
        ADD_FAILURE() << wrapped.error().text();
        co_return;
      }
      HTTPConn& conn = **wrapped;
      EXPECT_EQ(conn.Host(), "files.example:8080");
      // The temporary substring lives until the end of the full expression, which includes the
      // co_await, so the buffer stays valid while writing.
      EXPECT_TRUE(co_await core::WriteAll(*p.client, asio::buffer(body.substr(5))));

      if (throughBeast) {
        core::ConnStream stream(conn);
        boost::beast::flat_buffer buffer;
        http::request<http::string_body> request;
        co_await http::async_read(stream, buffer, request, asio::use_awaitable);
        EXPECT_EQ(request.target(), "/upload?x=1");
        EXPECT_TRUE(request.body() == body);

        http::response<http::string_body> response(http::status::ok, 11);
        response.body() = "stored";
        // Sets Content-Length to 6, so the client's read below knows where the body ends without
        // the connection being closed.
        response.prepare_payload();
        co_await http::async_write(stream, response, asio::use_awaitable);
        core::ConnStream clientStream(*p.client);
        boost::beast::flat_buffer clientBuffer;
        http::response<http::string_body> got;
        co_await http::async_read(clientStream, clientBuffer, got, asio::use_awaitable);
        EXPECT_EQ(got.body(), "stored");
      } else {
        std::string all = kHead + body;
        std::string seen;
        // The 77-byte head alone needs at least eleven reads of 7 bytes, so the replay position
        // has to carry over correctly from one read to the next.
        char piece[7];  // smaller than the head: the replay is handed out in several reads
        while (seen.size() < all.size()) {
          auto n = co_await core::ReadSome(conn, asio::buffer(piece));
          if (!n) {
            ADD_FAILURE() << n.error().text();
            co_return;
          }
          seen.append(piece, *n);
        }
        EXPECT_TRUE(seen == all);
        // With all bytes accounted for, the next read must report the client's close; a byte
        // replayed twice would turn up here instead.
        p.client->Close();
        auto end = co_await core::ReadSome(conn, asio::buffer(piece));
        EXPECT_TRUE(!end && end.error().Is(core::ErrEOF));
      }
    });
  }
}

// Answers go out as the wrapped connection sends them: gathered writes and file bodies (sendfile
// on TCP) included.
TEST(SniffTest, WritesGatheredAndFilesThroughTheWrappedConnection) {
  RunTask([&]() -> asio::awaitable<void> {
    ConnPair p = co_await LoopbackPair();
    EXPECT_TRUE(co_await core::WriteAll(*p.client, asio::buffer(kHead)));
    auto wrapped = co_await HTTP(std::move(p.server));
    if (!wrapped) {
      ADD_FAILURE() << wrapped.error().text();
      co_return;
    }
    HTTPConn& conn = **wrapped;
    // True for the TCP connection underneath, and the wrapper has to pass that answer on, or
    // callers could not tell that file sending is available.
    EXPECT_TRUE(conn.SendsFiles());
    core::testing::TempFile file;
    const std::string content = Body();
    // Writes at offset 0 without moving the file position.
    EXPECT_EQ(::pwrite(file.fd(), content.data(), content.size(), 0), static_cast<ssize_t>(content.size()));
    core::ConstBuffers head;
    // The lengths 17 and 2 leave out each literal's terminating NUL. The two pieces together form
    // a complete head of 19 bytes.
    head.Add(asio::buffer("HTTP/1.1 200 OK\r\n", 17));
    head.Add(asio::buffer("\r\n", 2));
    EXPECT_TRUE(co_await core::WriteAll(conn, head));
    // Starts at offset 5, past "hello", and sends 5006 bytes: an offset ignored anywhere on the
    // way would change the received content.
    EXPECT_TRUE(co_await core::SendFileAll(conn, file.fd(), 5, content.size() - 5));
    std::string want = "HTTP/1.1 200 OK\r\n\r\n" + content.substr(5);
    // Sized to exactly the 19 head bytes and 5006 file bytes, so ReadFull returns without waiting
    // for the connection to end.
    std::string got(want.size(), '\0');
    EXPECT_TRUE(co_await core::ReadFull(*p.client, asio::buffer(got)));
    EXPECT_TRUE(got == want);
  });
}

TEST(SniffTest, FailsOnBadOrIncompleteHead) {
  auto padded = [](std::size_t total) {  // a complete head of exactly `total` bytes
    // The fixed start is 23 bytes and the final line ends are 4, so a total of 4096 takes 4069
    // padding characters. The total must be at least 27, or the unsigned subtraction would wrap.
    std::string head = "GET / HTTP/1.1\r\nX-Pad: ";
    head.append(total - head.size() - 4, 'p');
    return head + "\r\n\r\n";
  };
  struct Case {
    const char* name;
    std::string input;
    bool closeAfter;
    std::optional<core::Error> want;  // nullopt: succeeds
  };
  // The first two cases pin the limit from both sides: 4096 bytes are still accepted, one more is
  // not. The last two differ only in whether any byte came before the close, which decides between
  // ErrUnexpectedEOF and ErrEOF.
  const Case cases[] = {
      {"head of 4096 bytes", padded(4096), false, std::nullopt},
      {"head of 4097 bytes", padded(4097), false, core::Error(core::ErrorKind::kInvalid, "")},
      {"head much too large", padded(20000), false, core::Error(core::ErrorKind::kInvalid, "")},
      {"not HTTP", "HELLO THERE\r\n\r\n", false, core::Error(core::ErrorKind::kInvalid, "")},
      {"closed inside the head", "GET / HTTP/1.1\r\nHost: a\r\n", true, core::ErrUnexpectedEOF},
      {"closed before any byte", "", true, core::ErrEOF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunTask([&]() -> asio::awaitable<void> {
      ConnPair p = co_await LoopbackPair();
      // The whole input is written before HTTP starts reading, so even the 20000 bytes have to fit
      // in the sockets' buffers.
      EXPECT_TRUE(co_await core::WriteAll(*p.client, asio::buffer(c.input)));
      // Closing after the write lets the bytes arrive ahead of the end of stream.
      if (c.closeAfter) p.client->Close();
      auto wrapped = co_await HTTP(std::move(p.server));
      EXPECT_EQ(wrapped.has_value(), !c.want.has_value());
      if (!wrapped && c.want) {
        EXPECT_TRUE(wrapped.error().Is(*c.want)) << wrapped.error().text();
      }
    });
  }
}

// Only the head is parsed: a body announced larger than any parser default (here 10 MiB) is left
// to the serving code, and what arrived of it is replayed.
TEST(SniffTest, LetsAnyBodyThrough) {
  // Announces 10485760 bytes but sends only 11 of them. HTTP has to return without waiting for the
  // rest.
  RunTask([]() -> asio::awaitable<void> {
    ConnPair p = co_await LoopbackPair();
    const std::string sent =
        "PUT /big HTTP/1.1\r\nHost: a\r\nContent-Length: 10485760\r\n\r\nfirst bytes";
    EXPECT_TRUE(co_await core::WriteAll(*p.client, asio::buffer(sent)));
    auto wrapped = co_await HTTP(std::move(p.server));
    if (!wrapped) {
      ADD_FAILURE() << wrapped.error().text();
      co_return;
    }
    std::string seen(sent.size(), '\0');
    // Asks for exactly what was sent; a single byte more would wait for a body that never comes.
    EXPECT_TRUE(co_await core::ReadFull(**wrapped, asio::buffer(seen)));
    EXPECT_EQ(seen, sent);
  });
}

TEST(SniffTest, HostHeaderAndFree) {
  struct Case {
    std::string request;
    std::string host;
    std::string method;
    std::string target;
    // Major version times ten plus minor: 11 for HTTP/1.1, 10 for HTTP/1.0.
    int version;
  };
  // Where the host comes from: the Host field whatever the case of its name, the absolute target
  // in preference to a differing Host field and without its user part, the CONNECT target, and an
  // empty string when an HTTP/1.0 request names none. The target itself is kept as it was sent.
  const Case cases[] = {
      {"GET /a HTTP/1.1\r\nhost: example.com:8080\r\nAccept: */*\r\n\r\n", "example.com:8080",
       "GET", "/a", 11},
      {"GET http://user@proxy.example:81/x?y HTTP/1.1\r\nHost: other\r\n\r\n",
       "proxy.example:81", "GET", "http://user@proxy.example:81/x?y", 11},
      {"CONNECT tunnel.example:443 HTTP/1.1\r\nHost: tunnel.example:443\r\n\r\n",
       "tunnel.example:443", "CONNECT", "tunnel.example:443", 11},
      {"GET / HTTP/1.0\r\n\r\n", "", "GET", "/", 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    RunTask([&]() -> asio::awaitable<void> {
      ConnPair p = co_await LoopbackPair();
      EXPECT_TRUE(co_await core::WriteAll(*p.client, asio::buffer(c.request)));
      auto wrapped = co_await HTTP(std::move(p.server));
      if (!wrapped) {
        ADD_FAILURE() << wrapped.error().text();
        co_return;
      }
      HTTPConn& conn = **wrapped;
      EXPECT_EQ(conn.Host(), c.host);
      // Points into the head owned by conn, so it must not be used once Free has been called.
      const http_server::Request* head = conn.Header();
      EXPECT_NE(head, nullptr);
      if (head != nullptr) {
        EXPECT_EQ(head->Method(), c.method);
        EXPECT_EQ(head->Target(), c.target);
        EXPECT_EQ(head->Version(), c.version);
      }
      // The wrapper reports the accepted socket's own address, which is the one the client sees as
      // its remote end.
      EXPECT_EQ(conn.LocalAddr(), p.client->RemoteAddr());
      // Drops only the parsed head; afterwards the accessors give an empty value instead of
      // reading released memory.
      conn.Free();
      EXPECT_EQ(conn.Host(), "");
      EXPECT_EQ(conn.Header(), nullptr);
    });
  }
}

TEST(SniffTest, HeadersKeptInOrder) {
  RunTask([]() -> asio::awaitable<void> {
    ConnPair p = co_await LoopbackPair();
    std::string request = "GET / HTTP/1.1\r\nHost: a\r\nX-Twice: 1\r\nx-twice: 2\r\n\r\n";
    EXPECT_TRUE(co_await core::WriteAll(*p.client, asio::buffer(request)));
    auto wrapped = co_await HTTP(std::move(p.server));
    if (!wrapped) {
      ADD_FAILURE() << wrapped.error().text();
      co_return;
    }
    // A reference into the wrapped connection's head, valid as long as that head is neither freed
    // nor destroyed.
    const http_server::Headers& fields = (*wrapped)->Header()->Header();
    using Fields = std::vector<std::pair<std::string, std::string>>;
    Fields got;
    for (const auto& field : fields) got.emplace_back(field.name, field.value);
    // Repeated fields stay separate entries, in the order they arrived and with the spelling of
    // each name unchanged.
    EXPECT_EQ(got, (Fields{{"Host", "a"}, {"X-Twice", "1"}, {"x-twice", "2"}}));
    // Lookup ignores case and returns the first of several matches: "1" here, not "2".
    EXPECT_EQ(fields.Get("x-TWICE"), "1");
    // A missing field reads as an empty string, so Get alone cannot tell it from a field sent with
    // an empty value.
    EXPECT_EQ(fields.Get("Missing"), "");
  });
}

}  // namespace
}  // namespace proxy
