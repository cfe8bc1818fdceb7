// Pieces shared by the NFS procedures: argument decoding failures, handle resolution and the
// checks several procedures make.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "nfs/attributes.h"
#include "nfs/rpc.h"

namespace nfs {

// NFS3_FHSIZE: no handle is longer.
constexpr std::uint32_t kMaxHandleSize = 64;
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

// A directory operation's arguments (diropargs3): a handle and a name.
struct DirOp {
  std::string_view handle;
  std::string_view name;
  bool Decode(xdr::Decoder& d);
};

// The arguments of READ and COMMIT: a handle, an offset and a count.
struct FileRange {
  std::string_view handle;
  std::uint64_t offset = 0;
  std::uint32_t count = 0;
  bool Decode(xdr::Decoder& d);
};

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
