#include "proxy/listener.h"
#include "proxy/dial.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>

#include <atomic>

#include "core/accept_loop.h"
#include "core/log.h"
#include "core/task.h"
#include "core/tcp_conn.h"

namespace proxy {
namespace {

using asio::ip::tcp;
using boost::system::error_code;

// Counts the first try too: passes 1 to 20 may move on to another port, the 21st returns its
// error.
constexpr int kListenAttempts = 21;

class ListenerImpl final : public Listener {
 public:
  // The acceptor must already be bound, because local_endpoint() throws otherwise. The address is
  // read from the member, as the parameter has been moved from by then; this relies on acceptor_
  // being declared before addr_.
  ListenerImpl(std::shared_ptr<tcp::acceptor> acceptor, std::unique_ptr<QuicListener> quic)
      : acceptor_(std::move(acceptor)),
        quic_(std::move(quic)),
        addr_(core::EndpointText(acceptor_->local_endpoint())) {}
  ~ListenerImpl() override { Close(); }

  RawAddr Addr() const override { return RawAddr{"network", addr_}; }

  // The exchange lets only the first call through, so the destructor can follow an explicit Close.
  // An asio acceptor must not be used from two threads at once, hence the post to its executor;
  // the lambda's own reference keeps the acceptor alive if this object is gone by then.
  void Close() override {
    if (closed_.exchange(true)) return;
    asio::post(acceptor_->get_executor(), [a = acceptor_] {
      error_code ignored;
      a->close(ignored);
    });
    quic_->Close();
  }

 private:
  std::shared_ptr<tcp::acceptor> acceptor_;
  std::unique_ptr<QuicListener> quic_;
  std::string addr_;
  std::atomic<bool> closed_{false};
};

// Each step runs only while `ec` is clear, so the error reported at the end is that of the first
// step that failed.
core::Result<std::shared_ptr<tcp::acceptor>> listenTCP(const asio::any_io_executor& executor,
                                                       const std::string& host,
                                                       unsigned short port) {
  error_code ec;
  auto acceptor = std::make_shared<tcp::acceptor>(executor);
  tcp::endpoint local;
  // Without a host, one IPv6 socket with v6_only off takes IPv4 clients as well. If that fails,
  // IPv4 alone is used, on a fresh acceptor: the first may already be open, and opening it twice
  // is an error.
  if (host.empty()) {
    local = tcp::endpoint(tcp::v6(), port);
    acceptor->open(tcp::v6(), ec);
    if (!ec) acceptor->set_option(asio::ip::v6_only(false), ec);
    if (ec) {
      acceptor = std::make_shared<tcp::acceptor>(executor);
      local = tcp::endpoint(tcp::v4(), port);
      acceptor->open(tcp::v4(), ec);
    }
  } else {
    // Only IP literals pass; a name such as "localhost" is refused, not resolved.
    auto ip = asio::ip::make_address(host, ec);
    if (ec) return core::Fail(core::ErrorKind::kInvalid, "listen tcp " + host + ": not an IP address");
    local = tcp::endpoint(ip, port);
    acceptor->open(local.protocol(), ec);
  }
  // Has to come before bind to have an effect on it.
  if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor->bind(local, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(core::Error::FromCode(ec, "listen tcp " + local.address().to_string() + ":" + std::to_string(port)));
  return acceptor;
}

}  // namespace

core::Result<std::unique_ptr<Listener>> NewListener(asio::any_io_executor executor,
                                                    const std::string& address,
                                                    const fennox_utils::TlsConfig& tls,
                                                    ConnHandler handler,
                                                    ListenerOptions options) {
  auto hostPort = SplitHostPort(address);
  if (!hostPort) return std::unexpected(hostPort.error());
  auto& [host, portText] = *hostPort;
  bool anyPort = portText.find_first_not_of('0') == std::string::npos;
  unsigned port = 0;
  if (!anyPort && (portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos ||
                   (port = std::stoul(portText)) > 65535)) {
    return core::Fail(core::ErrorKind::kInvalid, "address " + address + ": invalid port");
  }
  auto serverTls = NewServerTlsContext(tls);
  if (!serverTls) return std::unexpected(serverTls.error());
  auto shared = std::make_shared<ConnHandler>(std::move(handler));
  auto onQuic = [shared](core::ConnPtr conn) {
    auto ex = conn->get_executor();
    core::Spawn(ex, "quic connection", (*shared)("quic", std::move(conn)));
  };

  for (int attempt = 1;; ++attempt) {
    auto acceptor = listenTCP(executor, host, static_cast<unsigned short>(port));
    if (!acceptor) {
      core::Log().Error("create listener error", {{"error", acceptor.error()}});
      return std::unexpected(acceptor.error());
    }
    auto bound = (*acceptor)->local_endpoint();
    std::string quicAddr = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                           std::to_string(bound.port());
    auto quic = QuicListener::Listen(executor, quicAddr, tls, onQuic, options.quic);
    if (!quic) {
      error_code ignored;
      (*acceptor)->close(ignored);
      if (anyPort && attempt < kListenAttempts) continue;
      core::Log().Error("create listener error", {{"error", quic.error()}});
      return std::unexpected(quic.error());
    }
    auto serve = [shared, ctx = *serverTls, timeout = options.handshakeTimeout](
                     tcp::socket socket) -> asio::awaitable<void> {
      auto raw = core::NewTcpConn(std::move(socket));
      auto handshake = AcceptTLS(std::move(raw), ctx, timeout);
      auto secured = co_await std::move(handshake);
      if (!secured) {
        core::Log().Debug("tls handshake error", {{"error", secured.error()}});
        co_return;
      }
      co_await (*shared)("tcp", std::move(*secured));
    };
    core::AcceptOptions accept;
    accept.name = "tunnel listener";
    accept.errorText = "accept connection error";
    accept.maxConnections = options.maxConnections;
    accept.connectionExecutor = options.connectionExecutor;
    auto loopAcceptor = *acceptor;
    core::Spawn(loopAcceptor->get_executor(), "tunnel listener",
                [](std::shared_ptr<tcp::acceptor> a, core::ConnTask<tcp::socket> serve,
                   core::AcceptOptions accept) -> asio::awaitable<void> {
                  co_await core::AcceptLoop(*a, std::move(serve), std::move(accept));
                  core::Log().Debug("listener closed error");
                }(loopAcceptor, serve, accept));
    return std::make_unique<ListenerImpl>(std::move(*acceptor), std::move(*quic));
  }
}

}  // namespace proxy
