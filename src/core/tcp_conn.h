// Conn over a connected TCP socket.
#pragma once

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "core/conn.h"
#include "core/tcp_socket.h"

namespace core {

namespace tcp_detail {

using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// One direction (read or write) of a connection. The caller's cancellation and a passed deadline
// both end the pending operation through `signal`, which is bound to that operation alone, so a
// read timing out leaves a pending write untouched.
//
// The deadline timer is armed lazily: an operation arms it only when it is not running or runs
// for a later time. An operation that completes leaves it running; when it fires it ends the
// operation pending then if that operation's deadline has passed, and otherwise re-arms for it.
// A connection that sets a fresh deadline for every request so touches the timer about once per
// deadline period rather than twice per operation (arming and cancelling each cost a system call
// and a handler run). Close cancels it.
struct Direction {
  explicit Direction(const asio::any_io_executor& ex) : timer(ex) {}

  asio::steady_timer timer;
  asio::cancellation_signal signal;
  Deadline deadline;    // for operations started from now on
  Deadline opDeadline;  // of the pending operation
  std::optional<Clock::time_point> armedAt;  // expiry of the timer's wait, when one runs
  std::uint64_t armGen = 0;  // numbers the timer's waits; a superseded wait checks it
  std::uint64_t gen = 0;     // numbers the operations; a late timer or cancel checks it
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
  explicit TcpState(asio::ip::tcp::socket s)
      : socket(std::move(s)), read(socket.get_executor()), write(socket.get_executor()) {}

  std::mutex mu;
  Socket socket;
  Direction read;
  Direction write;
  bool closed = false;
};

// Runs the direction's timer until `at` (earlier than any wait running). Requires the state's lock.
void ArmTimer(const std::shared_ptr<TcpState>& state, Direction& dir, Clock::time_point at);

// Completion of one socket operation: settles the direction's state, turns an abort caused by
// the deadline into timed_out, and calls the caller's handler, through the handler's own
// executor (Asio dispatches to it).
template <typename Handler>
struct Completion {
  using executor_type = asio::associated_executor_t<Handler, asio::any_io_executor>;
  using cancellation_slot_type = asio::cancellation_slot;

  std::shared_ptr<TcpState> state;
  Direction* dir;
  std::uint64_t gen;
  Handler handler;
  executor_type executor;

  executor_type get_executor() const noexcept { return executor; }
  cancellation_slot_type get_cancellation_slot() const noexcept { return dir->signal.slot(); }

  void operator()(error_code ec, std::size_t n) {
    bool timedOut = false;
    {
      std::lock_guard lock(state->mu);
      if (dir->gen == gen) {
        timedOut = dir->timedOut;
        dir->pending = false;
        if (ec && ec != asio::error::operation_aborted) dir->ended = ec;
      }
    }
    if (timedOut && ec == asio::error::operation_aborted) ec = asio::error::timed_out;
    std::move(handler)(ec, n);
  }
};

// Starts a read, write or file send on the socket under the state's lock: checks the connection's
// state, arms the deadline and the caller's cancellation, then hands a Completion to `issue`.
// An operation that fails before it starts completes through the connection's executor.
template <bool kRead, typename Handler, typename Issue>
void Start(const std::shared_ptr<TcpState>& state, Handler handler, Issue issue) {
  auto ex = asio::get_associated_executor(handler, state->socket.get_executor());
  Direction& d = kRead ? state->read : state->write;
  std::unique_lock lock(state->mu);
  error_code failed;
  if (state->closed) {
    failed = asio::error::bad_descriptor;
  } else if (d.ended) {
    failed = d.ended;
  } else if (d.deadline && *d.deadline <= Clock::now()) {
    failed = asio::error::timed_out;
  }
  if (failed) {
    lock.unlock();
    asio::post(state->socket.get_executor(), asio::append(std::move(handler), failed, std::size_t{0}));
    return;
  }

  std::uint64_t gen = ++d.gen;
  d.pending = true;
  d.timedOut = false;
  d.opDeadline = d.deadline;
  Direction* dir = &d;

  if (auto slot = asio::get_associated_cancellation_slot(handler); slot.is_connected()) {
    slot.assign([state, dir, gen](asio::cancellation_type type) {
      std::lock_guard lock(state->mu);
      if (dir->pending && dir->gen == gen && !state->closed) dir->signal.emit(type);
    });
  }
  if (d.opDeadline && (!d.armedAt || *d.armedAt > *d.opDeadline)) ArmTimer(state, d, *d.opDeadline);

  issue(state->socket, Completion<Handler>{state, dir, gen, std::move(handler), std::move(ex)});
}

}  // namespace tcp_detail

// A Conn over a connected TCP socket: gathered writes with writev, files with sendfile, and
// reads that, once one has emptied the socket, wait for epoll's report of more instead of trying
// the socket at once (tcp_detail::Socket).
// Addresses are printed as host:port, IPv6 in brackets.
//
// Besides the Conn interface, whose operations take a type-erased handler, it offers the same
// read and gathered write as Asio initiating functions (async_read_some, async_write_some): a
// caller that knows it holds a TcpConn (the HTTP server, on every request) keeps its completion
// handler's own type and executor, which saves a heap allocation and several indirect calls per
// operation. Both forms run the same code and follow the Conn rules.
class TcpConn final : public Conn {
 public:
  // Takes ownership of a connected socket.
  explicit TcpConn(asio::ip::tcp::socket socket);
  ~TcpConn() override;

  template <typename Token>
  auto async_read_some(asio::mutable_buffer buffer, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, const std::shared_ptr<tcp_detail::TcpState>& state,
           asio::mutable_buffer buffer) { startRead(state, std::move(handler), buffer); },
        token, state_, buffer);
  }

  template <typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, const std::shared_ptr<tcp_detail::TcpState>& state,
           const ConstBuffers& buffers) { startWrite(state, std::move(handler), buffers); },
        token, state_, buffers);
  }

  // Writes what the socket takes at once, without waiting and without a handler: the bytes
  // written (from the buffers, in order); 0 with would_block when the socket's buffer is full;
  // 0 with the error that ended the connection. Counts as a write for the one-write rule; no
  // deadline applies, since it never waits. Most answers fit the socket's buffer whole, and
  // writing them so saves a completion's trip through the scheduler. With moreFollows the bytes
  // may wait in the socket for the next write (a head before a file sent with AsyncSendFile).
  std::size_t TryWriteSome(const ConstBuffers& buffers, boost::system::error_code& ec, bool moreFollows = false);

  asio::any_io_executor get_executor() override;
  void AsyncReadSome(asio::mutable_buffer buffer, IoHandler handler) override;
  void AsyncWriteSome(asio::const_buffer buffer, IoHandler handler) override;
  void AsyncWriteSomeGathered(const ConstBuffers& buffers, IoHandler handler) override;
  bool SendsFiles() const override { return true; }
  void AsyncSendFile(int fd, std::uint64_t offset, std::size_t length, IoHandler handler) override;
  void Close() override;
  void SetReadDeadline(Deadline deadline) override;
  void SetWriteDeadline(Deadline deadline) override;
  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }

 private:
  template <typename Handler>
  static void startRead(const std::shared_ptr<tcp_detail::TcpState>& state, Handler handler,
                        asio::mutable_buffer buffer) {
    tcp_detail::Start<true>(state, std::move(handler), [buffer](auto& socket, auto done) {
      socket.AsyncReceive(buffer, std::move(done));
    });
  }

  template <typename Handler>
  static void startWrite(const std::shared_ptr<tcp_detail::TcpState>& state, Handler handler,
                         const ConstBuffers& buffers) {
    tcp_detail::Start<false>(state, std::move(handler), [&buffers](auto& socket, auto done) {
      socket.async_write_some(buffers, std::move(done));
    });
  }

  std::shared_ptr<tcp_detail::TcpState> state_;
  std::string local_;
  std::string remote_;
};

// Takes ownership of a connected socket.
ConnPtr NewTcpConn(asio::ip::tcp::socket socket);

// "host:port" text of an endpoint: "127.0.0.1:80", "[::1]:80".
std::string EndpointText(const asio::ip::tcp::endpoint& endpoint);

}  // namespace core
