/*
 * Exercises multiplexer sessions at two levels. In the first, a session faces a hand-driven TCP
 * peer that writes raw 12-byte headers and compares what comes back byte for byte, so a table of
 * short exchanges pins down frame order, flags, lengths and timeouts. In the second, a client and
 * a server session talk to each other over loopback and the checks look at stream behaviour: bulk
 * transfers, half close, deadlines, shutdown and HTTP. Both levels share small coroutine helpers
 * that open or accept a stream, throwing on failure, and read a connection to its end.
 */
#include "proxy/mux.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "core/task.h"
#include "http_server/server.h"
#include "proxy/frame.h"
#include "testing/util.h"

namespace proxy {
namespace {

using core::testing::ConnPair;
using core::testing::LoopbackPair;
using core::testing::RunTask;
using namespace std::chrono_literals;

constexpr std::uint8_t kData = 0, kWindow = 1, kPing = 2, kGoAway = 3;
// The window a stream starts with before any grant. A session configured for 4 * kWindowSize
// therefore announces the remaining 3 * kWindowSize, 786,432 bytes, in its SYN or ACK.
constexpr std::uint32_t kWindowSize = 262144;

// Keepalive is off because the scripted checks compare the very next frame; a ping sent by the
// timer would land between two expected frames and fail the case.
MuxConfig quiet() {
  MuxConfig c;
  c.EnableKeepAlive = false;
  return c;
}

// The 12 header bytes, written out as the wire carries them.
std::string bytes(std::uint8_t version, std::uint8_t type, std::uint16_t flags, std::uint32_t id,
                  std::uint32_t length) {
  // Each cast keeps the low eight bits of the shifted value, which gives big-endian order: a
  // length of 262144 (0x00040000) becomes 00 04 00 00. The braces pick the string's
  // initializer-list constructor, so zero bytes are kept and the size is always 12.
  return {static_cast<char>(version),      static_cast<char>(type),
          static_cast<char>(flags >> 8),   static_cast<char>(flags),
          static_cast<char>(id >> 24),     static_cast<char>(id >> 16),
          static_cast<char>(id >> 8),      static_cast<char>(id),
          static_cast<char>(length >> 24), static_cast<char>(length >> 16),
          static_cast<char>(length >> 8),  static_cast<char>(length)};
}

// Repeatable test bytes: the same seed gives the same sequence, so the receiving side can rebuild
// what it should have got. The seed's multiplier is odd, so different seeds start from different
// states, and data from a wrong stream shows up as a mismatch.
std::string pattern(std::size_t n, std::uint32_t seed) {
  std::string out(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x = x * 1103515245u + 12345u;
    // The top byte is taken because the low bits of such a generator modulo 2^32 repeat after very
    // short periods.
    c = static_cast<char>(x >> 24);
  }
  return out;
}

// A peer that speaks the frames by hand over a TCP connection, against a session on the other
// end. Arguments are kept trivial, so no temporary lives inside a co_await.
struct Scripted {
  // The raw end of the connection, read and written without any multiplexer. The session owns the
  // other end.
  core::ConnPtr peer;
  SessionPtr session;

  // The length is passed apart from the payload, because in window updates, pings and go-aways it
  // carries a value and no bytes follow. For a data frame the caller must make it equal the
  // payload's size, or the session would take the next header for payload, or the payload for a
  // header.
  asio::awaitable<void> send(std::uint8_t type, std::uint16_t flags, std::uint32_t id,
                             std::uint32_t length, std::string_view payload = {},
                             std::uint8_t version = 0) {
    std::string out = bytes(version, type, flags, id, length);
    out.append(payload);
    EXPECT_TRUE(co_await core::WriteAll(*peer, asio::buffer(out)));
  }

  // Reads the next frame and checks its header byte for byte; gives its payload.
  asio::awaitable<std::string> expect(std::uint8_t type, std::uint16_t flags, std::uint32_t id,
                                      std::uint32_t length) {
    std::string want = bytes(0, type, flags, id, length);
    std::string got(kHeaderSize, '\0');
    auto r = co_await core::ReadFull(*peer, asio::buffer(got));
    if (!r) {
      // Failures are recorded without stopping, since the fatal ASSERT macros expand to a plain
      // return, which a coroutine cannot contain. The caller gets an empty payload and goes on.
      ADD_FAILURE() << "no frame: " << r.error().text();
      co_return std::string();
    }
    EXPECT_EQ(got, want);
    std::string payload;
    // The payload is read only after a matching header, since otherwise the length on the wire is
    // not the one expected. After a mismatch, an unread payload stays in the connection and the
    // following checks may fail as well; the first failure is the one to look at.
    if (type == kData && got == want) {
      payload.resize(length);
      EXPECT_TRUE(co_await core::ReadFull(*peer, asio::buffer(payload)));
    }
    co_return payload;
  }

  // The peer's next read ends: the session closed the connection.
  asio::awaitable<void> expectEnd() {
    // Asks for a single byte, so a frame still in flight fails the check. Any read error passes,
    // not just end of stream; cases that care about the cause look at the session's Err() as well.
    std::array<char, 1> one{};
    auto r = co_await core::ReadSome(*peer, asio::buffer(one));
    EXPECT_FALSE(r) << "a frame arrived instead";
  }
};

asio::awaitable<Scripted> scripted(Role role, MuxConfig config = quiet()) {
  ConnPair p = co_await LoopbackPair();
  // The session gets the accepting end of the TCP connection in either role. The role decides
  // stream numbering, not who dialled.
  auto session = NewSession(std::move(p.server), role, config);
  co_return Scripted{std::move(p.client), std::move(session)};
}

asio::awaitable<std::string> readAll(core::Conn& conn) {
  std::string out;
  std::array<char, 16384> buf;
  for (;;) {
    auto n = co_await core::ReadSome(conn, asio::buffer(buf));
    // Any error ends the loop, not just end of stream, so a broken stream yields the bytes that
    // came before the break. Callers notice by comparing the content.
    if (!n) break;
    out.append(buf.data(), *n);
  }
  co_return out;
}

asio::awaitable<StreamPtr> open(Session& s) {
  auto st = co_await s.OpenStream();
  // Without a stream the caller cannot go on, so the failure leaves as an exception through the
  // awaiting coroutines instead of as a null pointer.
  if (!st) throw std::runtime_error("open: " + st.error().text());
  co_return std::move(*st);
}

asio::awaitable<StreamPtr> accept(Session& s) {
  auto st = co_await s.AcceptStream();
  if (!st) throw std::runtime_error("accept: " + st.error().text());
  co_return std::move(*st);
}

// Suspends the coroutine without blocking its thread, so session tasks on the same executor keep
// running during the wait.
asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex, d);
  co_await t.async_wait(asio::use_awaitable);
}

// One row of the table below. A null configure leaves the settings as the loop prepared them;
// script receives the connected peer and session, which outlive it.
struct Exchange {
  std::string name;
  Role role;
  std::function<void(MuxConfig&)> configure;
  std::function<asio::awaitable<void>(Scripted&)> script;
};

// Each case drives a session through a scripted exchange and checks the exact frames it sends.
TEST(MuxTest, FrameExchanges) {
  const std::vector<Exchange> cases = {
      {"open, write, read to the end, close", Role::kClient, nullptr,
       [](Scripted& t) -> asio::awaitable<void> {
         StreamPtr st = co_await open(*t.session);
         EXPECT_EQ(st->StreamID(), 1u);
         // The length is 0 because the loop at the end of this test sets the window to the initial
         // size, which leaves nothing to grant.
         co_await t.expect(kWindow, kFlagSYN, 1, 0);
         EXPECT_TRUE(co_await core::WriteAll(*st, asio::buffer("hello", 5)));
         EXPECT_EQ(co_await t.expect(kData, 0, 1, 5), "hello");
         co_await t.send(kWindow, kFlagACK, 1, 0);
         // Bytes and FIN share one frame: the reader must get "abc" first and the end of stream
         // after it.
         co_await t.send(kData, kFlagFIN, 1, 3, "abc");
         EXPECT_EQ(co_await readAll(*st), "abc");
         st->Close();
         co_await t.expect(kWindow, kFlagFIN, 1, 0);
         // The peer's FIN came earlier, so the local FIN completes the close and the stream is
         // dropped at once. Its id is not reused: the next stream is 3.
         EXPECT_EQ(t.session->NumStreams(), 0u);
         StreamPtr second = co_await open(*t.session);
         EXPECT_EQ(second->StreamID(), 3u);
       }},
      {"accept acknowledges; the server numbers its streams evenly", Role::kServer, nullptr,
       [](Scripted& t) -> asio::awaitable<void> {
         co_await t.send(kWindow, kFlagSYN, 1, 0);
         // The peer may send before its stream is accepted; the bytes wait in the receive window
         // until a reader takes them.
         co_await t.send(kData, 0, 1, 5, "hello");
         StreamPtr st = co_await accept(*t.session);
         co_await t.expect(kWindow, kFlagACK, 1, 0);
         std::string got(5, '\0');
         EXPECT_TRUE(co_await core::ReadFull(*st, asio::buffer(got)));
         EXPECT_EQ(got, "hello");
         EXPECT_TRUE(co_await core::WriteAll(*st, asio::buffer("bye", 3)));
         EXPECT_EQ(co_await t.expect(kData, 0, 1, 3), "bye");
         StreamPtr mine = co_await open(*t.session);
         co_await t.expect(kWindow, kFlagSYN, 2, 0);
       }},
      {"pings are answered at once and Ping measures", Role::kServer, nullptr,
       [](Scripted& t) -> asio::awaitable<void> {
         co_await t.send(kPing, kFlagSYN, 0, 42);
         co_await t.expect(kPing, kFlagACK, 0, 42);
         using namespace asio::experimental::awaitable_operators;
         // Ping() ends only with the reply that the second operand sends, so the two have to run
         // concurrently. The lambda returns an int because a void operand would add no element to
         // the combined result, and the binding needs two.
         auto [rtt, ignored] = co_await (t.session->Ping() && [&]() -> asio::awaitable<int> {
           co_await t.expect(kPing, kFlagSYN, 0, 0);
           co_await t.send(kPing, kFlagACK, 0, 0);
           co_return 0;
         }());
         EXPECT_TRUE(rtt);
       }},
      {"after our go-away every SYN is reset", Role::kServer, nullptr,
       [](Scripted& t) -> asio::awaitable<void> {
         EXPECT_TRUE(co_await t.session->GoAway());
         co_await t.expect(kGoAway, 0, 0, 0);
         co_await t.send(kWindow, kFlagSYN, 1, 0);
         co_await t.expect(kWindow, kFlagRST, 1, 0);
       }},
      {"the peer's go-away refuses new streams", Role::kClient, nullptr,
       [](Scripted& t) -> asio::awaitable<void> {
         co_await t.send(kGoAway, 0, 0, 0);
         // The ping is a barrier. Frames are handled in order, so its answer proves that the
         // go-away was processed before OpenStream() is called; without it the open could win the
         // race and succeed.
         co_await t.send(kPing, kFlagSYN, 0, 1);
         co_await t.expect(kPing, kFlagACK, 0, 1);
         auto st = co_await t.session->OpenStream();
         EXPECT_TRUE(!st && st.error().Is(ErrRemoteGoAway));
       }},
      {"a duplicate SYN is a protocol error", Role::kServer, nullptr,
       [](Scripted& t) -> asio::awaitable<void> {
         co_await t.send(kWindow, kFlagSYN, 1, 0);
         co_await t.send(kWindow, kFlagSYN, 1, 0);
         // Reason 1 is a protocol error. Unlike a refused SYN, which costs one stream its RST,
         // this ends the whole session.
         co_await t.expect(kGoAway, 0, 0, 1);
         co_await t.expectEnd();
         EXPECT_TRUE(t.session->IsClosed());
       }},
      {"a SYN with the wrong parity is a protocol error", Role::kServer, nullptr,
       [](Scripted& t) -> asio::awaitable<void> {
         // Even ids belong to the server, which is the session here, so its peer must not open
         // stream 2.
         co_await t.send(kWindow, kFlagSYN, 2, 0);
         co_await t.expect(kGoAway, 0, 0, 1);
         co_await t.expectEnd();
       }},
      {"version 1 ends the session", Role::kServer, nullptr,
       [](Scripted& t) -> asio::awaitable<void> {
         co_await t.send(kPing, kFlagSYN, 0, 1, {}, 1);
         // No go-away precedes the end in this case; one would arrive as readable bytes and fail
         // this check.
         co_await t.expectEnd();
         // Err() is empty while the session is open, so its end is awaited before the optional is
         // dereferenced.
         co_await t.session->Done();
         EXPECT_EQ(t.session->Err()->text(), "invalid protocol version 1");
       }},
      {"type 4 ends the session", Role::kServer, nullptr,
       [](Scripted& t) -> asio::awaitable<void> {
         co_await t.send(4, 0, 0, 0);
         co_await t.expectEnd();
         EXPECT_EQ(t.session->Err()->text(), "invalid msg type 4");
       }},
      {"a SYN beyond the backlog is reset", Role::kServer,
       [](MuxConfig& c) { c.AcceptBacklog = 2; },
       [](Scripted& t) -> asio::awaitable<void> {
         co_await t.send(kWindow, kFlagSYN, 1, 0);
         co_await t.send(kWindow, kFlagSYN, 3, 0);
         // Streams 1 and 3 fill the backlog of two, so 5 is refused. Accepting stream 1 then frees
         // a place for 7, and the next accept returns 3, the oldest one waiting.
         co_await t.send(kWindow, kFlagSYN, 5, 0);
         co_await t.expect(kWindow, kFlagRST, 5, 0);
         StreamPtr st = co_await accept(*t.session);
         co_await t.expect(kWindow, kFlagACK, 1, 0);
         co_await t.send(kWindow, kFlagSYN, 7, 0);
         StreamPtr next = co_await accept(*t.session);
         co_await t.expect(kWindow, kFlagACK, 3, 0);
       }},
      {"a SYN beyond the served-stream cap is reset", Role::kServer,
       [](MuxConfig& c) { c.MaxPeerStreams = 1; },
       [](Scripted& t) -> asio::awaitable<void> {
         co_await t.send(kWindow, kFlagSYN, 1, 0);
         StreamPtr st = co_await accept(*t.session);
         co_await t.expect(kWindow, kFlagACK, 1, 0);
         // An accepted stream still counts against this cap, unlike the backlog, which an accept
         // relieves.
         co_await t.send(kWindow, kFlagSYN, 3, 0);
         co_await t.expect(kWindow, kFlagRST, 3, 0);
         // Once the first has closed both ways, a new one is served.
         st->Close();
         co_await t.expect(kWindow, kFlagFIN, 1, 0);
         // Both FINs are needed to free the place. The SYN for stream 5 follows on the same
         // connection, so it is handled after the FIN and finds the place free.
         co_await t.send(kWindow, kFlagFIN, 1, 0);
         co_await t.send(kWindow, kFlagSYN, 5, 0);
         StreamPtr next = co_await accept(*t.session);
         co_await t.expect(kWindow, kFlagACK, 5, 0);
       }},
      {"credit returns after half the window; more than the window is a protocol error",
       Role::kServer, nullptr,
       [](Scripted& t) -> asio::awaitable<void> {
         const std::string chunk = pattern(65536, 1);
         co_await t.send(kWindow, kFlagSYN, 1, 0);
         // Four chunks of 65,536 bytes fill the initial window of 262,144 exactly, which is still
         // allowed.
         for (int i = 0; i < 4; ++i) co_await t.send(kData, 0, 1, 65536, chunk);
         StreamPtr st = co_await accept(*t.session);
         co_await t.expect(kWindow, kFlagACK, 1, 0);
         std::string got(kWindowSize / 2, '\0');
         EXPECT_TRUE(co_await core::ReadFull(*st, asio::buffer(got)));
         EXPECT_EQ(got, chunk + chunk);
         co_await t.expect(kWindow, 0, 1, kWindowSize / 2);
         // After the update the peer may send 131,072 bytes: the window of 262,144 less the
         // 131,072 still unread. This chunk is 131,073 bytes, one too many.
         const std::string over = pattern(kWindowSize / 2 + 1, 2);
         co_await t.send(kData, 0, 1, static_cast<std::uint32_t>(over.size()), over);
         co_await t.expect(kGoAway, 0, 0, 1);
         co_await t.expectEnd();
       }},
      {"a larger receive window is granted with the ACK and the SYN, and bounds the peer",
       Role::kServer, [](MuxConfig& c) { c.MaxStreamWindowSize = 4 * kWindowSize; },
       [](Scripted& t) -> asio::awaitable<void> {
         co_await t.send(kWindow, kFlagSYN, 1, 0);
         StreamPtr in = co_await accept(*t.session);
         co_await t.expect(kWindow, kFlagACK, 1, 3 * kWindowSize);
         StreamPtr out = co_await open(*t.session);
         co_await t.expect(kWindow, kFlagSYN, 2, 3 * kWindowSize);
         // The whole granted window is taken before anything is read; a byte more is not.
         const std::string chunk = pattern(kWindowSize, 4);
         for (int i = 0; i < 4; ++i) co_await t.send(kData, 0, 1, kWindowSize, chunk);
         // The answer shows that all four windows of data, 1,048,576 bytes, were taken with no
         // reader and no protocol error, so the go-away further down can only come from the extra
         // byte.
         co_await t.send(kPing, kFlagSYN, 0, 5);
         co_await t.expect(kPing, kFlagACK, 0, 5);
         co_await t.send(kData, 0, 1, 1, "x");
         co_await t.expect(kGoAway, 0, 0, 1);
         co_await t.expectEnd();
       }},
      {"only MaxWideStreams streams at once get the larger window; the others return credit at "
       "half the initial one",
       Role::kServer,
       [](MuxConfig& c) {
         c.MaxStreamWindowSize = 4 * kWindowSize;
         c.MaxWideStreams = 1;
       },
       [](Scripted& t) -> asio::awaitable<void> {
         co_await t.send(kWindow, kFlagSYN, 1, 0);
         StreamPtr wide = co_await accept(*t.session);
         co_await t.expect(kWindow, kFlagACK, 1, 3 * kWindowSize);
         co_await t.send(kWindow, kFlagSYN, 3, 0);
         StreamPtr narrow = co_await accept(*t.session);
         co_await t.expect(kWindow, kFlagACK, 3, 0);
         const std::string half = pattern(kWindowSize / 2, 6);
         // Half of the initial window is 131,072 bytes. Had this stream been given the larger
         // window, half of it would be 524,288 and no credit would be due yet.
         co_await t.send(kData, 0, 3, kWindowSize / 2, half);
         std::string got(half.size(), '\0');
         EXPECT_TRUE(co_await core::ReadFull(*narrow, asio::buffer(got)));
         EXPECT_EQ(got, half);
         co_await t.expect(kWindow, 0, 3, kWindowSize / 2);
         // Once the wide stream has closed both ways, the next stream is granted the larger window.
         wide->Close();
         co_await t.expect(kWindow, kFlagFIN, 1, 0);
         co_await t.send(kWindow, kFlagFIN, 1, 0);
         co_await t.send(kWindow, kFlagSYN, 5, 0);
         StreamPtr next = co_await accept(*t.session);
         co_await t.expect(kWindow, kFlagACK, 5, 3 * kWindowSize);
       }},
      {"writes stop at the peer's window and go on with its updates", Role::kClient, nullptr,
       [](Scripted& t) -> asio::awaitable<void> {
         StreamPtr st = co_await open(*t.session);
         co_await t.expect(kWindow, kFlagSYN, 1, 0);
         co_await t.send(kWindow, kFlagACK, 1, 0);
         // More than one window: the first frame carries 262,144 bytes and the remaining 37,856
         // must wait. The later update of 100,000 exceeds what is left, so the last frame is
         // bounded by the data.
         const std::string data = pattern(300000, 3);
         bool written = false;
         auto ex = co_await asio::this_coro::executor;
         // The write cannot finish until the script opens the window, so it runs as a task of its
         // own. The lambda takes parameters instead of captures because the closure is a temporary
         // that is gone before the coroutine ends; the referenced locals must outlive the task.
         core::Spawn(ex, "writer",
                     [](Stream& s, const std::string& d, bool& done) -> asio::awaitable<void> {
                       EXPECT_TRUE(co_await core::WriteAll(s, asio::buffer(d)));
                       done = true;
                     }(*st, data, written));
         std::string got = co_await t.expect(kData, 0, 1, kWindowSize);
         // Nothing more comes before the window opens: the next frame is the ping's answer.
         co_await t.send(kPing, kFlagSYN, 0, 7);
         co_await t.expect(kPing, kFlagACK, 0, 7);
         EXPECT_FALSE(written);
         co_await t.send(kWindow, 0, 1, 100000);
         got += co_await t.expect(kData, 0, 1, 300000 - kWindowSize);
         EXPECT_TRUE(got == data);
         // The last bytes can reach the peer before the writer resumes to set the flag, so it gets
         // up to 100 short waits.
         for (int i = 0; i < 100 && !written; ++i) co_await sleepFor(1ms);
         EXPECT_TRUE(written);
       }},
      {"data for an unknown stream is discarded", Role::kServer, nullptr,
       [](Scripted& t) -> asio::awaitable<void> {
         // The ten payload bytes must be consumed even though no stream wants them, or the next
         // header would be read from their middle. The ping's answer shows that the framing stayed
         // in step and that no RST or go-away was sent.
         co_await t.send(kData, 0, 9, 10, "0123456789");
         co_await t.send(kData, kFlagFIN, 11, 0);
         co_await t.send(kPing, kFlagSYN, 0, 3);
         co_await t.expect(kPing, kFlagACK, 0, 3);
         EXPECT_FALSE(t.session->IsClosed());
       }},
      {"a reset fails the stream's reads and writes", Role::kClient, nullptr,
       [](Scripted& t) -> asio::awaitable<void> {
         StreamPtr st = co_await open(*t.session);
         co_await t.expect(kWindow, kFlagSYN, 1, 0);
         co_await t.send(kWindow, kFlagACK | kFlagRST, 1, 0);
         std::array<char, 4> buf{};
         auto r = co_await core::ReadSome(*st, asio::buffer(buf));
         EXPECT_FALSE(r);
         auto w = co_await core::WriteAll(*st, asio::buffer("x", 1));
         EXPECT_FALSE(w);
         // A reset from the peer removes the stream without a local Close().
         EXPECT_EQ(t.session->NumStreams(), 0u);
       }},
      {"Reset sends RST", Role::kClient, nullptr,
       [](Scripted& t) -> asio::awaitable<void> {
         StreamPtr st = co_await open(*t.session);
         co_await t.expect(kWindow, kFlagSYN, 1, 0);
         st->Reset();
         co_await t.expect(kWindow, kFlagRST, 1, 0);
       }},
      {"an open that is never acknowledged ends the session", Role::kClient,
       [](MuxConfig& c) { c.StreamOpenTimeout = 100ms; },
       [](Scripted& t) -> asio::awaitable<void> {
         StreamPtr st = co_await open(*t.session);
         co_await t.expect(kWindow, kFlagSYN, 1, 0);
         // The peer stays silent on purpose. The missing ACK ends the whole session, not just the
         // stream.
         co_await t.expectEnd();
         EXPECT_EQ(t.session->Err()->text(), "stream open timeout");
       }},
      {"a closed stream the peer never closes is reset", Role::kClient,
       [](MuxConfig& c) { c.StreamCloseTimeout = 100ms; },
       [](Scripted& t) -> asio::awaitable<void> {
         StreamPtr st = co_await open(*t.session);
         co_await t.expect(kWindow, kFlagSYN, 1, 0);
         co_await t.send(kWindow, kFlagACK, 1, 0);
         st->Close();
         co_await t.expect(kWindow, kFlagFIN, 1, 0);
         // The peer got the FIN but never sends its own, so the close timeout of 100 ms turns the
         // half-closed stream into a reset and frees it.
         co_await t.expect(kWindow, kFlagRST, 1, 0);
         EXPECT_EQ(t.session->NumStreams(), 0u);
       }},
      {"keepalive pings; one unanswered ends the session", Role::kClient,
       [](MuxConfig& c) {
         c.EnableKeepAlive = true;
         c.KeepAliveInterval = 50ms;
         // The reply wait is longer than the ping interval. The case expects the connection to end
         // right after ping 1, so no further ping may leave while that one is unanswered.
         c.ConnectionWriteTimeout = 100ms;
       },
       [](Scripted& t) -> asio::awaitable<void> {
         co_await t.expect(kPing, kFlagSYN, 0, 0);
         co_await t.send(kPing, kFlagACK, 0, 0);
         co_await t.expect(kPing, kFlagSYN, 0, 1);
         co_await t.expectEnd();
         EXPECT_EQ(t.session->Err()->text(), "keepalive failed");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunTask([&]() -> asio::awaitable<void> {
      // The frames below are those of the initial window alone, unless a case grants more.
      MuxConfig config = quiet();
      // With the default of 2 MiB, each SYN and ACK would carry a grant of 1,835,008 and the zero
      // lengths in the table would not match. The case's own settings are applied afterwards so
      // that they win.
      config.MaxStreamWindowSize = kWindowSize;
      if (c.configure) c.configure(config);
      Scripted t = co_await scripted(c.role, config);
      co_await c.script(t);
      t.session->Close();
    }, 10s);
  }
}

// A client and a server session on loopback.
struct Pair {
  SessionPtr client;
  SessionPtr server;
};

asio::awaitable<Pair> sessionPair(MuxConfig config = quiet()) {
  ConnPair p = co_await LoopbackPair();
  co_return Pair{NewSession(std::move(p.client), Role::kClient, config),
                 NewSession(std::move(p.server), Role::kServer, config)};
}

// Writes `out` and reads everything the other side sends until it closes, at the same time.
asio::awaitable<std::string> exchange(Stream& s, const std::string& out) {
  using namespace asio::experimental::awaitable_operators;
  // The FIN follows the data even when the write failed, because the other side reads until end of
  // stream and would otherwise keep waiting.
  auto writeThenFin = [](Stream& st, const std::string& data) -> asio::awaitable<bool> {
    bool ok = static_cast<bool>(co_await core::WriteAll(st, asio::buffer(data)));
    st.CloseWrite();
    co_return ok;
  };
  // Reading has to overlap writing. If both sides wrote 4 MiB before reading, each would stop at
  // the other's 2 MiB window and neither would finish.
  auto [ok, in] = co_await (writeThenFin(s, out) && readAll(s));
  EXPECT_TRUE(ok);
  co_return in;
}

// Runs the coroutine fn makes on an io_context served by `threads` threads; false when it has not
// finished within `limit`.
template <typename Fn>
bool runOnThreads(int threads, Fn fn, std::chrono::seconds limit) {
  asio::io_context ctx;
  // Spawned before the threads start, so the context already has work and run() does not return at
  // once. The function object is moved in and lives as long as its coroutine, which keeps its
  // captures valid.
  auto done = asio::co_spawn(ctx, std::move(fn), asio::use_future);
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back([&] { ctx.run(); });
  bool finished = done.wait_for(limit) == std::future_status::ready;
  // Stopping makes run() return in each thread even if the coroutine is stuck; without it the
  // joins would hang after a timeout.
  ctx.stop();
  for (auto& t : pool) t.join();
  // Rethrows an exception that left the coroutine. After a timeout it must not be called, since
  // nothing runs the context any more and the future would block forever.
  if (finished) done.get();
  return finished;
}

// Streams carry far more than their window, in both directions at once, side by side; with two
// threads the two directions of a stream and the sessions' tasks run in parallel.
TEST(MuxTest, LargeTransfersBothWaysOnParallelStreams) {
  constexpr int kStreams = 4;
  // Twice the default window of 2 MiB, so no direction can complete without credit being returned
  // along the way.
  constexpr std::size_t kBytes = 4 << 20;
  for (int threads : {1, 2}) {
    SCOPED_TRACE(std::to_string(threads) + " thread(s)");
    bool finished = runOnThreads(threads, [&]() -> asio::awaitable<void> {
      Pair p = co_await sessionPair();
      auto ex = co_await asio::this_coro::executor;
      // Counted atomically because, with two threads, several stream tasks may finish at the same
      // moment.
      std::atomic<int> serverDone = 0;
      core::Spawn(ex, "server", [](Session& s, std::atomic<int>& done) -> asio::awaitable<void> {
        for (int i = 0; i < kStreams; ++i) {
          StreamPtr st = co_await accept(s);
          auto ex = co_await asio::this_coro::executor;
          core::Spawn(ex, "serve",
                      [](StreamPtr st, std::atomic<int>& done) -> asio::awaitable<void> {
                        // The seed depends on stream and direction: stream 3 carries pattern 3
                        // towards the server and pattern 1003 back. Bytes that end up on the wrong
                        // stream or are echoed back fail the comparison.
                        const std::string out = pattern(kBytes, st->StreamID() + 1000);
                        std::string in = co_await exchange(*st, out);
                        EXPECT_TRUE(in == pattern(kBytes, st->StreamID()));
                        ++done;
                      }(std::move(st), done));
        }
      }(*p.server, serverDone));
      std::atomic<int> clientDone = 0;
      for (int i = 0; i < kStreams; ++i) {
        StreamPtr st = co_await open(*p.client);
        core::Spawn(ex, "client", [](StreamPtr st, std::atomic<int>& done) -> asio::awaitable<void> {
          const std::string out = pattern(kBytes, st->StreamID());
          std::string in = co_await exchange(*st, out);
          EXPECT_TRUE(in == pattern(kBytes, st->StreamID() + 1000));
          ++done;
        }(std::move(st), clientDone));
      }
      // Waits at least 30 seconds in the worst case, below the 60-second limit of the whole run,
      // so a stuck stream is normally reported through the counters. The wait also keeps the
      // sessions and counters alive for the tasks that refer to them.
      for (int i = 0; i < 3000 && (clientDone < kStreams || serverDone < kStreams); ++i) {
        co_await sleepFor(10ms);
      }
      EXPECT_EQ(clientDone, kStreams);
      EXPECT_EQ(serverDone, kStreams);
      p.client->Close();
      p.server->Close();
    }, 60s);
    EXPECT_TRUE(finished);
  }
}

// A request, a half close, then the answer on the same stream; deadlines on a stream.
TEST(MuxTest, HalfCloseAndDeadlines) {
  RunTask([&]() -> asio::awaitable<void> {
    Pair p = co_await sessionPair();
    StreamPtr c = co_await open(*p.client);
    EXPECT_TRUE(co_await core::WriteAll(*c, asio::buffer("question", 8)));
    c->CloseWrite();
    auto w = co_await core::WriteAll(*c, asio::buffer("late", 4));
    EXPECT_FALSE(w);
    // Accepted only after the client has written and half-closed; the stream still delivers the
    // question and then its end.
    StreamPtr s = co_await accept(*p.server);
    EXPECT_EQ(co_await readAll(*s), "question");
    EXPECT_TRUE(co_await core::WriteAll(*s, asio::buffer("answer", 6)));
    // Close() does not drop the answer just written: the FIN travels behind it, and the client's
    // half-closed stream can still read both.
    s->Close();
    EXPECT_EQ(co_await readAll(*c), "answer");
    c->Close();

    StreamPtr idle = co_await open(*p.client);
    // The server never accepts or writes to this stream, so the deadline is what ends the read.
    idle->SetReadDeadline(std::chrono::steady_clock::now() + 50ms);
    std::array<char, 4> buf{};
    auto r = co_await core::ReadSome(*idle, asio::buffer(buf));
    EXPECT_TRUE(!r && r.error().Is(core::ErrTimeout));
    // Closing the session fails what is pending and what comes later.
    p.server->Close();
    // The client learns of the closed connection asynchronously, so its end is awaited before the
    // later calls are checked.
    co_await p.client->Done();
    auto again = co_await p.client->OpenStream();
    EXPECT_TRUE(!again && again.error().Is(ErrSessionShutdown));
    auto more = co_await p.client->AcceptStream();
    EXPECT_TRUE(!more && more.error().Is(ErrSessionShutdown));
  });
}

// The HTTP server serves a stream like any connection.
TEST(MuxTest, ServesHttpOverAStream) {
  // Declared outside the task so that it outlives the spawned coroutine, which holds a reference
  // to it.
  http_server::Server server([](http_server::Request&, http_server::Response& res)
                                 -> asio::awaitable<void> {
    res.SetStatus(200);
    res.SetBody("over the tunnel");
    co_return;
  });
  RunTask([&]() -> asio::awaitable<void> {
    Pair p = co_await sessionPair();
    auto ex = co_await asio::this_coro::executor;
    core::Spawn(ex, "serve",
                [](Session& s, http_server::Server& srv) -> asio::awaitable<void> {
                  StreamPtr st = co_await accept(s);
                  co_await srv.ServeConn(std::move(st));
                }(*p.server, server));
    StreamPtr c = co_await open(*p.client);
    // "Connection: close" makes the server end the stream after its response. With a persistent
    // connection, readAll() would wait for more.
    const std::string request = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    EXPECT_TRUE(co_await core::WriteAll(*c, asio::buffer(request)));
    std::string response = co_await readAll(*c);
    EXPECT_EQ(response.substr(0, 15), "HTTP/1.1 200 OK");
    // The body must follow the blank line after the headers directly, so this also checks that no
    // chunk size stands between them.
    EXPECT_NE(response.find("\r\n\r\nover the tunnel"), std::string::npos) << response;
    p.client->Close();
    p.server->Close();
  });
}

}  // namespace
}  // namespace proxy
