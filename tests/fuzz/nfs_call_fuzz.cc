// The NFS and MOUNT procedures on arbitrary arguments, served from a scratch folder.
//
// The first input byte picks the procedure (0-21: NFS, 22-27: MOUNT 0-5, others: an unknown
// one); the rest are its arguments, after the root handle for every procedure that starts with
// a handle, so that decoding reaches past handle resolution.
//
// Invariants:
//   - every call gets one well-formed accepted reply with the call's xid, whose accept status is
//     SUCCESS, PROC_UNAVAIL or SYSTEM_ERR;
//   - a SUCCESS reply to an NFS procedure starts with an NFS status;
//   - nothing appears beside the scratch folder (the folder's siblings stay as they were).
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "nfs/changeos.h"
#include "nfs/handler.h"
#include "nfs/log.h"
#include "nfs/rpc.h"
#include "nfs/xdr.h"

namespace {

namespace fs = std::filesystem;

struct Scratch {
  std::string base, root;
  std::shared_ptr<nfs::CachingHandler> handler;
  std::string rootHandle;

  Scratch() {
    nfs::Log().SetLevel(nfs::LogLevel::kPanic);  // failing calls are the point here
    char tmpl[] = "/tmp/nfsfuzzXXXXXX";
    base = ::mkdtemp(tmpl);
    root = base + "/export";
    fs::create_directories(root + "/dir/sub");
    fs::create_symlink("..", root + "/up");
    fs::create_symlink("/etc", root + "/etc");
    auto cos = nfs::COS::Open(root);
    handler = nfs::NewCachingHandlerWithVerifierLimit(std::make_unique<nfs::NullAuthHandler>(*cos),
                                                      1024, 1024);
    rootHandle = handler->ToHandle(*cos, {});
  }
  ~Scratch() { fs::remove_all(base); }

  std::size_t siblings() const { return static_cast<std::size_t>(std::distance(fs::directory_iterator(base), {})); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Scratch scratch;
  if (size == 0) return 0;
  std::uint32_t program = nfs::kProgramNfs, procedure = data[0];
  if (procedure >= 22 && procedure < 28) {
    program = nfs::kProgramMount;
    procedure -= 22;
  }
  std::string record;
  nfs::xdr::Encoder e(record);
  for (std::uint32_t v : {0x1234u, 0u, 2u, program, 3u, procedure, 0u, 0u, 0u, 0u}) e.U32(v);
  if (program == nfs::kProgramNfs && procedure != 0) e.Opaque(scratch.rootHandle);
  record.append(reinterpret_cast<const char*>(data) + 1, size - 1);

  auto call = nfs::ParseCall(record);
  FUZZ_CHECK(call.has_value(), "a well-formed call header");
  std::array<char, 8> id{};
  std::string reply = nfs::registeredHandlers().Dispatch(*call, *scratch.handler, id, "fuzz").bytes;
  std::string detail = "procedure " + std::to_string(program) + "." + std::to_string(procedure) +
                       " args \"" + fuzz::Printable(record.substr(40)) + "\"";
  FUZZ_CHECK(reply.size() >= 28 && nfs::xdr::GetU32(reply.data()) == (0x80000000u | (reply.size() - 4)), detail);
  FUZZ_CHECK(nfs::xdr::GetU32(reply.data() + 4) == 0x1234u, detail);
  std::uint32_t accept = nfs::xdr::GetU32(reply.data() + 24);
  FUZZ_CHECK(accept == nfs::kAcceptSuccess || accept == nfs::kAcceptProcUnavail ||
                 accept == nfs::kAcceptSystemErr,
             detail);
  if (accept == nfs::kAcceptSuccess && program == nfs::kProgramNfs && procedure != 0) {
    FUZZ_CHECK(reply.size() >= 32, detail);
  }
  FUZZ_CHECK(scratch.siblings() == 1, detail + ": something appeared beside the folder");
  return 0;
}
