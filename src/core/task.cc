/*
 * Wraps each task body in a coroutine that catches what escapes it, because asio::detached
 * discards a task's exception and the failure would otherwise leave no trace.
 */
#include "core/task.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <exception>
#include <utility>

#include "core/log.h"
#include "core/stack_trace.h"

namespace core {
namespace {

void logEscaped(const std::string& name, const char* what) {
  Log().Error("task failed", {{"task", name}, {"error", what}, {"stack", StackTrace()}});
}

// Both parameters are taken by value: they live in the coroutine's frame, which outlasts the call
// to Spawn.
asio::awaitable<void> guarded(std::string name, asio::awaitable<void> body) {
  try {
    co_await std::move(body);
  } catch (const std::exception& e) {
    logEscaped(name, e.what());
  } catch (...) {
    logEscaped(name, "unknown exception");
  }
}

}  // namespace

void Spawn(asio::any_io_executor executor, std::string name, asio::awaitable<void> body) {
  asio::co_spawn(std::move(executor), guarded(std::move(name), std::move(body)), asio::detached);
}

}  // namespace core
