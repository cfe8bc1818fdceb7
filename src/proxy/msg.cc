#include "proxy/msg.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/json_record.h"

namespace proxy {

namespace json = boost::json;

namespace {

// The order must be that of the alternatives in Message: TypeName looks up by variant index, and
// unpack turns a position found here back into one. A name left out at the end still compiles, as
// an empty entry.
constexpr std::array<std::string_view, std::variant_size_v<Message>> kTypeNames = {
    "Auth",           "AuthResp", "ReqHip",    "HipResp",    "ReqHop",  "HopResp",  "StartProxy",
    "StartProxyResp", "ReqPush",  "PushResp",  "ReqBackup",  "BackupResp", "ReqStop", "StopResp"};

template <typename T, typename V>
struct isAlternative;
template <typename T, typename... A>
struct isAlternative<T, std::variant<A...>> : std::bool_constant<(std::is_same_v<T, A> || ...)> {};
template <typename T>
concept CatalogueRecord = isAlternative<T, Message>::value;

// The frame's outer object.
struct Envelope {
  std::string Type;
  json::value Payload;
};

template <typename R, typename F>
  requires std::is_same_v<std::remove_const_t<R>, Envelope>
void visitFields(R& e, F&& f) {
  f("Type", e.Type);
  f("Payload", e.Payload);
}

}  // namespace

// The members of every catalogue record, in wire order.
template <typename M, typename F>
  requires CatalogueRecord<std::remove_const_t<M>>
void visitFields(M& m, F&& f) {
  using T = std::remove_const_t<M>;
  if constexpr (std::is_same_v<T, Auth>) {
    f("ControlId", m.ControlId);
    f("Token", m.Token);
  } else if constexpr (std::is_same_v<T, ReqHip>) {
    f("TargetControlId", m.TargetControlId);
    f("ControlId", m.ControlId);
    f("Addr", m.Addr);
    f("Addrs", m.Addrs);
  } else if constexpr (std::is_same_v<T, HipResp>) {
    f("Error", m.Error);
    f("Addr", m.Addr);
    f("Addrs", m.Addrs);
  } else if constexpr (std::is_same_v<T, ReqHop>) {
    f("ControlId", m.ControlId);
    f("TargetAddr", m.TargetAddr);
  } else if constexpr (std::is_same_v<T, StartProxy>) {
    f("TargetAddr", m.TargetAddr);
  } else if constexpr (std::is_same_v<T, StartProxyResp>) {
    f("Success", m.Success);
  } else if constexpr (std::is_same_v<T, ReqPush>) {
    f("TargetControlId", m.TargetControlId);
    f("Payload", m.Payload);
  } else if constexpr (std::is_same_v<T, ReqBackup>) {
    f("Addr", m.Addr);
  } else if constexpr (std::is_same_v<T, ReqStop>) {
    f("ControlId", m.ControlId);
  } else {  // AuthResp, HopResp, PushResp, BackupResp, StopResp
    f("Error", m.Error);
  }
}

namespace {

// An empty record of the type with the given index.
template <std::size_t... I>
Message makeMessage(std::size_t index, std::index_sequence<I...>) {
  Message m;
  ((I == index ? void(m.emplace<I>()) : void()), ...);
  return m;
}

// A buffer for the body announced by a length prefix, refused when negative or above the cap.
core::Result<std::string> newBody(const std::array<unsigned char, 4>& prefix) {
  // Lowest byte first: 2A 01 00 00 in hex gives 42 + 256 = 298. The casts come before the shifts
  // because an unsigned char would be promoted to int, where a high top byte shifted by 24 does
  // not fit.
  std::uint32_t raw = static_cast<std::uint32_t>(prefix[0]) |
                      static_cast<std::uint32_t>(prefix[1]) << 8 |
                      static_cast<std::uint32_t>(prefix[2]) << 16 |
                      static_cast<std::uint32_t>(prefix[3]) << 24;
  // Read as signed, so a prefix with the top bit set is negative: FF FF FF FF gives -1. Both
  // limits are checked before the string is allocated, so the sender's number alone cannot demand
  // a huge buffer. Zero passes here, though an empty body is not valid JSON.
  auto length = static_cast<std::int32_t>(raw);
  if (length < 0) {
    return core::Fail(core::ErrorKind::kInvalid,
                      "invalid message length " + std::to_string(length));
  }
  if (length > kMaxFrameLength) {
    return core::Fail(core::ErrorKind::kInvalid,
                      "message too long: " + std::to_string(length) + " bytes");
  }
  return std::string(static_cast<std::size_t>(length), '\0');
}

// Reads one frame body: the 4-byte length, then exactly that many bytes.
asio::awaitable<core::Result<std::string>> readMsgShared(core::Conn& conn) {
  std::array<unsigned char, 4> prefix{};
  // The error is passed on unchanged, so a stream that ends between two frames is not reported as
  // a cut one.
  if (auto r = co_await core::ReadFull(conn, asio::buffer(prefix)); !r) {
    co_return std::unexpected(r.error());
  }
  auto body = newBody(prefix);
  if (!body) co_return body;
  if (auto r = co_await core::ReadFull(conn, asio::buffer(*body)); !r) {
    // The body was announced, so an end of stream before its first byte is still a cut frame.
    co_return std::unexpected(r.error().Is(core::ErrEOF) ? core::ErrUnexpectedEOF : r.error());
  }
  co_return body;
}

// Sets one absolute deadline that covers prefix and body together. A zero or negative timeout
// leaves whatever deadline the connection already has; it does not clear it.
void setReadDeadline(core::Conn& conn, std::chrono::steady_clock::duration timeout) {
  if (timeout > std::chrono::steady_clock::duration::zero()) {
    conn.SetReadDeadline(std::chrono::steady_clock::now() + timeout);
  }
}

}  // namespace

std::string_view TypeName(const Message& msg) { return kTypeNames[msg.index()]; }

core::Error AuthError(std::string text) {
  // Only the address matters. Being static, it is the same for every call, which gives errors with
  // different texts one common identity.
  static const char kAuthErrorId = 0;
  return core::Error::Shared(core::ErrorKind::kPermission, std::move(text), &kAuthErrorId);
}

// Builds an AuthError just to compare with; the two share the id pointer, whatever text `err`
// carries.
bool IsAuthError(const core::Error& err) { return err.Is(AuthError("")); }

namespace {
const char kInvalidStartProxyRespId = 0;
}  // namespace

const core::Error errInvalidStartProxyResp = core::Error::Shared(
    core::ErrorKind::kInvalid, "invalid start proxy response", &kInvalidStartProxyRespId);

core::Result<std::string> Pack(const Message& msg) {
  json::object envelope;
  envelope.emplace("Type", TypeName(msg));
  envelope.emplace("Payload", std::visit([](const auto& record) { return core::RecordToJson(record); }, msg));
  return json::serialize(envelope);
}

core::Result<Message> unpack(std::string_view body, const Message* into) {
  json::error_code ec;
  json::value value = json::parse(body, ec);
  if (ec) return core::Fail(core::ErrorKind::kInvalid, "invalid message: " + ec.message());
  auto envelope = core::RecordFromJson<Envelope>(value, "Envelope", core::JsonKeys::kAnyCase);
  if (!envelope) return std::unexpected(envelope.error());
  std::size_t index = 0;
  if (into != nullptr) {
    index = into->index();
  } else {
    while (index < kTypeNames.size() && kTypeNames[index] != envelope->Type) ++index;
    if (index == kTypeNames.size()) {
      return core::Fail(core::ErrorKind::kInvalid, "unsupported message type " + envelope->Type);
    }
  }
  Message out = makeMessage(index, std::make_index_sequence<std::variant_size_v<Message>>());
  core::Result<void> decoded;
  std::visit(
      [&](auto& record) {
        using R = std::decay_t<decltype(record)>;
        auto payload = core::RecordFromJson<R>(envelope->Payload, "field Payload", core::JsonKeys::kAnyCase);
        if (payload) {
          record = std::move(*payload);
        } else {
          decoded = std::unexpected(payload.error());
        }
      },
      out);
  if (!decoded) return std::unexpected(decoded.error());
  return out;
}

asio::awaitable<core::Result<void>> WriteMsg(core::Conn& conn, const Message& msg,
                                             std::chrono::steady_clock::duration timeout) {
  // Packed before the deadline is set, so a failure here leaves the connection untouched.
  auto body = Pack(msg);
  if (!body) co_return std::unexpected(body.error());
  if (timeout > std::chrono::steady_clock::duration::zero()) {
    conn.SetWriteDeadline(std::chrono::steady_clock::now() + timeout);
  }
  auto length = static_cast<std::uint32_t>(body->size());
  // The inverse of newBody: 298 is sent as 2A 01 00 00.
  std::array<unsigned char, 4> prefix = {
      static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8),
      static_cast<unsigned char>(length >> 16), static_cast<unsigned char>(length >> 24)};
  // The buffers only refer to `prefix` and `body`. Both live in this coroutine's frame, and
  // awaiting the write here, rather than returning its awaitable, keeps them alive until it is
  // done.
  core::ConstBuffers buffers;
  buffers.Add(asio::buffer(prefix));
  buffers.Add(asio::buffer(*body));
  co_return co_await core::WriteAll(conn, buffers);
}

asio::awaitable<core::Result<Message>> ReadMsg(core::Conn& conn,
                                               std::chrono::steady_clock::duration timeout) {
  setReadDeadline(conn, timeout);
  auto body = co_await readMsgShared(conn);
  if (!body) co_return std::unexpected(body.error());
  co_return unpack(*body);
}

// For a caller that knows which record is due: `msg` must already hold that type, since the one
// named in the frame is not checked.
asio::awaitable<core::Result<void>> ReadMsgInto(core::Conn& conn, Message& msg,
                                                std::chrono::steady_clock::duration timeout) {
  setReadDeadline(conn, timeout);
  auto body = co_await readMsgShared(conn);
  if (!body) co_return std::unexpected(body.error());
  auto decoded = unpack(*body, &msg);
  if (!decoded) co_return std::unexpected(decoded.error());
  // Reached only after a full decode, so on every error `msg` is as the caller left it.
  msg = std::move(*decoded);
  co_return core::Result<void>();
}

}  // namespace proxy
