// Argument records of the NFS procedures that are decoded in more than one procedure, or once for
// both a call's placement and its procedure. The views point into the call's record.
#pragma once

#include <cstdint>
#include <string_view>
#include <variant>

#include "nfs/xdr.h"

namespace nfs {

// NFS3_FHSIZE: no handle is longer.
constexpr std::uint32_t kMaxHandleSize = 64;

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

// The arguments of READDIR: a directory handle, where to go on (cookie and cookie verifier) and
// the reply's size.
struct ReadDirArgs {
  std::string_view handle;
  std::uint64_t cookie = 0;
  std::uint64_t verifier = 0;
  std::uint32_t count = 0;
  bool Decode(xdr::Decoder& d);
};

// The arguments of READDIRPLUS: READDIR's, count being dircount (the entries' directory
// information), then maxcount (the whole reply).
struct ReadDirPlusArgs : ReadDirArgs {
  std::uint32_t maxCount = 0;
  bool Decode(xdr::Decoder& d);
};

// The arguments a call's placement decoded for its procedure; monostate when it decoded none.
using DecodedArguments = std::variant<std::monostate, FileRange, ReadDirArgs, ReadDirPlusArgs>;

}  // namespace nfs
