// Control messages of the tunnel: one message at the start of a stream, framed as a 4-byte
// little-endian signed length and a compact JSON envelope {"Type":name,"Payload":record}.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/conn.h"
#include "core/error.h"

namespace proxy {

namespace asio = boost::asio;

// Address lists: nullopt is written as null (never filled), an empty list as [].
using AddrList = std::optional<std::vector<std::string>>;

// The catalogue. Members are written in declaration order under these names; reading matches
// names regardless of case, ignores unknown members and leaves absent ones empty.
struct Auth { std::string ControlId; std::string Token; };
struct AuthResp { std::string Error; };
struct ReqHip { std::string TargetControlId; std::string ControlId; std::string Addr; AddrList Addrs; };
struct HipResp { std::string Error; std::string Addr; AddrList Addrs; };
struct ReqHop { std::string ControlId; std::string TargetAddr; };
struct HopResp { std::string Error; };
struct StartProxy { std::string TargetAddr; };
struct StartProxyResp { bool Success = false; };
struct ReqPush { std::string TargetControlId; std::string Payload; };
struct PushResp { std::string Error; };
struct ReqBackup { std::string Addr; };
struct BackupResp { std::string Error; };
struct ReqStop { std::string ControlId; };
struct StopResp { std::string Error; };

// One message of any catalogue type; the alternative is the type.
using Message = std::variant<Auth, AuthResp, ReqHip, HipResp, ReqHop, HopResp, StartProxy,
                             StartProxyResp, ReqPush, PushResp, ReqBackup, BackupResp, ReqStop,
                             StopResp>;

// The type name of a message ("Auth", ...).
std::string_view TypeName(const Message& msg);

// Every control read and write of the tunnel passes this timeout.
inline constexpr std::chrono::seconds ioTimeout{60};

// Bodies longer than this are refused before anything is allocated.
inline constexpr std::int32_t kMaxFrameLength = 1 << 20;

// A relay refused a login: its "AuthResp" Error text, unchanged. Kind kPermission; compare with
// IsAuthError, since each refusal carries its own text.
core::Error AuthError(std::string text);
bool IsAuthError(const core::Error& err);
// "invalid start proxy response": a "StartProxyResp" arrived with Success false.
extern const core::Error errInvalidStartProxyResp;

// The envelope bytes of a message (no length prefix).
core::Result<std::string> Pack(const Message& msg);

// Frames and writes one message. With a timeout above zero the connection's write deadline is
// set to now + timeout first (and stays set).
asio::awaitable<core::Result<void>> WriteMsg(core::Conn& conn, const Message& msg,
                                             std::chrono::steady_clock::duration timeout);

// Reads one message of any catalogue type. With a timeout above zero the read deadline is set
// first (and stays set). Fails with kInvalid for a negative length, a length above
// kMaxFrameLength ("message too long: N bytes"), a body that is no envelope or a payload of
// the wrong shape, and "unsupported message type NAME" for an unknown type; a connection that
// ends early gives its read error (ErrEOF before the length, ErrUnexpectedEOF inside).
asio::awaitable<core::Result<Message>> ReadMsg(core::Conn& conn,
                                               std::chrono::steady_clock::duration timeout);

// Reads one message and decodes its payload into `msg`'s alternative whatever the frame's type:
// a message of another type fills the members that share names and leaves the rest empty.
asio::awaitable<core::Result<void>> ReadMsgInto(core::Conn& conn, Message& msg,
                                                std::chrono::steady_clock::duration timeout);

// The decoding half of both reads, on a frame body: with `into` it fills that message's type,
// without it the type is the frame's.
core::Result<Message> unpack(std::string_view body, const Message* into = nullptr);

}  // namespace proxy
