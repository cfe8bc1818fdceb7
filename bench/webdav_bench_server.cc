// The WebDAV handler serving one folder, for comparisons with nginx and Apache on loopback: the
// handler mounted at "/" with no access hook, a recycle bin ".RecycleTrashBin", no skip rules.
//
// Usage: webdav_bench_server FOLDER PORT [THREADS]
// Listens on 127.0.0.1:PORT (0 picks a free port) and prints "listening on 127.0.0.1:<port>" once
// it accepts. THREADS (default 2) threads run the io_context. SIGINT or SIGTERM shut it down.
#include <cstdio>
#include <memory>

#include "serve_loopback.h"
#include "webdav/dir.h"
#include "webdav/handler.h"

int main(int argc, char** argv) {
  unsigned long port = 0, threads = 2;
  if (argc < 3 || argc > 4 || !bench::ParseNumber(argv[2], port) || port > 65535 ||
      (argc == 4 && (!bench::ParseNumber(argv[3], threads) || threads == 0 || threads > 256))) {
    std::fprintf(stderr, "usage: %s FOLDER PORT [THREADS]\n", argv[0]);
    return 2;
  }
  webdav::Handler handler;
  handler.Prefix = "/";
  handler.FileSystem = std::make_shared<webdav::Dir>(argv[1], ".RecycleTrashBin", nullptr);
  handler.LockSystem = webdav::NewMemLS();
  return bench::ServeOnLoopback(webdav::ServeWebdav(handler), port, threads);
}
