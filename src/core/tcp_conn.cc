#include "core/tcp_conn.h"

#include "core/sendfile.h"

#include <boost/asio/any_completion_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <mutex>
#include <utility>

namespace core {

namespace {

using asio::ip::tcp;
using boost::system::error_code;

// One direction (read or write) of a connection. A deadline arms `timer` for each operation;
// the timer and the caller's cancellation both end the pending operation through `signal`, which
// is bound to that operation alone, so a read timing out leaves a pending write untouched.
struct Direction {
  explicit Direction(const asio::any_io_executor& ex) : timer(ex) {}

  asio::steady_timer timer;
  asio::cancellation_signal signal;
  Deadline deadline;
  std::uint64_t gen = 0;  // numbers the operations; a late timer or cancel checks it
  bool pending = false;
  bool timedOut = false;
  // The error that ended this direction (end of stream, reset). Later operations report it
  // again at once: the socket would not, since the readiness that ended it is not signalled
  // again, so a read after end of stream would otherwise wait forever.
  error_code ended;
};

// Everything the pending handlers may touch. Shared with them so that a handler that runs after
// the connection was destroyed (a timer that expired just as its read completed) stays safe.
// mu guards every member: Close, deadlines and cancellation may come from any thread.
struct TcpState {
  explicit TcpState(tcp::socket s)
      : socket(std::move(s)), read(socket.get_executor()), write(socket.get_executor()) {}

  std::mutex mu;
  tcp::socket socket;
  Direction read;
  Direction write;
  bool closed = false;
};

// Completion of one socket operation: settles the direction's state, turns an abort caused by
// the deadline into timed_out, and calls the caller's handler on the caller's executor.
struct Completion {
  std::shared_ptr<TcpState> state;
  Direction* dir;
  std::uint64_t gen;
  bool armed;
  IoHandler handler;
  asio::any_completion_executor executor;

  using executor_type = asio::any_completion_executor;
  executor_type get_executor() const noexcept { return executor; }
  using cancellation_slot_type = asio::cancellation_slot;
  cancellation_slot_type get_cancellation_slot() const noexcept { return dir->signal.slot(); }

  void operator()(error_code ec, std::size_t n) {
    bool timedOut = false;
    {
      std::lock_guard lock(state->mu);
      if (dir->gen == gen) {
        timedOut = dir->timedOut;
        dir->pending = false;
        if (armed) dir->timer.cancel();
        if (ec && ec != asio::error::operation_aborted) dir->ended = ec;
      }
    }
    if (timedOut && ec == asio::error::operation_aborted) ec = asio::error::timed_out;
    std::move(handler)(ec, n);
  }
};

// Completes an operation that failed before it started, through the connection's executor and
// then the handler's own.
void postResult(const asio::any_io_executor& ex, IoHandler handler, error_code ec) {
  asio::post(ex, asio::append(std::move(handler), ec, std::size_t{0}));
}

// Sends file bytes once the socket can take them: the first attempt is made at once, later ones
// after the socket reports room. Carries the completion's executor and cancellation slot, so a
// deadline or the caller's cancellation ends the wait like any other write.
struct SendFileOp {
  Completion done;
  int fd;
  std::uint64_t offset;
  std::size_t length;

  using executor_type = asio::any_completion_executor;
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
      if (done.state->closed) {
        ec = asio::error::operation_aborted;
      } else if (!attempt(ec, n)) {
        auto& socket = done.state->socket;
        socket.async_wait(tcp::socket::wait_write, std::move(*this));
        return;
      }
    }
    std::move(done)(ec, n);
  }
};

// Starts a read, write or file send on the socket under the state's lock: checks the connection's
// state, arms the deadline and the caller's cancellation, then hands a Completion to `issue`.
template <bool kRead, typename Issue>
void start(const std::shared_ptr<TcpState>& state, IoHandler handler, Issue issue) {
  auto ex = asio::get_associated_executor(handler, state->socket.get_executor());
  Direction& d = kRead ? state->read : state->write;
  std::unique_lock lock(state->mu);
  if (state->closed) {
    lock.unlock();
    postResult(state->socket.get_executor(), std::move(handler), asio::error::bad_descriptor);
    return;
  }
  if (d.ended) {
    lock.unlock();
    postResult(state->socket.get_executor(), std::move(handler), d.ended);
    return;
  }
  bool armed = d.deadline.has_value();
  if (armed && *d.deadline <= std::chrono::steady_clock::now()) {
    lock.unlock();
    postResult(state->socket.get_executor(), std::move(handler), asio::error::timed_out);
    return;
  }

  std::uint64_t gen = ++d.gen;
  d.pending = true;
  d.timedOut = false;
  Direction* dir = &d;

  if (auto slot = asio::get_associated_cancellation_slot(handler); slot.is_connected()) {
    slot.assign([state, dir, gen](asio::cancellation_type type) {
      std::lock_guard lock(state->mu);
      if (dir->pending && dir->gen == gen && !state->closed) dir->signal.emit(type);
    });
  }
  if (armed) {
    d.timer.expires_at(*d.deadline);
    d.timer.async_wait([state, dir, gen](error_code ec) {
      if (ec) return;
      std::lock_guard lock(state->mu);
      if (dir->pending && dir->gen == gen && !state->closed) {
        dir->timedOut = true;
        dir->signal.emit(asio::cancellation_type::all);
      }
    });
  }

  issue(state->socket, Completion{state, dir, gen, armed, std::move(handler), std::move(ex)});
}

class TcpConn final : public Conn {
 public:
  explicit TcpConn(tcp::socket socket) {
    error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    // sendfile is called on the descriptor directly and must not block.
    socket.native_non_blocking(true, ec);
    if (auto ep = socket.local_endpoint(ec); !ec) local_ = EndpointText(ep);
    if (auto ep = socket.remote_endpoint(ec); !ec) remote_ = EndpointText(ep);
    state_ = std::make_shared<TcpState>(std::move(socket));
  }

  ~TcpConn() override { Close(); }

  asio::any_io_executor get_executor() override { return state_->socket.get_executor(); }

  void AsyncReadSome(asio::mutable_buffer buffer, IoHandler handler) override {
    start<true>(state_, std::move(handler), [buffer](tcp::socket& socket, Completion done) {
      socket.async_read_some(buffer, std::move(done));
    });
  }

  void AsyncWriteSome(asio::const_buffer buffer, IoHandler handler) override {
    AsyncWriteSomeGathered(ConstBuffers(buffer), std::move(handler));
  }

  void AsyncWriteSomeGathered(const ConstBuffers& buffers, IoHandler handler) override {
    start<false>(state_, std::move(handler), [&buffers](tcp::socket& socket, Completion done) {
      socket.async_write_some(buffers, std::move(done));
    });
  }

  bool SendsFiles() const override { return true; }

  void AsyncSendFile(int fd, std::uint64_t offset, std::size_t length, IoHandler handler) override {
    start<false>(state_, std::move(handler), [&](tcp::socket& socket, Completion done) {
      SendFileOp op{std::move(done), fd, offset, length};
      error_code ec;
      std::size_t n = 0;
      if (op.attempt(ec, n)) {
        // Done at once: completes through the executor all the same, never inline.
        auto ex = socket.get_executor();
        asio::post(ex, asio::append(std::move(op.done), ec, n));
      } else {
        socket.async_wait(tcp::socket::wait_write, std::move(op));
      }
    });
  }

  void Close() override {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return;
    state_->closed = true;
    error_code ignored;
    state_->socket.close(ignored);
    state_->read.timer.cancel();
    state_->write.timer.cancel();
  }

  void SetReadDeadline(Deadline deadline) override {
    std::lock_guard lock(state_->mu);
    state_->read.deadline = deadline;
  }

  void SetWriteDeadline(Deadline deadline) override {
    std::lock_guard lock(state_->mu);
    state_->write.deadline = deadline;
  }

  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }

 private:
  std::shared_ptr<TcpState> state_;
  std::string local_;
  std::string remote_;
};

}  // namespace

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
