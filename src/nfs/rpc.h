// ONC RPC (RFC 5531) as the NFS server speaks it: call headers, accepted replies, the error
// formatters and the table of procedures.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "nfs/arguments.h"
#include "nfs/handler.h"
#include "nfs/status.h"
#include "nfs/xdr.h"

namespace nfs {

constexpr std::uint32_t kProgramNfs = 100003;
constexpr std::uint32_t kProgramMount = 100005;

// The smallest call a client can send: xid, type, rpc version, program, version, procedure and
// two empty authentication items.
constexpr std::size_t kMinCallSize = 40;

// A decoded call. The views point into the record it was parsed from.
struct Call {
  std::uint32_t xid = 0;
  std::uint32_t rpcVersion = 0, program = 0, version = 0, procedure = 0;
  std::uint32_t credFlavor = 0, verfFlavor = 0;
  std::string_view cred, verf;
  std::string_view args;  // the rest of the record
  DecodedArguments decoded;  // what the call's placement decoded of args (see Placement)
};

// Parses a record (without its mark). Anything but a complete CALL header fails with kInvalid
// "invalid input".
core::Result<Call> ParseCall(std::string_view record);

// "RPC #7 (nfs.Lookup)", "RPC #7 (mount.Mount)", "RPC #7 (100021.3)".
std::string DescribeCall(const Call& call);
// "Lookup", "Mount" ...; "Unknown" for numbers without a name.
std::string_view ProcedureName(std::uint32_t program, std::uint32_t procedure);

// How a procedure's error becomes a reply body; each procedure picks its own before it can fail.
enum class Formatter {
  kBasic,      // the status alone
  kOpAttr,     // status, then absent attributes (4 zero bytes)
  kWcc,        // status, then empty wcc_data (8 zero bytes)
  kDoubleWcc,  // status, then two empty wcc_data (16 zero bytes)
};

// A reply being built, with room for its record mark in front.
// File bytes that end a reply record (a READ's data): the connection sends them from the file
// inside the kernel after the reply's bytes, then pads them to four bytes.
struct FileTail {
  File file;
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
};

// A finished reply record: mark (last fragment, length) and reply, then the file bytes it ends
// with, if any.
struct ReplyRecord {
  std::string bytes;
  std::optional<FileTail> file;
};

class Reply {
 public:
  explicit Reply(std::uint32_t xid);

  // Appends an accepted-reply header; fails with "response already started" the second time.
  core::Result<void> WriteHeader(std::uint32_t acceptStatus);
  // The body's encoder; writes a success header first when none was written.
  xdr::Encoder Body();

  bool responded() const { return responded_; }
  // Drops what was written, header included (a procedure that fails after it began its reply).
  void Discard();
  Formatter formatter = Formatter::kBasic;

  // Ends the reply with `length` bytes of the file from `offset`, sent after what the body holds;
  // nothing may be written to the body after it.
  void EndWithFile(File file, std::uint64_t offset, std::uint32_t length);

  ReplyRecord Finish() &&;

 private:
  std::uint32_t xid_;
  bool responded_ = false;
  std::string buf_;
  std::optional<FileTail> file_;
};

// The accept status and the body an error is answered with under a formatter.
std::pair<std::uint32_t, std::string> FormatError(const RpcError& error, Formatter formatter);

using ProcResult = std::expected<void, RpcError>;

// What a procedure works with.
struct Request {
  const Call& call;
  xdr::Decoder args;
  Reply& reply;
  Handler& handler;
  const std::array<char, 8>& writeVerifier;
  std::string remoteAddr;
  // False when the call runs inline: a procedure that would then wait for the disk returns
  // RpcError::WouldBlock() without replying, and the call runs again on the blocking pool.
  bool mayBlock = true;
  // Whether the connection sends file bytes from the kernel: the reply may end with a file.
  bool sendsFiles = false;
};

// A procedure either replies (through reply.Body() or WriteHeader) and succeeds, or fails
// without having replied; the dispatcher then answers the error.
using Procedure = std::function<ProcResult(Request&)>;

// Where a call runs. A procedure whose work is a few metadata calls, or a read of file data the
// page cache holds, runs on the connection's strand, since a hop to the blocking pool and back
// costs more than it does; one that may block (writing, syncing, listing a directory, changing
// the export) runs on the blocking pool. An inline call that finds it would wait for the disk
// gives up (Request::mayBlock) and runs on the pool.
enum class Runs { kInline, kBlocking };
// Decides where one call runs, from its arguments and the handler's caches; cheap, never blocks.
// A placement that decodes the arguments keeps them in call.decoded for the procedure.
using Placement = Runs (*)(Call& call, Handler& handler);
inline Runs RunsInline(Call&, Handler&) { return Runs::kInline; }
inline Runs RunsBlocking(Call&, Handler&) { return Runs::kBlocking; }

class Dispatcher {
 public:
  // Fails with "already registered" for a pair that has a procedure.
  core::Result<void> Register(std::uint32_t program, std::uint32_t procedure, Procedure fn,
                              Placement where = RunsBlocking);
  // Where the call runs; a call without a procedure is answered inline. Call it before Dispatch:
  // it may keep the decoded arguments in the call.
  Runs Where(Call& call, Handler& handler) const;
  // Runs the call's procedure and returns the finished reply record; with mayBlock false, empty
  // bytes when the procedure gave up because it would wait for the disk. Only with sendsFiles
  // may the record end with a file.
  ReplyRecord Dispatch(const Call& call, Handler& handler, const std::array<char, 8>& writeVerifier,
                       const std::string& remoteAddr, bool mayBlock = true,
                       bool sendsFiles = false) const;

 private:
  struct Entry {
    Procedure fn;
    Placement where;
  };
  std::map<std::pair<std::uint32_t, std::uint32_t>, Entry> procedures_;
};

// The table of MOUNT and NFS procedures, filled on first use.
const Dispatcher& registeredHandlers();

// Fill a table with the MOUNT procedures (mount.cc), the NFS procedures that read (read_procs.cc)
// and those that write (write_procs.cc).
void RegisterMount(Dispatcher& d);
void RegisterNfsRead(Dispatcher& d);
void RegisterNfsWrite(Dispatcher& d);

}  // namespace nfs
