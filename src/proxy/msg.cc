/*
 * Turns messages into frames on a connection and back: a 4-byte little-endian length, then a JSON
 * object with "Type" and "Payload". Writing packs the record and sends prefix and body together;
 * reading takes the prefix, checks it, reads the body and unpacks it. One field list per record
 * serves both directions, so the names written are the names understood. A record's type is tied
 * to its wire name by its position in the Message variant.
 */
#include "proxy/msg.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <utility>

namespace proxy {

namespace json = boost::json;

namespace {

// The order must be that of the alternatives in Message: TypeName looks up by variant index, and
// unpack turns a position found here back into one. A name left out at the end still compiles, as
// an empty entry.
constexpr std::array<std::string_view, std::variant_size_v<Message>> kTypeNames = {
    "Auth",           "AuthResp", "ReqHip",    "HipResp",    "ReqHop",  "HopResp",  "StartProxy",
    "StartProxyResp", "ReqPush",  "PushResp",  "ReqBackup",  "BackupResp", "ReqStop", "StopResp"};

// Calls f(name, member) for every member of a record, in wire order.
template <typename M, typename F>
void forFields(M& m, F&& f) {
  using T = std::remove_const_t<M>;
  // M is const when packing and mutable when decoding, so the type is compared without const. The
  // last branch takes every type not named before it: a new record with members other than Error
  // needs a branch of its own, or they are not carried.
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

json::value toJson(const std::string& s) { return json::value(s); }
json::value toJson(bool b) { return json::value(b); }
json::value toJson(const AddrList& list) {
  // An unset list is written as null and an empty one as [], and fromJson keeps the two apart on
  // the way back.
  if (!list) return nullptr;
  json::array out;
  for (const auto& a : *list) out.emplace_back(a);
  return out;
}

core::Error badType(std::string_view name, std::string_view want) {
  return core::Error(core::ErrorKind::kInvalid,
                     "json: cannot unmarshal into field " + std::string(name) + " of type " +
                         std::string(want));
}

// Sets one member from its JSON value; null leaves it as it is.
core::Result<void> fromJson(std::string_view name, const json::value& v, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return std::unexpected(badType(name, "string"));
  // Copies by size, so a string with a zero character inside survives whole.
  out.assign(v.get_string().data(), v.get_string().size());
  return {};
}
core::Result<void> fromJson(std::string_view name, const json::value& v, bool& out) {
  if (v.is_null()) return {};
  // No conversion is made: 1 and "true" are both refused.
  if (!v.is_bool()) return std::unexpected(badType(name, "bool"));
  out = v.get_bool();
  return {};
}
// Unlike the string and bool versions, null here changes the field: it unsets the list.
core::Result<void> fromJson(std::string_view name, const json::value& v, AddrList& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_array()) return std::unexpected(badType(name, "[]string"));
  // Filled aside and moved in at the end, so a list such as ["a", 1] fails without touching `out`.
  std::vector<std::string> list;
  list.reserve(v.get_array().size());
  for (const auto& item : v.get_array()) {
    if (!item.is_string()) return std::unexpected(badType(name, "string"));
    list.emplace_back(item.get_string().data(), item.get_string().size());
  }
  out = std::move(list);
  return {};
}

// Folds ASCII letters only and compares other bytes exactly: "TARGETADDR" equals "TargetAddr",
// while accented letters must match in case.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Fills `record` from a payload object: each member of the object, in order, sets the field whose
// name matches regardless of case (a later duplicate wins); others are ignored.
template <typename M>
core::Result<void> decodeRecord(const json::value& payload, M& record) {
  // A null payload is no error; the record keeps the values it came with.
  if (payload.is_null()) return {};
  if (!payload.is_object()) return std::unexpected(badType("Payload", "object"));
  for (const auto& member : payload.get_object()) {
    std::string_view key(member.key().data(), member.key().size());
    core::Result<void> result;
    forFields(record, [&](std::string_view name, auto& field) {
      // forFields cannot be left early, so after a failure the `result` test skips the remaining
      // fields and preserves the error. Keys that differ only in case stay separate members:
      // {"token":"a","TOKEN":"b"} sets Token to "b".
      if (result && equalFold(key, name)) result = fromJson(name, member.value(), field);
    });
    // Fields set by earlier members stay set, so the caller must discard the record on failure.
    if (!result) return result;
  }
  return {};
}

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

// Writes every field, including those at their default. StartProxy with TargetAddr "tcp" becomes
// {"Type":"StartProxy","Payload":{"TargetAddr":"tcp"}}.
core::Result<std::string> Pack(const Message& msg) {
  json::object payload;
  std::visit(
      [&](const auto& record) {
        // The field's type selects the toJson overload, so a new kind of field needs one there and
        // a matching fromJson.
        forFields(record, [&](std::string_view name, const auto& field) {
          payload.emplace(name, toJson(field));
        });
      },
      msg);
  json::object envelope;
  envelope.emplace("Type", TypeName(msg));
  envelope.emplace("Payload", std::move(payload));
  return json::serialize(envelope);
}

// Without `into`, the Type names the record to create. With it, the Type is ignored and a copy of
// *into is filled, so fields absent from the payload keep their present values.
core::Result<Message> unpack(std::string_view body, const Message* into) {
  json::error_code ec;
  json::value envelope = json::parse(body, ec);
  if (ec) return core::Fail(core::ErrorKind::kInvalid, "invalid message: " + ec.message());
  if (!envelope.is_object()) return std::unexpected(badType("Envelope", "object"));
  // Both point into `envelope`, which must stay alive until decoding is done. If keys differ only
  // in case, the last one wins.
  const json::value* type = nullptr;
  const json::value* payload = nullptr;
  for (const auto& member : envelope.get_object()) {
    std::string_view key(member.key().data(), member.key().size());
    if (equalFold(key, "Type")) type = &member.value();
    if (equalFold(key, "Payload")) payload = &member.value();
  }
  // Stands in for an absent Payload, which is thereby treated like null; static, so the pointer
  // stays valid.
  static const json::value kNull;
  if (payload == nullptr) payload = &kNull;

  Message out;
  if (into != nullptr) {
    out = *into;
  } else {
    std::string_view name;
    if (type != nullptr && !type->is_null()) {
      if (!type->is_string()) return std::unexpected(badType("Type", "string"));
      name = std::string_view(type->get_string().data(), type->get_string().size());
    }
    // Type names are compared exactly, unlike the keys: "TYPE" is accepted as a key, but "auth" is
    // not accepted for "Auth".
    std::size_t index = 0;
    while (index < kTypeNames.size() && kTypeNames[index] != name) ++index;
    if (index == kTypeNames.size()) {
      return core::Fail(core::ErrorKind::kInvalid,
                        "unsupported message type " + std::string(name));
    }
    out = makeMessage(index, std::make_index_sequence<std::variant_size_v<Message>>());
  }
  core::Result<void> decoded;
  std::visit([&](auto& record) { decoded = decodeRecord(*payload, record); }, out);
  // `out` is a local, so a half-filled record never reaches the caller.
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
