#include "core/thread_copies.h"

#include <mutex>
#include <vector>

namespace core::detail {

namespace {

// The numbers of the threads that ended, for the next threads to take.
struct FreeSlots {
  std::mutex mu;
  std::vector<std::size_t> free;  // guarded by mu
  std::size_t next = 0;           // guarded by mu
};

FreeSlots& freeSlots() {
  static auto* slots = new FreeSlots;  // never destroyed: threads may end after static destruction
  return *slots;
}

// The calling thread's number, given back when the thread ends.
struct HeldSlot {
  std::size_t number;

  HeldSlot() {
    FreeSlots& s = freeSlots();
    std::lock_guard lock(s.mu);
    if (s.free.empty()) {
      number = s.next++;
    } else {
      number = s.free.back();
      s.free.pop_back();
    }
  }
  ~HeldSlot() {
    FreeSlots& s = freeSlots();
    std::lock_guard lock(s.mu);
    s.free.push_back(number);
  }
};

}  // namespace

std::size_t ThreadSlot() {
  thread_local HeldSlot held;
  return held.number;
}

}  // namespace core::detail
