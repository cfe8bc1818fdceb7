#include "service/nfs_export.h"

#include "nfs/handler.h"
#include "nfs/changeos.h"

namespace service {

boost::asio::awaitable<core::Result<void>> ServeNfs(std::string folder,
                                                    boost::asio::ip::tcp::acceptor& acceptor,
                                                    nfs::ServerOptions options) {
  auto open = [folder = std::move(folder)]() -> core::Result<nfs::FileSystemPtr> {
    auto fs = nfs::COS::Open(folder);
    if (!fs) return std::unexpected(fs.error());
    return nfs::FileSystemPtr(std::move(*fs));
  };
  std::shared_ptr<nfs::Handler> handler = nfs::NewCachingHandlerWithVerifierLimit(
      nfs::NullAuthHandler::OpeningAtMount(std::move(open)), 1024, 1024);
  nfs::Server server(handler, options);
  co_return co_await server.Serve(acceptor);
}

}  // namespace service
