#include "nfs/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/random.h>

#include <algorithm>
#include <mutex>
#include <unordered_set>

#include "core/accept_loop.h"
#include "core/blocking.h"
#include "core/tcp_conn.h"
#include "nfs/log.h"
#include "nfs/record_reader.h"
#include "nfs/rpc.h"

namespace nfs {

namespace asio = boost::asio;
using ReplyChannel = asio::experimental::channel<void(boost::system::error_code, std::string)>;

struct Server::Impl : std::enable_shared_from_this<Impl> {
  std::shared_ptr<Handler> handler;
  ServerOptions options;
  std::once_flag idOnce;
  std::array<char, 8> id{};

  std::mutex mu;
  std::unordered_set<core::Conn*> conns;
  bool closed = false;

  // Takes the server's verifier, drawing one when it is all zero.
  core::Result<void> setId(const std::array<char, 8>& given) {
    core::Result<void> result;
    std::call_once(idOnce, [&] {
      id = given;
      if (std::all_of(id.begin(), id.end(), [](char c) { return c == 0; }) &&
          ::getentropy(id.data(), id.size()) != 0) {
        result = std::unexpected(core::Error::FromErrno(errno, "random source"));
      }
    });
    return result;
  }

  bool track(core::Conn* conn) {
    std::lock_guard lock(mu);
    if (closed) return false;
    conns.insert(conn);
    return true;
  }
  void untrack(core::Conn* conn) {
    std::lock_guard lock(mu);
    conns.erase(conn);
  }
  void closeAll() {
    std::lock_guard lock(mu);
    closed = true;
    for (core::Conn* c : conns) c->Close();
  }

  asio::awaitable<void> serveConn(std::shared_ptr<core::Conn> conn);
};

namespace {

// Sends the replies of one connection in the order they come; a failed write closes the
// connection.
asio::awaitable<void> writeReplies(std::shared_ptr<core::Conn> conn,
                                   std::shared_ptr<ReplyChannel> replies) {
  for (;;) {
    auto [ec, reply] = co_await replies->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    if (auto w = co_await core::WriteAll(*conn, asio::buffer(reply)); !w) {
      Log().Debug("error writing reply: " + w.error().text());
      conn->Close();
      break;
    }
  }
  replies->close();
}

}  // namespace

asio::awaitable<void> Server::Impl::serveConn(std::shared_ptr<core::Conn> conn) {
  if (!track(conn.get())) {
    conn->Close();
    co_return;
  }
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  auto replies = std::make_shared<ReplyChannel>(ex, 0);
  asio::co_spawn(ex, writeReplies(conn, replies), asio::detached);
  std::string remote = conn->RemoteAddr();
  RecordReader reader(*conn, options.recordReadTimeout, options.maxRecordSize);
  for (;;) {
    auto record = co_await reader.Next();
    if (!record) {
      if (!record.error().Is(core::ErrEOF)) Log().Debug("closing " + remote + ": " + record.error().text());
      break;
    }
    auto call = ParseCall(*record);
    if (!call) {
      Log().Debug("closing " + remote + ": " + call.error().text());
      break;
    }
    if (Log().Enabled(LogLevel::kTrace)) Log().Trace("request: " + DescribeCall(*call));
    // File-system work runs on the blocking pool; the reply comes back to this connection.
    std::string reply = co_await core::RunBlocking([&] {
      return registeredHandlers().Dispatch(*call, *handler, id, remote);
    });
    auto [ec] = co_await replies->async_send(boost::system::error_code{}, std::move(reply),
                                             asio::as_tuple(asio::use_awaitable));
    if (ec) {
      Log().Error("error sending response: " + ec.message());
      break;
    }
  }
  replies->close();
  conn->Close();
  untrack(conn.get());
}

Server::Server(std::shared_ptr<Handler> handler, ServerOptions options)
    : impl_(std::make_shared<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->options = options;
}

Server::~Server() = default;

asio::awaitable<core::Result<void>> Server::Serve(asio::ip::tcp::acceptor& acceptor) {
  auto impl = impl_;
  if (auto r = impl->setId(ID); !r) co_return std::unexpected(r.error());
  ID = impl->id;
  core::AcceptOptions accept;
  accept.name = "nfs";
  accept.errorText = "nfs accept error";
  accept.maxConnections = impl->options.maxConnections;
  // The loop is made in a statement of its own: GCC 12 may destroy the temporaries of a co_await
  // expression twice, and the closure below owns a reference to impl.
  auto loop = core::AcceptLoop(
      acceptor,
      // Not a coroutine lambda: a connection may outlive the loop and the closure with it.
      [impl](asio::ip::tcp::socket socket) {
        return impl->serveConn(core::NewTcpConn(std::move(socket)));
      },
      accept);
  co_await std::move(loop);
  boost::system::error_code ignored;
  acceptor.close(ignored);
  impl->closeAll();
  co_return std::unexpected(core::Error(core::ErrorKind::kCanceled, "listener closed"));
}

asio::awaitable<void> Server::ServeConn(core::ConnPtr conn) {
  auto impl = impl_;
  if (auto r = impl->setId(ID); !r) {
    Log().Error("nfs: " + r.error().text());
    co_return;
  }
  // The reader and the writer of a connection share its reply channel: one strand for both.
  std::shared_ptr<core::Conn> shared(std::move(conn));
  co_await asio::co_spawn(asio::make_strand(shared->get_executor()), impl->serveConn(shared),
                          asio::use_awaitable);
}

}  // namespace nfs
