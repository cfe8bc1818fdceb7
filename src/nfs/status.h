// NFS version 3 status codes (nfsstat3) and the texts the server uses for them, and the errors a
// procedure returns instead of a reply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace nfs {

enum NfsStatus : std::uint32_t {
  kNfsOk = 0,
  kNfsErrPerm = 1,
  kNfsErrNoEnt = 2,
  kNfsErrIO = 5,
  kNfsErrNxIO = 6,
  kNfsErrAcces = 13,
  kNfsErrExist = 17,
  kNfsErrXDev = 18,
  kNfsErrNoDev = 19,
  kNfsErrNotDir = 20,
  kNfsErrIsDir = 21,
  kNfsErrInval = 22,
  kNfsErrFBig = 27,
  kNfsErrNoSpc = 28,
  kNfsErrRofs = 30,
  kNfsErrMLink = 31,
  kNfsErrNameTooLong = 63,
  kNfsErrNotEmpty = 66,
  kNfsErrDQuot = 69,
  kNfsErrStale = 70,
  kNfsErrRemote = 71,
  kNfsErrBadHandle = 10001,
  kNfsErrNotSync = 10002,
  kNfsErrBadCookie = 10003,
  kNfsErrNotSupp = 10004,
  kNfsErrTooSmall = 10005,
  kNfsErrServerFault = 10006,
  kNfsErrBadType = 10007,
  kNfsErrJukebox = 10008,
};

// "No such file or directory" for 2 ...; "unknown" for a code without a text.
std::string_view StatusText(std::uint32_t status);

// RPC accept status of a reply (accept_stat).
enum AcceptStatus : std::uint32_t {
  kAcceptSuccess = 0,
  kAcceptProcUnavail = 3,
  kAcceptSystemErr = 5,
};

// What a procedure returns when it does not reply itself. The reply's formatter turns it into
// the accept status and body that are sent (see FormatError in rpc.h).
class RpcError {
 public:
  enum class Kind {
    kProcUnavailable,  // accept status PROC_UNAVAIL, no body
    kSystem,           // accept status SYSTEM_ERR, no body
    kStatus,           // accept status SUCCESS, an NFS status (the formatter adds the body)
    kStatusWithBody,   // accept status SUCCESS, an NFS status and a body of its own
    kOther,            // an unexpected failure: the formatter makes it SYSTEM_ERR
    kWouldBlock,       // run inline, the call would wait for the disk: it is run again on the
                       // blocking pool, never answered as such
  };

  static RpcError ProcUnavailable() { return RpcError(Kind::kProcUnavailable, 0, {}); }
  static RpcError System() { return RpcError(Kind::kSystem, 0, {}); }
  // An NFS status, keeping the error behind it for logs.
  static RpcError Status(std::uint32_t status, std::optional<core::Error> cause = std::nullopt);
  static RpcError StatusWithBody(std::uint32_t status, std::string body);
  static RpcError Other(core::Error cause);
  static RpcError WouldBlock() { return RpcError(Kind::kWouldBlock, 0, {}); }

  Kind kind() const { return kind_; }
  std::uint32_t status() const { return status_; }
  const std::string& body() const { return body_; }
  // "The requested procedure is unexported", "memory allocation failure", the status text, or
  // the cause's text; with the cause after a colon where there is one.
  std::string Text() const;

 private:
  RpcError(Kind kind, std::uint32_t status, std::optional<core::Error> cause)
      : kind_(kind), status_(status), cause_(std::move(cause)) {}

  Kind kind_;
  std::uint32_t status_;
  std::optional<core::Error> cause_;
  std::string body_;
};

// What a procedure was doing when a file-system operation failed. The NFS status each answers
// for a missing file, a refusal and anything else is decided in one table (status.cc).
enum class Failure {
  kExamine,  // examining an object for its attributes (GETATTR, a rename's target directory)
  kUse,      // reading or changing an object the client named (READ, READLINK, WRITE, SETATTR)
  kList,     // reading a directory (READDIR, READDIRPLUS)
  kChange,   // changing the tree or syncing (REMOVE, RMDIR, RENAME, COMMIT)
};

// The NFS status for a failed file-system operation, keeping the error for logs.
RpcError StatusFor(const core::Error& e, Failure failure);

// The MOUNT status for a folder that could not be opened or examined: MNT3ERR_NOENT (2) when it
// is missing, MNT3ERR_ACCES (13) when it is refused, MNT3ERR_IO (5) otherwise.
std::uint32_t MountStatusFor(const core::Error& e);

}  // namespace nfs
