/*
 * Turns the bytes of a record into a Call, finds the procedure registered for its program and
 * procedure numbers, and returns a reply that is framed for the wire. ParseCall comes first, then
 * Dispatcher::Where, then Dispatch, which lends the procedure a Reply through a Request and
 * answers in its place, by way of FormatError, when it returns without replying. The Call holds
 * views into the record, so the record's bytes must outlive the dispatch.
 */
#include "nfs/rpc.h"

#include "nfs/log.h"

namespace nfs {

namespace {

core::Result<Call> invalidInput() { return core::Fail(core::ErrorKind::kInvalid, "invalid input"); }

// Indexed by procedure number, so the order must not change: "Lookup" sits at 3 and "Commit" at
// 21, and 22 is past the end.
constexpr std::array<std::string_view, 22> kNfsNames = {
    "Null",   "GetAttr", "SetAttr", "Lookup", "Access", "ReadLink", "Read",    "Write",
    "Create", "Mkdir",   "Symlink", "Mknod",  "Remove", "Rmdir",    "Rename",  "Link",
    "ReadDir", "ReadDirPlus", "FSStat", "FSInfo", "PathConf", "Commit"};
constexpr std::array<std::string_view, 6> kMountNames = {"Null", "Mount",   "Dump",
                                                         "Umnt", "UmntAll", "Export"};

}  // namespace

core::Result<Call> ParseCall(std::string_view record) {
  if (record.size() < kMinCallSize) return invalidInput();
  xdr::Decoder d(record);
  Call c;
  // Starts as a value the check below refuses, so only a 0 read from the record passes as a CALL.
  std::uint32_t type = 1;
  d.U32(c.xid);
  d.U32(type);
  if (type != 0) return invalidInput();
  d.U32(c.rpcVersion);
  d.U32(c.program);
  d.U32(c.version);
  d.U32(c.procedure);
  d.U32(c.credFlavor);
  d.Opaque(c.cred, 400);  // RFC 5531: authentication bodies are at most 400 bytes
  d.U32(c.verfFlavor);
  d.Opaque(c.verf, 400);
  if (!d.ok()) return invalidInput();
  // The arguments start where the decoder stopped: in a 48-byte record with two empty
  // authentication items, 8 bytes remain and args starts at 40.
  c.args = record.substr(record.size() - d.remaining());
  return c;
}

std::string_view ProcedureName(std::uint32_t program, std::uint32_t procedure) {
  if (program == kProgramNfs && procedure < kNfsNames.size()) return kNfsNames[procedure];
  if (program == kProgramMount && procedure < kMountNames.size()) return kMountNames[procedure];
  return "Unknown";
}

std::string DescribeCall(const Call& call) {
  std::string out = "RPC #" + std::to_string(call.xid) + " (";
  if (call.program == kProgramNfs) {
    out += "nfs.";
    out += ProcedureName(call.program, call.procedure);
  } else if (call.program == kProgramMount) {
    out += "mount.";
    out += ProcedureName(call.program, call.procedure);
  } else {
    out += std::to_string(call.program) + "." + std::to_string(call.procedure);
  }
  return out + ")";
}

// Four bytes are held for the mark, whose length is known only in Finish.
Reply::Reply(std::uint32_t xid) : xid_(xid) { buf_.assign(4, '\0'); }

core::Result<void> Reply::WriteHeader(std::uint32_t acceptStatus) {
  if (responded_) return core::Fail(core::ErrorKind::kInvalid, "response already started");
  responded_ = true;
  xdr::Encoder e(buf_);
  e.U32(xid_);
  e.U32(1);  // REPLY
  e.U32(0);  // MSG_ACCEPTED
  e.U32(0);  // verifier AUTH_NULL
  e.U32(0);  // with an empty body
  e.U32(acceptStatus);
  return {};
}

// Each call gives an encoder over the same buffer, so later writes follow earlier ones.
xdr::Encoder Reply::Body() {
  if (!responded_) (void)WriteHeader(kAcceptSuccess);
  return xdr::Encoder(buf_);
}

// The formatter is kept, so an error returned after this is still answered in the shape the
// procedure chose.
void Reply::Discard() {
  buf_.assign(4, '\0');
  responded_ = false;
  file_.reset();
}

void Reply::EndWithFile(File file, std::uint64_t offset, std::uint32_t length) {
  file_ = FileTail{std::move(file), offset, length};
}

// The top bit of the mark says last fragment, the rest is the length without the mark. With 32
// bytes in buf_ and a 10-byte file tail the length is 28 + 10 + 2 of padding = 40, and the mark
// 0x80000028.
ReplyRecord Reply::Finish() && {
  std::size_t length = buf_.size() - 4;
  if (file_) length += file_->length + xdr::Pad(file_->length);
  xdr::PutU32(buf_.data(), 0x80000000u | static_cast<std::uint32_t>(length));
  return ReplyRecord{std::move(buf_), std::move(file_)};
}

std::pair<std::uint32_t, std::string> FormatError(const RpcError& error, Formatter formatter) {
  using Kind = RpcError::Kind;
  switch (error.kind()) {
    case Kind::kProcUnavailable: return {kAcceptProcUnavail, {}};
    case Kind::kSystem:
    case Kind::kOther:
    case Kind::kWouldBlock: return {kAcceptSystemErr, {}};
    // These two are successes at the RPC level: the body itself opens with the failing status.
    case Kind::kStatusWithBody:
    case Kind::kStatus: break;
  }
  std::string body;
  xdr::Encoder(body).U32(error.status());
  if (error.kind() == Kind::kStatusWithBody) {
    body += error.body();
    return {kAcceptSuccess, body};
  }
  // Indexed by Formatter, so both must keep the same order: kWcc is 2 and adds 8 zero bytes to the
  // 4-byte status.
  static constexpr std::size_t kZeros[] = {0, 4, 8, 16};
  body.append(kZeros[static_cast<int>(formatter)], '\0');
  return {kAcceptSuccess, body};
}

core::Result<void> Dispatcher::Register(std::uint32_t program, std::uint32_t procedure,
                                        Procedure fn, Placement where) {
  // emplace leaves an existing entry alone, so the first registration stays in force.
  if (!procedures_.emplace(std::pair(program, procedure), Entry{std::move(fn), where}).second) {
    return core::Fail(core::ErrorKind::kExist, "already registered");
  }
  return {};
}

Runs Dispatcher::Where(Call& call, Handler& handler) const {
  auto it = procedures_.find({call.program, call.procedure});
  return it == procedures_.end() ? Runs::kInline : it->second.where(call, handler);
}

ReplyRecord Dispatcher::Dispatch(const Call& call, Handler& handler,
                                 const std::array<char, 8>& writeVerifier,
                                 const std::string& remoteAddr, bool mayBlock,
                                 bool sendsFiles) const {
  Reply reply(call.xid);
  auto answer = [&](const RpcError& error) {
    auto [status, body] = FormatError(error, reply.formatter);
    (void)reply.WriteHeader(status);
    reply.Body().out().append(body);
  };
  auto it = procedures_.find({call.program, call.procedure});
  if (it == procedures_.end()) {
    Log().Error("No handler for " + std::to_string(call.program) + "." +
                std::to_string(call.procedure));
    answer(RpcError::ProcUnavailable());
    return std::move(reply).Finish();
  }
  Request request{call, xdr::Decoder(call.args), reply, handler, writeVerifier,
                  remoteAddr, mayBlock, sendsFiles};
  ProcResult result = it->second.fn(request);
  // A finished reply has at least its mark, so empty bytes can only mean that the call must run
  // again.
  if (!result && result.error().kind() == RpcError::Kind::kWouldBlock && !mayBlock) return {};
  if (!result && !reply.responded()) {
    Log().Error("call to " + DescribeCall(call) + " failed: " + result.error().Text());
    answer(result.error());
  } else if (!reply.responded()) {
    Log().Error("Handler did not indicate response status via writing or erroring");
    answer(RpcError::System());
  }
  return std::move(reply).Finish();
}

const Dispatcher& registeredHandlers() {
  // Built once, even when threads race to the first call, and const afterwards, so connections
  // read it without a lock.
  static const Dispatcher table = [] {
    Dispatcher d;
    RegisterMount(d);
    RegisterNfsRead(d);
    RegisterNfsWrite(d);
    return d;
  }();
  return table;
}

}  // namespace nfs
