#include "nfs/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <unordered_set>

#include "core/accept_loop.h"
#include "core/blocking.h"
#include "core/task.h"
#include "core/tcp_conn.h"
#include "nfs/log.h"
#include "nfs/record_reader.h"
#include "nfs/rpc.h"

namespace nfs {

namespace asio = boost::asio;
using ReplyChannel = asio::experimental::channel<void(boost::system::error_code, ReplyRecord)>;

namespace {

std::int64_t ticksNow() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

// A served connection, as the server sees it when it makes room for a new one.
struct Tracked {
  core::Conn* conn = nullptr;
  std::string remote;
  // Since when (steady clock ticks) it has been waiting for its next request with no reply owed;
  // 0 while it is busy.
  std::atomic<std::int64_t> waitingSince{0};
  bool closing = false;  // closed to make room; guarded by the server's mutex
};

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Impl> {
  std::shared_ptr<Handler> handler;
  ServerOptions options;
  RecordPool records;
  std::once_flag idOnce;
  std::array<char, 8> id{};

  std::mutex mu;
  std::unordered_set<Tracked*> conns;
  std::size_t closing = 0;  // of conns, those closed to make room and not yet ended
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

  // Adds a new connection, first closing the one waiting longest when the server is near its
  // cap; false once the server has closed.
  bool track(Tracked* conn) {
    std::lock_guard lock(mu);
    if (closed) return false;
    std::size_t max = options.maxConnections;
    if (max > 0 && conns.size() - closing >= max - max / 8) makeRoom();
    conns.insert(conn);
    return true;
  }
  void makeRoom() {
    Tracked* oldest = nullptr;
    std::int64_t oldestSince = 0;
    for (Tracked* t : conns) {
      std::int64_t since = t->waitingSince.load(std::memory_order_relaxed);
      if (t->closing || since == 0 || (oldest != nullptr && since >= oldestSince)) continue;
      oldest = t;
      oldestSince = since;
    }
    if (oldest == nullptr) return;
    oldest->closing = true;
    ++closing;
    Log().Debug("closing " + oldest->remote + " to make room for a new connection");
    oldest->conn->Close();
  }
  void untrack(Tracked* conn) {
    std::lock_guard lock(mu);
    if (conn->closing) --closing;
    conns.erase(conn);
  }
  void closeAll() {
    std::lock_guard lock(mu);
    closed = true;
    for (Tracked* t : conns) t->conn->Close();
  }

  asio::awaitable<void> serveConn(std::shared_ptr<core::Conn> conn);

  // Runs one call: its reply (empty when it may not block and would have), or an error (a
  // procedure that threw, logged) that closes the connection.
  std::pair<boost::system::error_code, ReplyRecord> run(const Call& call, const std::string& remote,
                                                        bool mayBlock, bool sendsFiles) {
    try {
      // Moved into the pair: a braced {} for the code would pick the constructor that copies.
      ReplyRecord reply =
          registeredHandlers().Dispatch(call, *handler, id, remote, mayBlock, sendsFiles);
      return {boost::system::error_code{}, std::move(reply)};
    } catch (const std::exception& e) {
      Log().Error("nfs: " + DescribeCall(call) + " failed: " + e.what());
      return {asio::error::operation_aborted, ReplyRecord{}};
    }
  }
};

namespace {

// One request being answered: its reply arrives on its own one-slot channel, on the connection's
// strand. An error code instead of a reply (a procedure that threw) closes the connection.
struct Pending {
  explicit Pending(const asio::any_io_executor& ex) : reply(ex, 1) {}
  ReplyChannel reply;
};
using PendingQueue =
    asio::experimental::channel<void(boost::system::error_code, std::shared_ptr<Pending>)>;
using DoneSignal = asio::experimental::channel<void(boost::system::error_code)>;

// Requests of one connection answered at once: the next ones are read and started while earlier
// ones run, and reading pauses when this many are waiting for their turn to be written.
constexpr std::size_t kMaxInFlight = 16;

// The reply side of a connection, shared by its reader and its writer on the connection's strand.
struct Replies {
  Replies(const asio::any_io_executor& ex, Tracked& tracked)
      : queue(ex, kMaxInFlight), done(ex, 1), tracked(tracked) {}

  // The reader waits for the next request: the connection counts as waiting once no reply is
  // owed.
  void readerWaits() {
    readerWaiting = true;
    if (unwritten == 0) tracked.waitingSince = ticksNow();
  }
  void readerBusy() {
    readerWaiting = false;
    tracked.waitingSince = 0;
  }
  void written() {
    if (--unwritten == 0 && readerWaiting) tracked.waitingSince = ticksNow();
  }

  PendingQueue queue;
  DoneSignal done;
  // Replies queued for the writer and not yet written. While there are none, the reply of a call
  // answered at once is next in order, and the reader writes it itself.
  std::size_t unwritten = 0;
  bool readerWaiting = false;
  Tracked& tracked;  // outlives the writer: the reader ends after it
};

// Writes a whole reply; false (logged) when the connection failed. On a TCP connection what the
// socket takes at once is written without waiting, which saves a completion's trip through the
// scheduler for almost every reply.
asio::awaitable<bool> writeBytes(core::Conn& conn, core::TcpConn* tcp, std::string_view reply) {
  core::ConstBuffers rest(asio::buffer(reply));
  if (tcp != nullptr) {
    boost::system::error_code ec;
    rest.Consume(tcp->TryWriteSome(rest, ec));
    if (ec && ec != asio::error::would_block) {
      Log().Debug("error writing reply: " + core::ConnError(ec).text());
      co_return false;
    }
  }
  if (rest.empty()) co_return true;
  if (auto w = co_await core::WriteAll(conn, rest); !w) {
    Log().Debug("error writing reply: " + w.error().text());
    co_return false;
  }
  co_return true;
}

// Writes a reply record, the file bytes it ends with sent from the file. A file that ends before
// the bytes the reply announced (cut short since it was examined) cannot complete the record:
// the connection is given up, and the client asks again on a new one.
asio::awaitable<bool> writeReply(core::Conn& conn, core::TcpConn* tcp, const ReplyRecord& reply) {
  if (!co_await writeBytes(conn, tcp, reply.bytes)) co_return false;
  if (!reply.file) co_return true;
  const FileTail& tail = *reply.file;
  auto sent = co_await core::SendFileAll(conn, tail.file.Get(), tail.offset, tail.length);
  if (!sent) {
    Log().Debug("error sending read data: " + sent.error().text());
    co_return false;
  }
  static constexpr char kZeros[4] = {};
  std::size_t pad = xdr::Pad(tail.length);
  co_return pad == 0 || co_await writeBytes(conn, tcp, std::string_view(kZeros, pad));
}

// Writes the replies of one connection in the order the requests came, each once it is ready. A
// failed write closes the connection and the queue, so the reader stops too. The reader ends it
// (a null entry) and waits for its done signal, which is given however it ends.
asio::awaitable<void> writeReplies(std::shared_ptr<core::Conn> conn,
                                   std::shared_ptr<Replies> replies) {
  struct SignalDone {
    Replies& replies;
    ~SignalDone() {
      replies.queue.close();
      replies.done.try_send(boost::system::error_code{});
    }
  } signalDone{*replies};
  core::TcpConn* tcp = dynamic_cast<core::TcpConn*>(conn.get());
  for (;;) {
    auto [ec, pending] = co_await replies->queue.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec || !pending) break;  // a null entry: the reader has ended
    auto [failed, reply] = co_await pending->reply.async_receive(asio::as_tuple(asio::use_awaitable));
    bool written = false;
    if (!failed) written = co_await writeReply(*conn, tcp, reply);
    if (!written) {
      conn->Close();
      break;
    }
    replies->written();
  }
}

}  // namespace

asio::awaitable<void> Server::Impl::serveConn(std::shared_ptr<core::Conn> conn) {
  Tracked tracked;
  tracked.conn = conn.get();
  tracked.waitingSince = ticksNow();  // for its first request
  tracked.remote = conn->RemoteAddr();
  const std::string& remote = tracked.remote;
  if (!track(&tracked)) {
    conn->Close();
    co_return;
  }
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  auto replies = std::make_shared<Replies>(ex, tracked);
  core::Spawn(ex, "nfs reply writer", writeReplies(conn, replies));
  core::TcpConn* tcp = dynamic_cast<core::TcpConn*>(conn.get());
  const bool sendsFiles = conn->SendsFiles();
  RecordReader reader(*conn, options.idleTimeout, options.recordTimeout, options.maxRecordSize);
  for (;;) {
    Record record = records.Take();
    replies->readerWaits();
    auto next = co_await reader.Next(record);
    replies->readerBusy();
    if (!next) {
      if (!next.error().Is(core::ErrEOF)) {
        Log().Debug("closing " + remote + ": " + next.error().text());
      }
      break;
    }
    // The call's fields point into the record, which the task below owns.
    auto call = ParseCall(record.bytes());
    if (!call) {
      Log().Debug("closing " + remote + ": " + call.error().text());
      break;
    }
    if (Log().Enabled(LogLevel::kTrace)) Log().Trace("request: " + DescribeCall(*call));
    // A call placed on the strand is answered now, unless it would have waited for the disk: it
    // then runs on the pool after all.
    // File data is sent from the file while the client waits for this reply alone. With further
    // requests already here (a client keeping several READs in flight) it is copied into the
    // reply: a 1 MiB READ copied leaves in one write, where sending it from the file takes its
    // turns as the socket drains, and 8 READs in flight ran 20% slower that way.
    std::optional<std::pair<boost::system::error_code, ReplyRecord>> answered;
    if (registeredHandlers().Where(*call, *handler) == Runs::kInline) {
      auto answer = run(*call, remote, false, sendsFiles && !reader.Buffered());
      if (answer.first || !answer.second.bytes.empty()) answered = std::move(answer);
    }
    if (answered) records.Give(std::move(record));
    if (answered && replies->unwritten == 0) {
      if (answered->first) break;
      if (!co_await writeReply(*conn, tcp, answered->second)) break;
      continue;
    }
    auto pending = std::make_shared<Pending>(ex);
    ++replies->unwritten;
    auto [ec] = co_await replies->queue.async_send(boost::system::error_code{}, pending,
                                                   asio::as_tuple(asio::use_awaitable));
    if (ec) break;  // the writer has ended
    if (answered) {
      pending->reply.try_send(answered->first, std::move(answered->second));
      continue;
    }
    // The reply of a call run on the blocking pool comes back to this connection's strand. Its
    // file data (not in memory, or the call would have been answered inline) is read into the
    // reply there: sent from the file, it would make this connection's thread wait for the disk.
    core::PostBlocking(ex, [self, remote, pending, record = std::move(record),
                            call = *call]() mutable {
      auto [failed, reply] = self->run(call, remote, true, false);
      self->records.Give(std::move(record));
      return [pending = std::move(pending), failed, reply = std::move(reply)]() mutable {
        pending->reply.try_send(failed, std::move(reply));
      };
    });
  }
  // Lets the writer finish the replies already started (a closed queue means it has ended), then
  // ends the connection.
  co_await replies->queue.async_send(boost::system::error_code{}, nullptr,
                                     asio::as_tuple(asio::use_awaitable));
  co_await replies->done.async_receive(asio::as_tuple(asio::use_awaitable));
  conn->Close();
  untrack(&tracked);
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
  accept.connectionExecutor = impl->options.connectionExecutor;
  co_await core::AcceptLoop(
      acceptor,
      // Not a coroutine lambda: a connection may outlive the loop and the closure with it.
      [impl](asio::ip::tcp::socket socket) {
        return impl->serveConn(core::NewTcpConn(std::move(socket)));
      },
      accept);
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
  // The reader and the writer of a connection share its reply channel: one strand for both (the
  // connection's own executor when it runs its handlers one at a time already).
  std::shared_ptr<core::Conn> shared(std::move(conn));
  asio::any_io_executor ex = shared->get_executor();
  if (!core::IsSerial(ex)) ex = core::ConnectionStrand(ex);
  co_await asio::co_spawn(ex, impl->serveConn(shared), asio::use_awaitable);
}

}  // namespace nfs
