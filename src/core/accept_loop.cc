#include "core/accept_loop.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <utility>

#include "core/error.h"
#include "core/log.h"
#include "core/task.h"

namespace core {
namespace {

using boost::system::error_code;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::chrono::milliseconds kFirstPause{5};
constexpr std::chrono::milliseconds kLongestPause{1000};

// The connections a listener serves at the moment; shared with their tasks.
struct Live {
  std::atomic<std::size_t> count{0};
  std::atomic<std::size_t> peak{0};
  std::function<void(std::size_t)> onIdle;
};

// Held by a connection's task for as long as it runs.
class Slot {
 public:
  explicit Slot(std::shared_ptr<Live> live) : live_(std::move(live)) {
    std::size_t count = ++live_->count;
    std::size_t peak = live_->peak.load();
    while (count > peak && !live_->peak.compare_exchange_weak(peak, count)) {
    }
  }
  Slot(Slot&& other) noexcept = default;
  Slot(const Slot&) = delete;
  ~Slot() {
    if (live_ && --live_->count == 0 && live_->onIdle) live_->onIdle(live_->peak.exchange(0));
  }

 private:
  std::shared_ptr<Live> live_;
};

template <typename Socket>
asio::awaitable<void> serveHolding(std::shared_ptr<const ConnTask<Socket>> serve, Socket socket,
                                   Slot slot) {
  co_await (*serve)(std::move(socket));
}

template <typename Acceptor>
asio::awaitable<void> acceptLoop(Acceptor& acceptor,
                                 ConnTask<typename Acceptor::protocol_type::socket> serve,
                                 AcceptOptions options) {
  using Socket = typename Acceptor::protocol_type::socket;
  // Shared with the connection tasks, which may outlive the loop.
  auto shared = std::make_shared<const ConnTask<Socket>>(std::move(serve));
  auto live = std::make_shared<Live>();
  live->onIdle = std::move(options.onIdle);
  std::string taskName = options.name + " connection";
  std::chrono::milliseconds pause{0};
  std::size_t refused = 0;
  for (;;) {
    auto connectionExecutor =
        options.connectionExecutor ? options.connectionExecutor() : acceptor.get_executor();
    auto [ec, accepted] = co_await acceptor.async_accept(ConnectionStrand(connectionExecutor), kTuple);
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
        !acceptor.is_open()) {
      co_return;
    }
    if (ec) {
      Log().Error(options.errorText, {{"error", Error::FromCode(ec)}});
      pause = std::clamp(pause * 2, kFirstPause, kLongestPause);
      asio::steady_timer timer(acceptor.get_executor(), pause);
      auto [waitError] = co_await timer.async_wait(kTuple);
      if (waitError) co_return;  // cancelled
      continue;
    }
    pause = std::chrono::milliseconds{0};
    Socket socket(std::move(accepted));
    ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
    if (options.maxConnections > 0 && live->count.load() >= options.maxConnections) {
      if (refused++ == 0) {
        Log().Warning(options.name + ": too many connections, refusing new ones",
                      {{"limit", static_cast<std::uint64_t>(options.maxConnections)}});
      }
      error_code ignored;
      socket.close(ignored);
      continue;
    }
    // A flood ends once the served connections are down to half the cap: a flooder that keeps
    // every freed slot taken stays one flood.
    if (refused > 0 && live->count.load() <= options.maxConnections / 2) {
      Log().Info(options.name + ": accepting connections again",
                 {{"refused", static_cast<std::uint64_t>(refused)}});
      refused = 0;
    }
    auto executor = socket.get_executor();
    Spawn(executor, taskName, serveHolding<Socket>(shared, std::move(socket), Slot(live)));
  }
}

}  // namespace

namespace {

// Asio's own scheduler takes a concurrency hint of 1 as the promise that one thread runs the
// context (it then skips waking other threads); that thread runs every handler one after the
// other, and a strand would only add its queue and lock to each completion.
bool singleThreaded(const asio::io_context::executor_type& io) {
  return asio::use_service<asio::detail::io_context_impl>(io.context()).concurrency_hint() == 1;
}

}  // namespace

asio::any_io_executor ConnectionStrand(const asio::any_io_executor& executor) {
  if (const auto* io = executor.target<asio::io_context::executor_type>()) {
    if (singleThreaded(*io)) return *io;
    return asio::make_strand(*io);
  }
  return asio::make_strand(executor);
}

bool IsSerial(const asio::any_io_executor& executor) {
  if (const auto* io = executor.target<asio::io_context::executor_type>()) return singleThreaded(*io);
  return executor.target<asio::strand<asio::io_context::executor_type>>() != nullptr ||
         executor.target<asio::strand<asio::any_io_executor>>() != nullptr;
}

asio::awaitable<void> AcceptLoop(asio::ip::tcp::acceptor& acceptor,
                                 ConnTask<asio::ip::tcp::socket> serve, AcceptOptions options) {
  return acceptLoop(acceptor, std::move(serve), std::move(options));
}

asio::awaitable<void> AcceptLoop(asio::local::stream_protocol::acceptor& acceptor,
                                 ConnTask<asio::local::stream_protocol::socket> serve,
                                 AcceptOptions options) {
  return acceptLoop(acceptor, std::move(serve), std::move(options));
}

}  // namespace core
