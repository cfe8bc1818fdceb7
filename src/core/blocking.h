// Running blocking work (platform requests, tree walks, hashing, waiting for child processes)
// off the I/O threads.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <type_traits>
#include <utility>

namespace core {

// The process's pool of threads for blocking work.
boost::asio::thread_pool& BlockingPool();

// Runs fn on the blocking pool and resumes the caller on its own executor with fn's result.
// An exception thrown by fn is rethrown in the caller.
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F>> RunBlocking(F fn) {
  using R = std::invoke_result_t<F>;
  co_return co_await boost::asio::co_spawn(
      BlockingPool().get_executor(),
      [fn = std::move(fn)]() mutable -> boost::asio::awaitable<R> { co_return fn(); },
      boost::asio::use_awaitable);
}

}  // namespace core
