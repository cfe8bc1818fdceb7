// Single-threaded I/O contexts for connections: a context each thread runs alone, so the
// handlers of a connection never hop between threads and no thread is woken for another's work.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace core {

namespace asio = boost::asio;

// N io_contexts (concurrency hint 1), each run by a thread of its own until Stop. Thread-safe:
// Next may be called from any thread. The contexts keep running while nothing is queued; Stop
// (or the destructor) ends them, after which work left on them never runs.
class IoPool {
 public:
  explicit IoPool(unsigned threads);
  ~IoPool();
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  // The executor of the next context, in turn.
  asio::any_io_executor Next();
  void Stop();

 private:
  struct Worker {
    asio::io_context context{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
    std::thread thread;
  };
  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<unsigned> next_{0};
};

}  // namespace core
