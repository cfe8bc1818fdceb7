// Running blocking work (platform requests, tree walks, hashing, waiting for child processes)
// off the I/O threads.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace core {

// The number of threads of BlockingPool.
inline constexpr std::size_t kBlockingThreads = 16;

// The process's pool of threads for blocking work.
boost::asio::thread_pool& BlockingPool();

// Runs fn on the blocking pool and resumes the caller on its own executor with fn's result.
// An exception thrown by fn is rethrown in the caller.
//
// Built as a plain asynchronous operation (post to the pool, post the outcome back) rather than
// a coroutine lambda: GCC 12 may destroy a coroutine lambda's owning captures twice.
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F>> RunBlocking(F fn) {
  namespace asio = boost::asio;
  using R = std::invoke_result_t<F>;
  using Value = std::conditional_t<std::is_void_v<R>, std::monostate, std::optional<R>>;
  auto initiate = [](auto handler, F work) {
    auto resume = asio::make_work_guard(asio::get_associated_executor(handler));
    asio::post(BlockingPool(), [handler = std::move(handler), work = std::move(work),
                                resume = std::move(resume)]() mutable {
      std::exception_ptr error;
      Value value{};
      try {
        if constexpr (std::is_void_v<R>) {
          work();
        } else {
          value.emplace(work());
        }
      } catch (...) {
        error = std::current_exception();
      }
      // The caller's context may be stopped and destroyed as soon as the handler has run, so
      // this thread keeps nothing that counts as its work once the handler is posted: the work
      // guard goes with the handler and ends on the caller's thread.
      auto executor = asio::prefer(resume.get_executor(), asio::execution::outstanding_work.untracked);
      asio::post(executor, [handler = std::move(handler), error, value = std::move(value),
                            resume = std::move(resume)]() mutable {
        resume.reset();
        std::move(handler)(error, std::move(value));
      });
    });
  };
  // A statement of its own: the operation is a temporary that owns fn.
  auto operation = asio::async_initiate<const asio::use_awaitable_t<>&,
                                        void(std::exception_ptr, Value)>(
      std::move(initiate), asio::use_awaitable, std::move(fn));
  Value value = co_await std::move(operation);
  if constexpr (!std::is_void_v<R>) co_return std::move(*value);
}

}  // namespace core
