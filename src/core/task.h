// Background tasks: the one way to start work that nobody awaits.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <string>

namespace core {

namespace asio = boost::asio;

// Runs body as a task of its own on executor (co_spawn, detached). An exception escaping body
// ends only this task: it is logged at error level as "task failed" with the task's name, the
// exception's text and the stack where it was caught, and the process goes on. Callable from any
// thread.
void Spawn(asio::any_io_executor executor, std::string name, asio::awaitable<void> body);

}  // namespace core
