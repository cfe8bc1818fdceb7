// The socket a TcpConn holds: a TCP socket whose receive waits for the reactor's report of new
// bytes once a read has left the socket empty.
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/detail/bind_handler.hpp>
#include <boost/asio/detail/fenced_block.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_cont_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <memory>
#include <utility>

namespace core {

namespace asio = boost::asio;

namespace tcp_detail {

using boost::system::error_code;

// One non-blocking receive into buffer from the connected TCP socket fd: false when nothing is
// there (EAGAIN). Otherwise true, with n bytes received and ec the failure (eof for end of
// stream); drained is set when the read left nothing behind, neither bytes nor an end of stream,
// as far as the platform tells (where it cannot, never).
bool ReceiveSome(int fd, asio::mutable_buffer buffer, std::size_t& n, error_code& ec,
                 bool& drained);

// Asks the system to tell, with each receive on fd, what is left behind (see ReceiveSome).
void ReportReceiveLeftovers(int fd);

// The send flag that holds a short write back until more follows (MSG_MORE), so that a head and
// the file sent right after it leave in full segments; 0 where the platform has none. One
// platform file each.
extern const int kMoreFollows;

// One receive system call, as ReceiveSome makes it: its result (-1 with errno set on failure).
// One platform file each.
long ReceiveOnce(int fd, asio::mutable_buffer buffer, bool& drained);

// A reactor operation receiving into one buffer through ReceiveSome. A receive that drained the
// socket reports itself exhausted: the reactor then leaves the socket alone until epoll reports
// new bytes, instead of trying the next receive at once (which, issued right after an answer,
// mostly fails with EAGAIN: a system call per request for nothing). Any byte or end of stream
// arriving after the drain raises a new edge, so no wait misses its report.
//
// It is built on Asio's reactor interface (boost/asio/detail) the way Boost 1.81's own
// reactive_socket_recv_op is: a Boost upgrade must compare the two again.
template <typename Handler>
class ReceiveOp : public asio::detail::reactor_op {
 public:
  using IoExecutor = asio::any_io_executor;
  BOOST_ASIO_DEFINE_HANDLER_PTR(ReceiveOp);

  ReceiveOp(int fd, asio::mutable_buffer buffer, Handler& handler, const IoExecutor& ioExecutor)
      : reactor_op(error_code(), &ReceiveOp::perform, &ReceiveOp::complete),
        fd_(fd),
        buffer_(buffer),
        handler_(std::move(handler)),
        work_(handler_, ioExecutor) {}

 private:
  static status perform(reactor_op* base) {
    auto* op = static_cast<ReceiveOp*>(base);
    bool drained = false;
    if (!ReceiveSome(op->fd_, op->buffer_, op->bytes_transferred_, op->ec_, drained)) {
      return not_done;
    }
    return drained ? done_and_exhausted : done;
  }

  // As Asio's own operations complete: the handler is moved out and the operation's memory freed
  // before the handler runs (it may own that memory, or start the next receive in it).
  static void complete(void* owner, asio::detail::scheduler_operation* base, const error_code&,
                       std::size_t) {
    auto* op = static_cast<ReceiveOp*>(base);
    ptr p = {std::addressof(op->handler_), op, op};
    asio::detail::handler_work<Handler, IoExecutor> work(std::move(op->work_));
    asio::detail::binder2<Handler, error_code, std::size_t> call(op->handler_, op->ec_,
                                                                 op->bytes_transferred_);
    p.h = std::addressof(call.handler_);
    p.reset();
    if (owner) {
      asio::detail::fenced_block fence(asio::detail::fenced_block::half);
      work.complete(call, call.handler_);
    }
  }

  int fd_;
  asio::mutable_buffer buffer_;
  Handler handler_;
  asio::detail::handler_work<Handler, IoExecutor> work_;
};

// A connected TCP socket, non-blocking, with a receive built on ReceiveOp. Everything else is
// tcp::socket's own.
class Socket : public asio::ip::tcp::socket {
 public:
  explicit Socket(asio::ip::tcp::socket socket);

  // Receives some bytes into buffer: handler(error_code, std::size_t). An empty buffer completes
  // at once with 0. Honours the handler's cancellation slot as Asio's own receive does.
  template <typename Handler>
  void AsyncReceive(asio::mutable_buffer buffer, Handler handler) {
    auto& impl = impl_.get_implementation();
    bool continuation = boost_asio_handler_cont_helpers::is_continuation(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    using Op = ReceiveOp<Handler>;
    typename Op::ptr p = {std::addressof(handler), Op::ptr::allocate(handler), nullptr};
    p.p = new (p.v) Op(impl.socket_, buffer, handler, get_executor());
    if (slot.is_connected()) {
      p.p->cancellation_key_ =
          &slot.template emplace<Cancel>(reactor_, &impl.reactor_data_, impl.socket_);
    }
    if (buffer.size() == 0) {
      reactor_->post_immediate_completion(p.p, continuation);
    } else {
      reactor_->start_op(asio::detail::reactor::read_op, impl.socket_, impl.reactor_data_, p.p,
                         continuation, true);
    }
    p.v = p.p = nullptr;
  }

 private:
  using Reactor = asio::detail::reactor;

  // Ends the pending receive it was installed for.
  class Cancel {
   public:
    Cancel(Reactor* reactor, Reactor::per_descriptor_data* data, int fd)
        : reactor_(reactor), data_(data), fd_(fd) {}
    void operator()(asio::cancellation_type type) {
      if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                   asio::cancellation_type::total)) != asio::cancellation_type::none) {
        reactor_->cancel_ops_by_key(fd_, *data_, Reactor::read_op, this);
      }
    }

   private:
    Reactor* reactor_;
    Reactor::per_descriptor_data* data_;
    int fd_;
  };

  Reactor* reactor_;
};

}  // namespace tcp_detail

}  // namespace core
