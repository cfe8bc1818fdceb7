// Copies a local file into an NFS export, or a file of the export out to a local file, the way
// kernel clients do: several 1 MiB WRITEs or READs in flight on one connection (nfs-cp keeps one),
// through libnfs's asynchronous interface.
//
// Usage: nfs_copy in|out FILE URL [IN_FLIGHT [KIB]]
// URL as nfs-cp takes it ("nfs://127.0.0.1/dir/name?version=3&nfsport=P&mountport=P"). "in"
// copies FILE to URL, created (or truncated) there; "out" copies URL to FILE, created (or
// truncated). IN_FLIGHT (default 8) WRITEs or READs of KIB KiB each (default 1024) are kept
// outstanding. A copy in ends with the file closed, which COMMITs what was written UNSTABLE, as
// nfs-cp does.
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
  bool out = false;  // from the export to the local file
  std::uint64_t chunk = 1024 * 1024;  // bytes per WRITE or READ
  nfs_context* nfs = nullptr;
  nfsfh* fh = nullptr;
  int local = -1;
  std::uint64_t size = 0;
  std::uint64_t next = 0;  // offset of the next WRITE to start
  int outstanding = 0;
  bool failed = false;
  // Buffers of finished WRITEs, used again: a fresh one per WRITE would cost the client a page
  // fault and a zero fill per 4 KiB, and on a VM make it the slowest part of the copy.
  std::vector<std::unique_ptr<char[]>> spare;
};

// One WRITE or READ: a WRITE's data stays alive until its reply.
struct Chunk {
  Copy* copy;
  std::uint64_t offset = 0;
  std::unique_ptr<char[]> data;
};

void start(Copy& c);

// A WRITE's or READ's reply; a READ's data (err bytes) lives only during the call.
void done(int err, nfs_context* nfs, void* data, void* privateData) {
  std::unique_ptr<Chunk> chunk(static_cast<Chunk*>(privateData));
  Copy& c = *chunk->copy;
  --c.outstanding;
  if (chunk->data) c.spare.push_back(std::move(chunk->data));
  if (err < 0) {
    std::fprintf(stderr, "%s failed: %s\n", c.out ? "read" : "write", static_cast<const char*>(data));
    c.failed = true;
    return;
  }
  if (c.out && ::pwrite(c.local, data, static_cast<std::size_t>(err),
                        static_cast<off_t>(chunk->offset)) != err) {
    std::perror("write");
    c.failed = true;
    return;
  }
  start(c);
}

// Starts the next READ, or the next WRITE (its data read from the local file, as nfs-cp reads it).
void start(Copy& c) {
  if (c.failed || c.next >= c.size) return;
  auto chunk = std::make_unique<Chunk>();
  chunk->copy = &c;
  chunk->offset = c.next;
  std::uint64_t n = std::min(c.chunk, c.size - c.next);
  if (!c.out) {
    if (c.spare.empty()) {
      chunk->data = std::make_unique_for_overwrite<char[]>(c.chunk);
    } else {
      chunk->data = std::move(c.spare.back());
      c.spare.pop_back();
    }
    if (::pread(c.local, chunk->data.get(), n, static_cast<off_t>(c.next)) !=
        static_cast<ssize_t>(n)) {
      std::perror("read");
      c.failed = true;
      return;
    }
  }
  int started = c.out ? nfs_pread_async(c.nfs, c.fh, c.next, n, done, chunk.get())
                      : nfs_pwrite_async(c.nfs, c.fh, c.next, n, chunk->data.get(), done, chunk.get());
  if (started != 0) {
    std::fprintf(stderr, "%s: %s\n", c.out ? "read" : "write", nfs_get_error(c.nfs));
    c.failed = true;
    return;
  }
  chunk.release();
  c.next += n;
  ++c.outstanding;
}

}  // namespace

int main(int argc, char** argv) {
  std::string direction = argc > 1 ? argv[1] : "";
  if (argc < 4 || (direction != "in" && direction != "out")) {
    std::fprintf(stderr, "usage: %s in|out FILE URL [IN_FLIGHT [KIB]]\n", argv[0]);
    return 2;
  }
  int inFlight = argc > 4 ? std::atoi(argv[4]) : 8;
  Copy c;
  c.out = direction == "out";
  if (argc > 5) c.chunk = std::uint64_t{1024} * std::strtoull(argv[5], nullptr, 10);
  c.local = c.out ? ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644) : ::open(argv[2], O_RDONLY);
  struct stat st {};
  if (c.local < 0 || ::fstat(c.local, &st) != 0) {
    std::perror(argv[2]);
    return 1;
  }
  c.nfs = nfs_init_context();
  nfs_url* url = c.nfs == nullptr ? nullptr : nfs_parse_url_full(c.nfs, argv[3]);
  if (url == nullptr) {
    std::fprintf(stderr, "bad url %s\n", argv[3]);
    return 1;
  }
  std::string file = std::string(url->path) + url->file;
  bool opened = nfs_mount(c.nfs, url->server, url->path) == 0;
  if (opened && c.out) {
    struct nfs_stat_64 remote {};
    opened = nfs_open(c.nfs, url->file, O_RDONLY, &c.fh) == 0 && nfs_fstat64(c.nfs, c.fh, &remote) == 0;
    st.st_size = static_cast<off_t>(remote.nfs_size);
  } else if (opened) {
    opened = nfs_creat(c.nfs, url->file, 0644, &c.fh) == 0;
  }
  if (!opened) {
    std::fprintf(stderr, "%s: %s\n", file.c_str(), nfs_get_error(c.nfs));
    return 1;
  }
  c.size = static_cast<std::uint64_t>(st.st_size);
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
  ::close(c.local);
  return 0;
}
