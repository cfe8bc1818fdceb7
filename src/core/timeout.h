// Races between awaitable operations, and deadlines on them: a timer raced against the operation.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <utility>
#include <variant>

#include "core/accept_loop.h"
#include "core/error.h"

namespace core {

namespace timeout_detail {

template <typename A, typename B>
boost::asio::awaitable<std::variant<A, B>> race(boost::asio::awaitable<A> a, boost::asio::awaitable<B> b) {
  using namespace boost::asio::experimental::awaitable_operators;
  co_return co_await (std::move(a) || std::move(b));
}

inline boost::asio::awaitable<bool> expire(std::chrono::steady_clock::duration limit) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  co_await timer.async_wait(boost::asio::use_awaitable);
  co_return true;
}

}  // namespace timeout_detail

// The outcome of whichever of a and b completes first (index 0 for a); the other is cancelled
// and has ended when this returns.
//
// The race needs a serial executor: Asio's parallel group cancels the loser from the thread on
// which the winner completed, and a cancellation slot may be used by one thread at a time only,
// so on a pool of threads an unserialized race frees the loser's cancel handler while it is being
// called. On a strand (or a one-thread io_context) the race runs in place, and so every race
// nested in it, in place too, is cancelled from within the same strand. Elsewhere it moves to a
// strand of its own: a caller there must not cancel it (Asio 1.81 hands a cancellation to another
// executor's coroutine by a pointer that dies with it), which no caller does, since a race is
// cancelled only by an enclosing race, and that one runs on a strand already.
template <typename A, typename B>
boost::asio::awaitable<std::variant<A, B>> FirstOf(boost::asio::awaitable<A> a, boost::asio::awaitable<B> b) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto raced = timeout_detail::race(std::move(a), std::move(b));
  if (IsSerial(executor)) co_return co_await std::move(raced);
  co_return co_await boost::asio::co_spawn(ConnectionStrand(executor), std::move(raced),
                                           boost::asio::use_awaitable);
}

// The result of op, or ErrTimeout when limit passes first; op is then cancelled (its pending
// I/O ends with operation_aborted) and has ended when this returns.
template <typename T>
boost::asio::awaitable<Result<T>> WithTimeout(boost::asio::awaitable<Result<T>> op,
                                              std::chrono::steady_clock::duration limit) {
  auto outcome = co_await FirstOf(std::move(op), timeout_detail::expire(limit));
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  co_return std::unexpected(ErrTimeout);
}

}  // namespace core
