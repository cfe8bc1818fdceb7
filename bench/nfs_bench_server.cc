// Serves a folder over NFSv3 the way a service exports it, for benchmarks against peer servers.
//
// Usage: nfs_bench_server FOLDER PORT [THREADS]
// MOUNT and NFS share one port on 127.0.0.1 (0 picks a free one); prints "listening on
// 127.0.0.1:<port>" once it accepts. Clients address the port directly, e.g.
//   nfs-ls "nfs://127.0.0.1/?version=3&nfsport=PORT&mountport=PORT"
// Connections are served on THREADS (default 2) single-threaded contexts, as the daemon serves
// them; the listener on a context of its own. SIGINT or SIGTERM end it.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/io_pool.h"
#include "core/platform.h"
#include "nfs/export.h"

int main(int argc, char** argv) {
  namespace asio = boost::asio;
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s FOLDER PORT [THREADS]\n", argv[0]);
    return 2;
  }
  int threads = argc > 3 ? std::atoi(argv[3]) : 2;
  core::LimitAllocatorCaches();  // as the daemon does
  core::IoPool connections(static_cast<unsigned>(std::max(1, threads)));
  nfs::ServerOptions options;
  options.connectionExecutor = [&connections] { return connections.Next(); };
  asio::io_context ctx(1);
  asio::ip::tcp::acceptor acceptor(
      ctx, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(),
                                   static_cast<unsigned short>(std::atoi(argv[2]))));
  std::printf("listening on 127.0.0.1:%u\n", acceptor.local_endpoint().port());
  std::fflush(stdout);
  asio::signal_set signals(ctx, SIGINT, SIGTERM);
  signals.async_wait([&](auto, int) { acceptor.close(); });
  int status = 0;
  asio::co_spawn(ctx, nfs::ServeFolder(argv[1], acceptor, std::move(options)),
                 [&](std::exception_ptr, core::Result<void> r) {
                   if (!r && !r.error().IsKind(core::ErrorKind::kCanceled)) {
                     std::fprintf(stderr, "nfs serve error: %s\n", r.error().text().c_str());
                     status = 1;
                   }
                   signals.cancel();
                 });
  ctx.run();
  return status;
}
