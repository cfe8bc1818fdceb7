// MOUNT version 3. The server keeps no list of mounts: DUMP answers none and UMNT and UMNTALL
// only acknowledge; EXPORT answers the one export, "/", open to every client. MNT of a folder
// below the export answers that folder's handle.
#include <sys/stat.h>

#include "core/file_util.h"
#include "nfs/rpc.h"
#include "nfs/status.h"

namespace nfs {
namespace {

// MNTPATHLEN of RFC 1813.
constexpr std::uint32_t kMaxMountPath = 1024;
constexpr std::uint32_t kMountErrNotDir = 20;  // MNT3ERR_NOTDIR

// The folder a client asked to mount, below the export's root: the path cleaned lexically as if
// it began with "/", so that ".." never climbs above the root ("", "." and "/" name the root).
// The file system confines what links inside it lead to.
Path mountedFolder(std::string_view dirPath) {
  return core::PathComponents(core::CleanPath("/" + std::string(dirPath)));
}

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
  Path folder;
  if (m.status == 0) folder = mountedFolder(dirPath);
  if (!folder.empty()) {
    auto info = m.fs->Stat(JoinPath(folder));
    if (!info) {
      m.status = MountStatusFor(info.error());
    } else if (!S_ISDIR(info->st.st_mode)) {
      m.status = kMountErrNotDir;
    }
  }
  xdr::Encoder e = r.reply.Body();
  e.U32(m.status);
  if (m.status != 0) return {};
  e.Opaque(r.handler.ToHandle(m.fs, folder));
  e.U32(static_cast<std::uint32_t>(m.flavors.size()));
  for (std::uint32_t flavor : m.flavors) e.U32(flavor);
  return {};
}

ProcResult mountUmnt(Request& r) {
  std::string_view dirPath;
  if (!r.args.Opaque(dirPath, kMaxMountPath)) {
    return std::unexpected(RpcError::Other(core::Error(core::ErrorKind::kInvalid, "invalid input")));
  }
  // The path is decoded only to reject malformed arguments; no mount is recorded here, and handles
  // already given out are left alone.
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
