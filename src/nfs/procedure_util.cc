/*
 * Turns the handle and names of a call into paths, or into the NFS status the call fails with. The
 * checks return the error to answer, so nullopt means go on.
 */
#include "nfs/procedure_util.h"

namespace nfs {

std::expected<Resolved, RpcError> ResolveHandle(Request& r, std::string_view handle) {
  auto resolved = r.handler.FromHandle(handle);
  // A result without a file system is stale too, but carries no cause.
  if (!resolved || resolved->fs == nullptr) {
    return Failed(RpcError::Status(kNfsErrStale, resolved ? std::nullopt
                                                          : std::optional(resolved.error())));
  }
  return std::move(*resolved);
}

std::expected<Resolved, RpcError> ResolveHandleArgument(Request& r) {
  std::string_view handle;
  // Decoding moves r.args past the handle, so procAccess can read its mask next.
  if (!r.args.Opaque(handle, kMaxHandleSize)) return BadArguments();
  return ResolveHandle(r, handle);
}

Path Child(const Path& dir, std::string_view name) {
  Path p = dir;
  // The name is appended unchecked.
  p.emplace_back(name);
  return p;
}

std::optional<RpcError> CheckName(std::string_view name) {
  if (name.size() > kMaxNameLength) return RpcError::Status(kNfsErrNameTooLong);
  // The explicit length 2 keeps the NUL in the searched set; a plain literal would end before it.
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
    return RpcError::Status(kNfsErrInval);
  }
  return std::nullopt;
}

std::optional<RpcError> CheckWritable(FileSystem& fs) {
  if (!fs.Writable()) return RpcError::Status(kNfsErrRofs);
  return std::nullopt;
}

std::optional<RpcError> CheckParentDirectory(FileSystem& fs, const Path& dir) {
  auto info = fs.Stat(JoinPath(dir));
  // Every Stat failure becomes ACCES, even for a missing directory.
  if (!info) return RpcError::Status(kNfsErrAcces, info.error());
  if (!S_ISDIR(info->st.st_mode)) return RpcError::Status(kNfsErrNotDir);
  return std::nullopt;
}

void WriteHandle(xdr::Encoder& e, std::string_view handle) {
  e.Bool(true);
  e.Opaque(handle);
}

}  // namespace nfs
