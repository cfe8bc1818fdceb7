/*
 * Runs reads, writes and file sends on a TCP socket, with optional deadlines and cancellation. The
 * asynchronous calls go through tcp_detail::Start, which checks the shared TcpState under its lock
 * and passes on a Completion; that object settles the direction's state and then calls the
 * caller's handler. Pending operations and timer waits hold the state by shared pointer, so they
 * may finish after the connection object is gone.
 */
#include "core/tcp_conn.h"

#include <boost/asio/error.hpp>

#include "core/sendfile.h"

namespace core {

namespace tcp_detail {

// A read due at 10 s may finish at 1 s and be followed by one due at 11 s: the wait still fires at
// 10 s, finds the new deadline ahead and re-arms for 11 s.
void ArmTimer(const std::shared_ptr<TcpState>& state, Direction& dir, Clock::time_point at) {
  dir.armedAt = at;
  std::uint64_t arm = ++dir.armGen;
  dir.timer.expires_at(at);
  dir.timer.async_wait([state, d = &dir, arm](error_code ec) {
    if (ec) return;  // superseded by an earlier deadline, or closed
    std::lock_guard lock(state->mu);
    // A wait that had expired just before it was replaced still arrives without an error, and only
    // its number shows that it is stale.
    if (d->armGen != arm) return;
    d->armedAt.reset();
    if (state->closed || !d->pending || !d->opDeadline) return;
    if (*d->opDeadline <= Clock::now()) {
      // Set before the signal, since Completion reads it to report the abort as a timeout.
      d->timedOut = true;
      d->signal.emit(asio::cancellation_type::all);
    } else {
      ArmTimer(state, *d, *d->opDeadline);
    }
  });
}

}  // namespace tcp_detail

namespace {

using asio::ip::tcp;
using boost::system::error_code;
using tcp_detail::Completion;
using tcp_detail::TcpState;

// Sends file bytes once the socket can take them: the first attempt is made at once, later ones
// after the socket reports room. Carries the completion's executor and cancellation slot, so a
// deadline or the caller's cancellation ends the wait like any other write.
struct SendFileOp {
  Completion<IoHandler> done;
  // Borrowed: nothing here closes it, so the caller must keep it open until the handler runs.
  int fd;
  std::uint64_t offset;
  std::size_t length;

  using executor_type = Completion<IoHandler>::executor_type;
  executor_type get_executor() const noexcept { return done.executor; }
  using cancellation_slot_type = asio::cancellation_slot;
  cancellation_slot_type get_cancellation_slot() const noexcept { return done.get_cancellation_slot(); }

  // Tries to send; true when the operation completed (done has been handed its result).
  // Requires the state's lock.
  bool attempt(error_code& ec, std::size_t& n) {
    n = SendFileSome(done.state->socket.native_handle(), fd, offset, length, ec);
    return ec != asio::error::would_block;
  }

  void operator()(error_code ec) {
    std::size_t n = 0;
    if (!ec) {
      std::unique_lock lock(done.state->mu);
      // Close may have come between the socket's report and this call, and the descriptor must not
      // be used after it.
      if (done.state->closed) {
        ec = asio::error::operation_aborted;
      } else if (!attempt(ec, n)) {
        auto& socket = done.state->socket;
        // The wait starts under the lock, so Close cannot come in between. The move empties this
        // object, hence the immediate return.
        socket.async_wait(tcp::socket::wait_write, std::move(*this));
        return;
      }
    }
    // The lock is released by now, as it must be: Completion takes the same mutex.
    std::move(done)(ec, n);
  }
};

}  // namespace

TcpConn::TcpConn(tcp::socket socket) {
  error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  // Saved as text now, because a closed socket can no longer be asked; a failed query leaves the
  // string empty.
  if (auto ep = socket.local_endpoint(ec); !ec) local_ = EndpointText(ep);
  if (auto ep = socket.remote_endpoint(ec); !ec) remote_ = EndpointText(ep);
  state_ = std::make_shared<TcpState>(std::move(socket));
}

TcpConn::~TcpConn() { Close(); }

asio::any_io_executor TcpConn::get_executor() { return state_->socket.get_executor(); }

void TcpConn::AsyncReadSome(asio::mutable_buffer buffer, IoHandler handler) {
  startRead(state_, std::move(handler), buffer);
}

void TcpConn::AsyncWriteSome(asio::const_buffer buffer, IoHandler handler) {
  startWrite(state_, std::move(handler), ConstBuffers(buffer));
}

void TcpConn::AsyncWriteSomeGathered(const ConstBuffers& buffers, IoHandler handler) {
  startWrite(state_, std::move(handler), buffers);
}

void TcpConn::AsyncSendFile(int fd, std::uint64_t offset, std::size_t length, IoHandler handler) {
  auto issue = [&](tcp_detail::Socket& socket, Completion<IoHandler> done) {
    SendFileOp op{std::move(done), fd, offset, length};
    error_code ec;
    std::size_t n = 0;
    // Start calls this with the lock held, which attempt needs. Running the handler inline would
    // make Completion lock the same mutex again.
    if (op.attempt(ec, n)) {
      // Done at once: completes through the executor all the same, never inline.
      auto ex = socket.get_executor();
      asio::post(ex, asio::append(std::move(op.done), ec, n));
    } else {
      socket.async_wait(tcp::socket::wait_write, std::move(op));
    }
  };
  tcp_detail::Start<false>(state_, std::move(handler), issue);
}

std::size_t TcpConn::TryWriteSome(const ConstBuffers& buffers, error_code& ec, bool moreFollows) {
  std::lock_guard lock(state_->mu);
  auto& d = state_->write;
  if (state_->closed) {
    ec = asio::error::bad_descriptor;
    return 0;
  }
  if (d.ended) {
    ec = d.ended;
    return 0;
  }
  std::size_t n = state_->socket.send(buffers, moreFollows ? tcp_detail::kMoreFollows : 0, ec);
  // A full socket buffer is temporary and is not recorded; another error is kept, so that later
  // writes fail with it at once.
  if (ec && ec != asio::error::would_block) d.ended = ec;
  return n;
}

void TcpConn::Close() {
  std::lock_guard lock(state_->mu);
  if (state_->closed) return;
  state_->closed = true;
  error_code ignored;
  state_->socket.close(ignored);
  // Without this the timer's wait would keep the state alive until its deadline.
  state_->read.timer.cancel();
  state_->write.timer.cancel();
}

void TcpConn::SetReadDeadline(Deadline deadline) {
  std::lock_guard lock(state_->mu);
  state_->read.deadline = deadline;
}

void TcpConn::SetWriteDeadline(Deadline deadline) {
  std::lock_guard lock(state_->mu);
  state_->write.deadline = deadline;
}

ConnPtr NewTcpConn(asio::ip::tcp::socket socket) {
  return std::make_unique<TcpConn>(std::move(socket));
}

std::string EndpointText(const asio::ip::tcp::endpoint& endpoint) {
  asio::ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  std::string out;
  if (address.is_v6()) {
    out.append("[").append(address.to_string()).append("]");
  } else {
    out = address.to_string();
  }
  out.append(":").append(std::to_string(endpoint.port()));
  return out;
}

}  // namespace core
