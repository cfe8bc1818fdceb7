#include "core/blocking.h"

namespace core {

boost::asio::thread_pool& BlockingPool() {
  // Blocking work mostly waits (on disks, peers, child processes), so the pool is larger than
  // the number of cores.
  static boost::asio::thread_pool pool(kBlockingThreads);
  return pool;
}

}  // namespace core
