// Copies a local file into an NFS export the way kernel clients write: several 1 MiB WRITEs in
// flight on one connection (nfs-cp keeps one), through libnfs's asynchronous interface.
//
// Usage: nfs_copy_in FILE URL [IN_FLIGHT [WRITE_KIB]]
// URL as nfs-cp takes it ("nfs://127.0.0.1/dir/name?version=3&nfsport=P&mountport=P"); the file is
// created (or truncated) there. IN_FLIGHT (default 8) WRITEs of WRITE_KIB KiB each (default 1024)
// are kept outstanding; the copy ends with the file closed, which COMMITs what was written
// UNSTABLE, as nfs-cp does.
#include <fcntl.h>
#include <nfsc/libnfs.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Copy {
  std::uint64_t chunk = 1024 * 1024;  // bytes per WRITE
  nfs_context* nfs = nullptr;
  nfsfh* fh = nullptr;
  int in = -1;
  std::uint64_t size = 0;
  std::uint64_t next = 0;  // offset of the next WRITE to start
  int outstanding = 0;
  bool failed = false;
  // Buffers of finished WRITEs, used again: a fresh one per WRITE would cost the client a page
  // fault and a zero fill per 4 KiB, and on a VM make it the slowest part of the copy.
  std::vector<std::unique_ptr<char[]>> spare;
};

// One WRITE: its data stays alive until its reply.
struct Chunk {
  Copy* copy;
  std::unique_ptr<char[]> data;
};

void start(Copy& c);

void written(int err, nfs_context* nfs, void* data, void* privateData) {
  std::unique_ptr<Chunk> chunk(static_cast<Chunk*>(privateData));
  Copy& c = *chunk->copy;
  --c.outstanding;
  c.spare.push_back(std::move(chunk->data));
  if (err < 0) {
    std::fprintf(stderr, "write failed: %s\n", static_cast<const char*>(data));
    c.failed = true;
    return;
  }
  start(c);
}

// Starts the next WRITE (its data read from the local file, as nfs-cp reads it).
void start(Copy& c) {
  if (c.failed || c.next >= c.size) return;
  auto chunk = std::make_unique<Chunk>();
  chunk->copy = &c;
  std::uint64_t n = std::min(c.chunk, c.size - c.next);
  if (c.spare.empty()) {
    chunk->data = std::make_unique_for_overwrite<char[]>(c.chunk);
  } else {
    chunk->data = std::move(c.spare.back());
    c.spare.pop_back();
  }
  if (::pread(c.in, chunk->data.get(), n, static_cast<off_t>(c.next)) != static_cast<ssize_t>(n)) {
    std::perror("read");
    c.failed = true;
    return;
  }
  if (nfs_pwrite_async(c.nfs, c.fh, c.next, n, chunk->data.get(), written, chunk.get()) != 0) {
    std::fprintf(stderr, "write: %s\n", nfs_get_error(c.nfs));
    c.failed = true;
    return;
  }
  chunk.release();
  c.next += n;
  ++c.outstanding;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s FILE URL [IN_FLIGHT [WRITE_KIB]]\n", argv[0]);
    return 2;
  }
  int inFlight = argc > 3 ? std::atoi(argv[3]) : 8;
  Copy c;
  if (argc > 4) c.chunk = std::uint64_t{1024} * std::strtoull(argv[4], nullptr, 10);
  c.in = ::open(argv[1], O_RDONLY);
  struct stat st {};
  if (c.in < 0 || ::fstat(c.in, &st) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  c.size = static_cast<std::uint64_t>(st.st_size);
  c.nfs = nfs_init_context();
  nfs_url* url = c.nfs == nullptr ? nullptr : nfs_parse_url_full(c.nfs, argv[2]);
  if (url == nullptr) {
    std::fprintf(stderr, "bad url %s\n", argv[2]);
    return 1;
  }
  std::string file = std::string(url->path) + url->file;
  if (nfs_mount(c.nfs, url->server, url->path) != 0 ||
      nfs_creat(c.nfs, url->file, 0644, &c.fh) != 0) {
    std::fprintf(stderr, "%s: %s\n", file.c_str(), nfs_get_error(c.nfs));
    return 1;
  }
  for (int i = 0; i < inFlight; ++i) start(c);
  while (c.outstanding > 0) {
    pollfd p{nfs_get_fd(c.nfs), static_cast<short>(nfs_which_events(c.nfs)), 0};
    if (::poll(&p, 1, -1) < 0 || nfs_service(c.nfs, p.revents) < 0) {
      std::fprintf(stderr, "connection: %s\n", nfs_get_error(c.nfs));
      return 1;
    }
  }
  if (c.failed || nfs_close(c.nfs, c.fh) != 0) {
    std::fprintf(stderr, "%s: %s\n", file.c_str(), nfs_get_error(c.nfs));
    return 1;
  }
  std::printf("copied %llu bytes\n", static_cast<unsigned long long>(c.size));
  nfs_destroy_url(url);
  nfs_destroy_context(c.nfs);
  ::close(c.in);
  return 0;
}
