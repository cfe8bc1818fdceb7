/*
 * Turns failures into what NFS and MOUNT clients are told. StatusFor sorts a core::Error into
 * missing, refused or other, picks the status by what the procedure was doing, and keeps the error
 * inside the RpcError it returns. RpcError::Text later joins the two again for logs, taking the
 * words from StatusText and adding the cause. MountStatusFor sorts errors the same way but returns
 * a bare number, so the cause is not carried along.
 */
#include "nfs/status.h"

namespace nfs {

std::string_view StatusText(std::uint32_t status) {
  switch (status) {
    case kNfsOk: return "Call Completed Successfull";
    case kNfsErrPerm: return "Not Owner";
    case kNfsErrNoEnt: return "No such file or directory";
    case kNfsErrIO: return "I/O error";
    case kNfsErrNxIO: return "I/O error: No such device";
    case kNfsErrAcces: return "Permission denied";
    case kNfsErrExist: return "File exists";
    case kNfsErrXDev: return "Attempt to do a cross device hard link";
    case kNfsErrNoDev: return "No such device";
    case kNfsErrNotDir: return "Not a directory";
    case kNfsErrIsDir: return "Is a directory";
    case kNfsErrInval: return "Invalid argument";
    case kNfsErrFBig: return "File too large";
    case kNfsErrNoSpc: return "No space left on device";
    case kNfsErrRofs: return "Read only file system";
    case kNfsErrMLink: return "Too many hard links";
    case kNfsErrNameTooLong: return "Name too long";
    case kNfsErrNotEmpty: return "Not empty";
    case kNfsErrDQuot: return "Resource quota exceeded";
    case kNfsErrStale: return "Invalid file handle";
    case kNfsErrRemote: return "Too many levels of remote in path";
    case kNfsErrBadHandle: return "Illegal NFS file handle";
    case kNfsErrNotSync: return "Synchronization mismatch";
    case kNfsErrBadCookie: return "Cookie is Stale";
    case kNfsErrNotSupp: return "Operation not supported";
    case kNfsErrTooSmall: return "Buffer or request too small";
    case kNfsErrServerFault: return "Unmapped error (EIO)";
    case kNfsErrBadType: return "Type not supported";
    case kNfsErrJukebox: return "Initiated, but too slow. Try again with new txn";
    default: return "unknown";
  }
}

RpcError RpcError::Status(std::uint32_t status, std::optional<core::Error> cause) {
  return RpcError(Kind::kStatus, status, std::move(cause));
}

// The constructor takes no body, so it is filled in afterwards; no cause is kept, and Text() gives
// the status text alone.
RpcError RpcError::StatusWithBody(std::uint32_t status, std::string body) {
  RpcError e(Kind::kStatusWithBody, status, std::nullopt);
  e.body_ = std::move(body);
  return e;
}

RpcError RpcError::Other(core::Error cause) { return RpcError(Kind::kOther, 0, std::move(cause)); }

std::string RpcError::Text() const {
  std::string text;
  switch (kind_) {
    case Kind::kProcUnavailable: return "The requested procedure is unexported";
    case Kind::kSystem: return "memory allocation failure";
    case Kind::kOther: return cause_ ? cause_->text() : std::string();
    case Kind::kWouldBlock: return "would block";
    case Kind::kStatus:
    case Kind::kStatusWithBody: text = StatusText(status_); break;
  }
  // Only the two status kinds get here, the others having returned above. Status 13 with the cause
  // "open x" reads "Permission denied: open x".
  if (cause_) text += ": " + cause_->text();
  return text;
}

RpcError StatusFor(const core::Error& e, Failure failure) {
  struct Statuses {
    std::uint32_t missing, permission, other;
  };
  // Indexed by the numeric value of Failure, so the rows must stay in the order of its
  // enumerators, and a new enumerator needs a row here.
  static constexpr Statuses kTable[] = {
      {kNfsErrNoEnt, kNfsErrIO, kNfsErrIO},         // kExamine
      {kNfsErrNoEnt, kNfsErrAcces, kNfsErrAcces},   // kUse
      {kNfsErrNotDir, kNfsErrAcces, kNfsErrNotDir}, // kList
      {kNfsErrNoEnt, kNfsErrAcces, kNfsErrIO},      // kChange
  };
  const Statuses& s = kTable[static_cast<int>(failure)];
  // The same missing path answers NOTDIR (20) under kList but NOENT (2) under kUse.
  if (e.IsKind(core::ErrorKind::kNotExist)) return RpcError::Status(s.missing, e);
  if (e.IsKind(core::ErrorKind::kPermission)) return RpcError::Status(s.permission, e);
  return RpcError::Status(s.other, e);
}

std::uint32_t MountStatusFor(const core::Error& e) {
  if (e.IsKind(core::ErrorKind::kNotExist)) return 2;
  if (e.IsKind(core::ErrorKind::kPermission)) return 13;
  return 5;
}

}  // namespace nfs
