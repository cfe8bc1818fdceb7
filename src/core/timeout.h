// Deadlines on awaitable operations: a timer raced against the operation.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <utility>
#include <variant>

#include "core/error.h"

namespace core {

// The result of op, or ErrTimeout when limit passes first; op is then cancelled (its pending
// I/O ends with operation_aborted) and has ended when this returns.
template <typename T>
boost::asio::awaitable<Result<T>> WithTimeout(boost::asio::awaitable<Result<T>> op,
                                              std::chrono::steady_clock::duration limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  // Built apart from the co_await: GCC 12 may destroy temporaries of a co_await expression twice.
  auto raced = std::move(op) || timer.async_wait(boost::asio::use_awaitable);
  auto outcome = co_await std::move(raced);
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  co_return std::unexpected(ErrTimeout);
}

}  // namespace core
