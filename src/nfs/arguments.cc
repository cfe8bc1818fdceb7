/*
 * Decodes NFS call arguments in wire order; each && chain stops at the first failed read, leaving
 * later fields unread.
 */
#include "nfs/arguments.h"

namespace nfs {

bool DirOp::Decode(xdr::Decoder& d) {
  return d.Opaque(handle, kMaxHandleSize) && d.Opaque(name);
}

bool FileRange::Decode(xdr::Decoder& d) {
  return d.Opaque(handle, kMaxHandleSize) && d.U64(offset) && d.U32(count);
}

bool ReadDirArgs::Decode(xdr::Decoder& d) {
  return d.Opaque(handle, kMaxHandleSize) && d.U64(cookie) && d.U64(verifier) && d.U32(count);
}

// The shared fields come first on the wire, then maxCount.
bool ReadDirPlusArgs::Decode(xdr::Decoder& d) { return ReadDirArgs::Decode(d) && d.U32(maxCount); }

}  // namespace nfs
