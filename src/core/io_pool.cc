/*
 * Hands out single-threaded contexts round-robin; their threads start in the constructor and are
 * joined in Stop.
 */
#include "core/io_pool.h"

#include <algorithm>

namespace core {

IoPool::IoPool(unsigned threads) {
  // At least one worker, or Next would take a remainder by zero.
  for (unsigned i = 0; i < std::max(1u, threads); ++i) {
    auto worker = std::make_unique<Worker>();
    Worker* w = worker.get();
    w->thread = std::thread([w] { w->context.run(); });
    workers_.push_back(std::move(worker));
  }
}

IoPool::~IoPool() { Stop(); }

asio::any_io_executor IoPool::Next() {
  return workers_[next_.fetch_add(1, std::memory_order_relaxed) % workers_.size()]->context.get_executor();
}

void IoPool::Stop() {
  for (auto& w : workers_) {
    w->work.reset();
    w->context.stop();
  }
  // The joinable check lets the destructor run Stop again after an explicit call.
  for (auto& w : workers_) {
    if (w->thread.joinable()) w->thread.join();
  }
}

}  // namespace core
