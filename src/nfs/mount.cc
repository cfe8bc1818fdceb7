// MOUNT version 3. The server keeps no list of mounts: DUMP answers none and UMNT and UMNTALL
// only acknowledge; EXPORT answers the one export, "/", open to every client.
#include "nfs/rpc.h"

namespace nfs {
namespace {

// MNTPATHLEN of RFC 1813.
constexpr std::uint32_t kMaxMountPath = 1024;

ProcResult mountNull(Request& r) {
  r.reply.Body();
  return {};
}

ProcResult mountMount(Request& r) {
  std::string_view dirPath;
  if (!r.args.Opaque(dirPath, kMaxMountPath)) {
    return std::unexpected(RpcError::Other(core::Error(core::ErrorKind::kInvalid, "invalid input")));
  }
  MountResult m = r.handler.Mount(MountRequest{r.remoteAddr, std::string(dirPath)});
  xdr::Encoder e = r.reply.Body();
  e.U32(m.status);
  if (m.status != 0) return {};
  e.Opaque(r.handler.ToHandle(m.fs, {}));
  e.U32(static_cast<std::uint32_t>(m.flavors.size()));
  for (std::uint32_t flavor : m.flavors) e.U32(flavor);
  return {};
}

ProcResult mountUmnt(Request& r) {
  std::string_view dirPath;
  if (!r.args.Opaque(dirPath, kMaxMountPath)) {
    return std::unexpected(RpcError::Other(core::Error(core::ErrorKind::kInvalid, "invalid input")));
  }
  r.reply.Body();
  return {};
}

ProcResult mountDump(Request& r) {
  r.reply.Body().U32(0);  // the end of an empty list
  return {};
}

ProcResult mountUmntAll(Request& r) {
  r.reply.Body();
  return {};
}

ProcResult mountExport(Request& r) {
  xdr::Encoder e = r.reply.Body();
  e.U32(1);  // an entry follows
  e.Opaque("/");
  e.U32(0);  // no groups: every client
  e.U32(0);  // the end of the list
  return {};
}

}  // namespace

void RegisterMount(Dispatcher& d) {
  (void)d.Register(kProgramMount, 0, mountNull, RunsInline);
  (void)d.Register(kProgramMount, 1, mountMount, RunsInline);
  (void)d.Register(kProgramMount, 2, mountDump, RunsInline);
  (void)d.Register(kProgramMount, 3, mountUmnt, RunsInline);
  (void)d.Register(kProgramMount, 4, mountUmntAll, RunsInline);
  (void)d.Register(kProgramMount, 5, mountExport, RunsInline);
}

}  // namespace nfs
