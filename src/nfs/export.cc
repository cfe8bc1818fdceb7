#include "nfs/export.h"

#include "nfs/changeos.h"
#include "nfs/handler.h"

namespace nfs {

boost::asio::awaitable<core::Result<void>> ServeFolder(std::string folder,
                                                       boost::asio::ip::tcp::acceptor& acceptor,
                                                       ServerOptions options) {
  auto open = [folder = std::move(folder)]() -> core::Result<FileSystemPtr> {
    auto fs = COS::Open(folder);
    if (!fs) return std::unexpected(fs.error());
    return FileSystemPtr(std::move(*fs));
  };
  std::shared_ptr<Handler> handler = NewCachingHandlerWithVerifierLimit(
      NullAuthHandler::OpeningAtMount(std::move(open)), 1024, 1024);
  Server server(handler, options);
  co_return co_await server.Serve(acceptor);
}

}  // namespace nfs
