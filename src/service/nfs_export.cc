#include "service/nfs_export.h"

#include "nfs/handler.h"
#include "nfs/changeos.h"

namespace service {

boost::asio::awaitable<core::Result<void>> ServeNfs(std::string folder,
                                                    boost::asio::ip::tcp::acceptor& acceptor,
                                                    nfs::ServerOptions options) {
  auto fs = nfs::COS::Open(folder);
  if (!fs) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    co_return std::unexpected(fs.error());
  }
  std::shared_ptr<nfs::Handler> handler = nfs::NewCachingHandlerWithVerifierLimit(
      std::make_unique<nfs::NullAuthHandler>(*fs), 1024, 1024);
  nfs::Server server(handler, options);
  co_return co_await server.Serve(acceptor);
}

}  // namespace service
