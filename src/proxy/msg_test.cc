#include "proxy/msg.h"

#include <gtest/gtest.h>

#include "testing/util.h"

namespace proxy {
namespace {

using core::testing::ConnPair;
using core::testing::LoopbackPair;
using core::testing::RunTask;

// Builds a frame by hand, independently of WriteMsg, so that a wrong prefix there cannot hide
// behind the same mistake here. The low byte goes first: a body of 300 bytes (0x12C) gets the
// prefix 2C 01 00 00.
std::string frame(const std::string& body) {
  auto n = static_cast<std::uint32_t>(body.size());
  std::string out{static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                  static_cast<char>(n >> 24)};
  return out + body;
}

// Compares exact text, so member order, the absence of spaces, null against [] for address lists
// and the escaping of a quote inside a string are all pinned. Empty strings are still written as
// members.
TEST(MsgTest, PackWritesMembersInOrderWithNullAndEmptyLists) {
  struct Case {
    Message msg;
    std::string json;
  };
  const std::vector<Case> cases = {
      {Auth{"a", ""}, R"({"Type":"Auth","Payload":{"ControlId":"a","Token":""}})"},
      {HipResp{"busy", "", std::nullopt},
       R"({"Type":"HipResp","Payload":{"Error":"busy","Addr":"","Addrs":null}})"},
      {ReqHip{"t", "c", "1.2.3.4:5", std::vector<std::string>{}},
       R"({"Type":"ReqHip","Payload":{"TargetControlId":"t","ControlId":"c","Addr":"1.2.3.4:5","Addrs":[]}})"},
      {HipResp{"", "[::1]:7", std::vector<std::string>{"a:1", "b:2"}},
       R"({"Type":"HipResp","Payload":{"Error":"","Addr":"[::1]:7","Addrs":["a:1","b:2"]}})"},
      {StartProxyResp{true}, R"({"Type":"StartProxyResp","Payload":{"Success":true}})"},
      {ReqPush{"t", "x\"y"}, R"({"Type":"ReqPush","Payload":{"TargetControlId":"t","Payload":"x\"y"}})"},
      {StopResp{}, R"({"Type":"StopResp","Payload":{"Error":""}})"},
  };
  for (const auto& c : cases) {
    auto packed = Pack(c.msg);
    ASSERT_TRUE(packed);
    EXPECT_EQ(*packed, c.json);
  }
}

// Every type goes through WriteMsg and comes back from ReadMsg as itself, on a real connection;
// the first frame is checked byte for byte.
TEST(MsgTest, EveryTypeRoundTrips) {
  // Holds one message for each alternative of Message; a type added to the variant needs an entry
  // here, as nothing checks that the list is complete.
  const std::vector<Message> all = {
      Auth{"svc", "tok"}, AuthResp{"duplicate"}, ReqHip{"t", "c", "h:1", std::vector<std::string>{"x:2"}},
      HipResp{"e", "h:1", std::nullopt}, ReqHop{"c", "nfs"}, HopResp{"e"}, StartProxy{"p2p"},
      StartProxyResp{true}, ReqPush{"t", "p"}, PushResp{"e"}, ReqBackup{"a:1"}, BackupResp{"e"},
      ReqStop{"c"}, StopResp{"e"}};
  RunTask([&]() -> asio::awaitable<void> {
    ConnPair p = co_await LoopbackPair();
    const Message auth = Auth{"a", ""};
    EXPECT_TRUE(co_await WriteMsg(*p.client, auth, ioTimeout));
    const std::string want = frame(R"({"Type":"Auth","Payload":{"ControlId":"a","Token":""}})");
    std::string raw(want.size(), '\0');
    // Reads the raw bytes past ReadMsg, and exactly as many as expected. That leaves the
    // connection at a frame boundary, which the loop below depends on.
    EXPECT_TRUE(co_await core::ReadFull(*p.server, asio::buffer(raw)));
    EXPECT_EQ(raw, want);

    for (const auto& msg : all) {
      EXPECT_TRUE(co_await WriteMsg(*p.client, msg, ioTimeout));
      auto got = co_await ReadMsg(*p.server, ioTimeout);
      if (!got) {
        ADD_FAILURE() << TypeName(msg) << ": " << got.error().text();
        continue;
      }
      EXPECT_EQ(got->index(), msg.index());
      // The records have no equality operator, so their packed forms are compared. The index check
      // before it reports a wrong type separately from wrong contents.
      EXPECT_EQ(*Pack(*got), *Pack(msg));
    }
  });
}

// Covers input that differs from what Pack writes but must still decode. The last two rows read an
// AuthResp into another record: StartProxyResp shares no member name with it and stays at false,
// while HopResp shares Error and takes over "no".
TEST(MsgTest, ReadsLeniently) {
  struct Case {
    std::string name;
    std::string body;
    Message into;  // the record ReadMsgInto fills, when useInto
    bool useInto;
    std::string want;  // Pack of the result
  };
  const std::vector<Case> cases = {
      {"lower-case member names", R"({"type":"Auth","payload":{"controlid":"a","TOKEN":"t"}})",
       Auth{}, false, R"({"Type":"Auth","Payload":{"ControlId":"a","Token":"t"}})"},
      {"unknown and missing members", R"({"Type":"ReqHip","Payload":{"Extra":[1],"Addr":"h:1"}})",
       Auth{}, false,
       R"({"Type":"ReqHip","Payload":{"TargetControlId":"","ControlId":"","Addr":"h:1","Addrs":null}})"},
      {"null payload", R"({"Type":"HopResp","Payload":null})", Auth{}, false,
       R"({"Type":"HopResp","Payload":{"Error":""}})"},
      {"into another type", R"({"Type":"AuthResp","Payload":{"Error":"no"}})", StartProxyResp{},
       true, R"({"Type":"StartProxyResp","Payload":{"Success":false}})"},
      {"into shares names", R"({"Type":"AuthResp","Payload":{"Error":"no"}})", HopResp{}, true,
       R"({"Type":"HopResp","Payload":{"Error":"no"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunTask([&]() -> asio::awaitable<void> {
      ConnPair p = co_await LoopbackPair();
      const std::string bytes = frame(c.body);
      EXPECT_TRUE(co_await core::WriteAll(*p.client, asio::buffer(bytes)));
      // The starting value matters for ReadMsgInto, because the alternative held here selects the
      // type to decode into. ReadMsg takes its type from the frame, so there the value is simply
      // replaced.
      Message got = c.into;
      if (c.useInto) {
        auto r = co_await ReadMsgInto(*p.server, got, ioTimeout);
        EXPECT_TRUE(r) << (r ? "" : r.error().text());
      } else {
        auto r = co_await ReadMsg(*p.server, ioTimeout);
        if (!r) {
          ADD_FAILURE() << r.error().text();
          co_return;
        }
        got = *r;
      }
      EXPECT_EQ(*Pack(got), c.want);
    });
  }
}

TEST(MsgTest, BadFramesFail) {
  auto le = [](std::int32_t n) {
    auto u = static_cast<std::uint32_t>(n);
    return std::string{static_cast<char>(u), static_cast<char>(u >> 8),
                       static_cast<char>(u >> 16), static_cast<char>(u >> 24)};
  };
  struct Case {
    std::string name;
    std::string bytes;  // written, then the writer closes
    std::string text;   // the error's text
  };
  const std::vector<Case> cases = {
      {"negative length", le(-1) + "{}", "invalid message length -1"},
      {"largest length", le(0x7fffffff), "message too long: 2147483647 bytes"},
      {"just over the cap", le((1 << 20) + 1), "message too long: 1048577 bytes"},
      {"cut inside the length", le(10).substr(0, 2), "unexpected EOF"},
      {"cut after 2 body bytes", le(10) + "{\"", "unexpected EOF"},
      {"cut before the body", le(10), "unexpected EOF"},
      {"nothing at all", "", "EOF"},
      {"unknown type", frame(R"({"Type":"Hello","Payload":{}})"), "unsupported message type Hello"},
      {"no type", frame(R"({"Payload":{}})"), "unsupported message type "},
      {"empty body", frame(""), "invalid message: incomplete JSON"},
      {"not json", frame("Auth"), "invalid message: syntax error"},
      {"envelope an array", frame("[1]"), "json: cannot unmarshal array into Envelope of type object"},
      {"type a number", frame(R"({"Type":3,"Payload":{}})"),
       "json: cannot unmarshal number into field Type of type string"},
      {"payload a string", frame(R"({"Type":"Auth","Payload":"x"})"),
       "json: cannot unmarshal string into field Payload of type object"},
      {"text member a number", frame(R"({"Type":"Auth","Payload":{"ControlId":5}})"),
       "json: cannot unmarshal number into field ControlId of type string"},
      {"bool member a string", frame(R"({"Type":"StartProxyResp","Payload":{"Success":"yes"}})"),
       "json: cannot unmarshal string into field Success of type bool"},
      {"list of numbers", frame(R"({"Type":"HipResp","Payload":{"Addrs":[1]}})"),
       "json: cannot unmarshal number into field Addrs of type string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunTask([&]() -> asio::awaitable<void> {
      ConnPair p = co_await LoopbackPair();
      if (!c.bytes.empty()) {
        EXPECT_TRUE(co_await core::WriteAll(*p.client, asio::buffer(c.bytes)));
      }
      p.client->Close();
      auto r = co_await ReadMsg(*p.server, ioTimeout);
      if (r) {
        ADD_FAILURE() << "read succeeded";
        co_return;
      }
      EXPECT_EQ(r.error().text().substr(0, c.text.size()), c.text) << r.error().text();
    });
  }
}

// Nothing is written to the connection, so both reads can end through the deadline alone.
TEST(MsgTest, TimeoutSetsTheDeadline) {
  RunTask([&]() -> asio::awaitable<void> {
    ConnPair p = co_await LoopbackPair();
    auto r = co_await ReadMsg(*p.server, std::chrono::milliseconds(50));
    EXPECT_TRUE(!r && r.error().Is(core::ErrTimeout));
    // The deadline stays: a later read without a timeout of its own still times out.
    std::array<char, 1> one{};
    auto again = co_await core::ReadSome(*p.server, asio::buffer(one));
    EXPECT_TRUE(!again && again.error().Is(core::ErrTimeout));
  });
}

TEST(MsgTest, ErrorsOfTheTunnel) {
  core::Error refused = AuthError("token expired");
  EXPECT_EQ(refused.text(), "token expired");
  EXPECT_TRUE(IsAuthError(refused));
  // An error of the same kind and with the same text is still not a login refusal, so IsAuthError
  // has to rely on more than those two.
  EXPECT_FALSE(IsAuthError(core::Error(core::ErrorKind::kPermission, "token expired")));
  EXPECT_EQ(errInvalidStartProxyResp.text(), "invalid start proxy response");
}

}  // namespace
}  // namespace proxy
