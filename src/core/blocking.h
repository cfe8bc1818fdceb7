// Running blocking work (platform requests, tree walks, hashing, waiting for child processes)
// off the I/O threads.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace core {

// The process's pool of threads for blocking work.
boost::asio::thread_pool& BlockingPool();

// Runs `work` on the blocking pool, then the callable `work` returns on `executor`.
//
// The pool thread holds `executor` as tracked work until it has let go of everything else of the
// caller's (`work` and what it captured): once that work ends, the caller's context may run dry
// and be destroyed at once, and a strand or an object of the context released after that would
// touch freed memory. A strand releases its state before it reports its work finished.
template <typename Executor, typename Work>
void PostBlocking(const Executor& executor, Work work) {
  namespace asio = boost::asio;
  auto resume = std::optional(asio::prefer(executor, asio::execution::outstanding_work.tracked));
  asio::post(BlockingPool(), [work = std::move(work), resume = std::move(resume)]() mutable {
    {
      Work job = std::move(work);
      auto then = job();
      asio::post(asio::prefer(*resume, asio::execution::outstanding_work.untracked),
                 std::move(then));
    }
    resume.reset();
  });
}

// Runs fn on the blocking pool and resumes the caller on its own executor with fn's result.
// An exception thrown by fn is rethrown in the caller.
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F>> RunBlocking(F fn) {
  namespace asio = boost::asio;
  using R = std::invoke_result_t<F>;
  using Value = std::conditional_t<std::is_void_v<R>, std::monostate, std::optional<R>>;
  auto initiate = [](auto handler, F work) {
    auto executor = asio::get_associated_executor(handler);
    PostBlocking(executor, [handler = std::move(handler), work = std::move(work)]() mutable {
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
      return [handler = std::move(handler), error, value = std::move(value)]() mutable {
        std::move(handler)(error, std::move(value));
      };
    });
  };
  Value value = co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                              void(std::exception_ptr, Value)>(
      std::move(initiate), asio::use_awaitable, std::move(fn));
  if constexpr (!std::is_void_v<R>) co_return std::move(*value);
}

}  // namespace core
