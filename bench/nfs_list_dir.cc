// Lists the folder mounted as EXPORT with READDIRPLUS the way a kernel client does: replies as
// large as MAXCOUNT bytes (nfs-ls, libnfs 4.0's tool, always asks for 8 KiB). Prints the number of
// entries.
//
// Usage: nfs_list_dir HOST NFS_PORT MOUNT_PORT EXPORT [MAXCOUNT]
// MAXCOUNT defaults to 32768; the name budget (dircount) is the same.
#include <nfsc/libnfs.h>
#include <nfsc/libnfs-raw.h>
#include <nfsc/libnfs-raw-mount.h>
#include <nfsc/libnfs-raw-nfs.h>
#include <poll.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

namespace {

// One call: its status, and what to take from the reply, which lives only during the callback.
struct Wait {
  std::function<void(void* reply)> take = [](void*) {};
  bool done = false;
  int status = 0;
};

void completed(rpc_context*, int status, void* data, void* privateData) {
  auto* w = static_cast<Wait*>(privateData);
  w->done = true;
  w->status = status;
  if (status == RPC_STATUS_SUCCESS) w->take(data);
}

// Services the connection until the call is answered; false when the connection failed.
bool await(rpc_context* rpc, Wait& w) {
  while (!w.done) {
    pollfd p{rpc_get_fd(rpc), static_cast<short>(rpc_which_events(rpc)), 0};
    if (::poll(&p, 1, -1) < 0 || rpc_service(rpc, p.revents) < 0) return false;
  }
  return w.status == RPC_STATUS_SUCCESS;
}

bool connect(rpc_context* rpc, const char* host, int port, int program, int version) {
  Wait w;
  if (rpc_connect_port_async(rpc, host, port, program, version, completed, &w) != 0) return false;
  return await(rpc, w);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || argc > 6) {
    std::fprintf(stderr, "usage: %s HOST NFS_PORT MOUNT_PORT EXPORT [MAXCOUNT]\n", argv[0]);
    return 2;
  }
  const char* host = argv[1];
  std::uint32_t maxCount = argc == 6 ? static_cast<std::uint32_t>(std::atoi(argv[5])) : 32768;

  rpc_context* mount = rpc_init_context();
  if (!connect(mount, host, std::atoi(argv[3]), MOUNT_PROGRAM, MOUNT_V3)) {
    std::fprintf(stderr, "mount connection: %s\n", rpc_get_error(mount));
    return 1;
  }
  std::string root;
  Wait mnt;
  mnt.take = [&root](void* reply) {
    auto* res = static_cast<mountres3*>(reply);
    if (res->fhs_status != MNT3_OK) return;
    fhandle3& fh = res->mountres3_u.mountinfo.fhandle;
    root.assign(fh.fhandle3_val, fh.fhandle3_len);
  };
  if (rpc_mount3_mnt_async(mount, completed, argv[4], &mnt) != 0 || !await(mount, mnt) ||
      root.empty()) {
    std::fprintf(stderr, "mount of %s failed\n", argv[4]);
    return 1;
  }

  rpc_context* nfs = rpc_init_context();
  if (!connect(nfs, host, std::atoi(argv[2]), NFS_PROGRAM, NFS_V3)) {
    std::fprintf(stderr, "nfs connection: %s\n", rpc_get_error(nfs));
    return 1;
  }
  READDIRPLUS3args args{};
  args.dir.data.data_len = static_cast<u_int>(root.size());
  args.dir.data.data_val = root.data();
  args.dircount = maxCount;
  args.maxcount = maxCount;
  std::uint64_t entries = 0;
  for (bool eof = false; !eof;) {
    int status = NFS3_OK;
    Wait w;
    w.take = [&](void* reply) {
      auto* res = static_cast<READDIRPLUS3res*>(reply);
      status = res->status;
      if (status != NFS3_OK) return;
      READDIRPLUS3resok& ok = res->READDIRPLUS3res_u.resok;
      for (entryplus3* e = ok.reply.entries; e != nullptr; e = e->nextentry) {
        ++entries;
        args.cookie = e->cookie;
      }
      std::memcpy(args.cookieverf, ok.cookieverf, sizeof args.cookieverf);
      eof = ok.reply.eof != 0;
    };
    if (rpc_nfs3_readdirplus_async(nfs, completed, &args, &w) != 0 || !await(nfs, w)) {
      std::fprintf(stderr, "READDIRPLUS: %s\n", rpc_get_error(nfs));
      return 1;
    }
    if (status != NFS3_OK) {
      std::fprintf(stderr, "READDIRPLUS status %d\n", status);
      return 1;
    }
  }
  std::printf("%llu entries\n", static_cast<unsigned long long>(entries));
  rpc_destroy_context(nfs);
  rpc_destroy_context(mount);
  return 0;
}
