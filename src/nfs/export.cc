#include "nfs/export.h"

#include "nfs/changeos.h"
#include "nfs/handler.h"

namespace nfs {
namespace {

// The handles the export keeps. A listing gives out a handle per entry: with fewer than a large
// folder holds, each listing evicts the handles the previous one made and makes them all again
// (a 10,000-entry folder with 1024 handles), and a client's handles go stale sooner. A kept
// handle costs about 200 bytes.
constexpr int kHandles = 32768;
constexpr int kListings = 1024;

}  // namespace

boost::asio::awaitable<core::Result<void>> ServeFolder(std::string folder,
                                                       boost::asio::ip::tcp::acceptor& acceptor,
                                                       ServerOptions options) {
  auto open = [folder = std::move(folder)]() -> core::Result<FileSystemPtr> {
    auto fs = COS::Open(folder);
    if (!fs) return std::unexpected(fs.error());
    return FileSystemPtr(std::move(*fs));
  };
  std::shared_ptr<Handler> handler = NewCachingHandlerWithVerifierLimit(
      NullAuthHandler::OpeningAtMount(std::move(open)), kHandles, kListings);
  Server server(handler, options);
  co_return co_await server.Serve(acceptor);
}

}  // namespace nfs
