// Pieces shared by the NFS procedures: argument decoding failures, handle resolution and the
// checks several procedures make.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "nfs/attributes.h"
#include "nfs/rpc.h"

namespace nfs {

// The longest name accepted by the procedures that create or remove.
constexpr std::size_t kMaxNameLength = 255;

inline std::unexpected<RpcError> Failed(RpcError e) { return std::unexpected(std::move(e)); }
inline std::unexpected<RpcError> Failed(std::uint32_t status) {
  return std::unexpected(RpcError::Status(status));
}
// Arguments that do not decode.
inline std::unexpected<RpcError> BadArguments() { return Failed(kNfsErrInval); }

// The file system and path of a handle; STALE when the handler does not know it.
std::expected<Resolved, RpcError> ResolveHandle(Request& r, std::string_view handle);
// The same for a call whose arguments start with the handle, decoded here (INVAL when it does
// not decode).
std::expected<Resolved, RpcError> ResolveHandleArgument(Request& r);

// The call's arguments: those its placement decoded, or decoded now; nullopt when they do not
// decode.
template <typename Args>
std::optional<Args> ArgumentsOf(Request& r) {
  if (const Args* decoded = std::get_if<Args>(&r.call.decoded)) return *decoded;
  Args args;
  if (!args.Decode(r.args)) return std::nullopt;
  return args;
}
// Decodes a call's arguments for its placement and keeps them for its procedure.
template <typename Args>
const Args* DecodeForPlacement(Call& call) {
  xdr::Decoder d(call.args);
  Args args;
  if (!args.Decode(d)) return nullptr;
  return &call.decoded.emplace<Args>(args);
}

// The path of a child.
Path Child(const Path& dir, std::string_view name);

// The check of names given to the procedures that create, rename or remove: 256 bytes or more is
// NAMETOOLONG; empty, ".", "..", or holding "/" or NUL is INVAL.
std::optional<RpcError> CheckName(std::string_view name);

// The file system must be writable (ROFS otherwise).
std::optional<RpcError> CheckWritable(FileSystem& fs);

// Whether the directory of a new entry can be examined (ACCES) and is a directory (NOTDIR).
std::optional<RpcError> CheckParentDirectory(FileSystem& fs, const Path& dir);

// Writes a present optional handle (post_op_fh3).
void WriteHandle(xdr::Encoder& e, std::string_view handle);

}  // namespace nfs
