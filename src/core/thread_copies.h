// ThreadCopies: a value that many threads read on every request and that changes rarely (a
// settings record, a service record, the handle of a served folder). Each thread keeps a copy of
// its own until the value changes, so that readers share no written memory: a read takes no lock
// and counts no shared reference.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

#include "core/error.h"

namespace core {

namespace detail {

inline constexpr std::size_t kThreadSlots = 256;

// A small number naming the calling thread among the living ones: taken at the thread's first
// call, given back when it ends. kThreadSlots or more when that many threads hold one already.
std::size_t ThreadSlot();

}  // namespace detail

// The owner keeps the value where it likes and calls Changed() after each change; Get(load) gives
// the calling thread's copy, taken again with load() when the thread has none or the value changed
// since it was taken. A Get that begins after Changed() returned sees the change. The copies are
// released with this object. Safe to use from any number of threads at once.
template <typename T>
class ThreadCopies {
 public:
  ThreadCopies() : slots_(std::make_unique<Slot[]>(detail::kThreadSlots)) {}

  // The calling thread's copy. load() returns the current value, as a T or a core::Result<T>
  // (whose failure is returned, and nothing kept); it runs without any lock of this object. The
  // copy's reference count is this thread's own, so callers may keep it as long as they like.
  template <typename Load>
  auto Get(Load&& load) const {
    using Loaded = std::invoke_result_t<Load&>;
    constexpr bool fallible = !std::is_same_v<std::remove_cvref_t<Loaded>, T>;
    using Out = std::conditional_t<fallible, Result<std::shared_ptr<const T>>, std::shared_ptr<const T>>;
    // The count is read before the value: a value loaded during a change is labelled older than
    // that change, so it is never kept past it.
    std::uint64_t changes = changes_.load(std::memory_order_acquire);
    std::size_t i = detail::ThreadSlot();
    Slot* slot = i < detail::kThreadSlots ? &slots_[i] : nullptr;
    if (slot != nullptr && slot->changes == changes) return Out(slot->copy);
    Loaded loaded = load();
    std::shared_ptr<const T> copy;
    if constexpr (fallible) {
      if (!loaded) return Out(std::unexpected(loaded.error()));
      copy = std::make_shared<const T>(std::move(*loaded));
    } else {
      copy = std::make_shared<const T>(std::move(loaded));
    }
    if (slot != nullptr) *slot = {changes, copy};
    return Out(std::move(copy));
  }

  // Makes every later Get load the value again. Call it after the change is stored.
  void Changed() { changes_.fetch_add(1, std::memory_order_release); }

 private:
  // Written only by the thread that holds its number; a line of its own, so that threads do not
  // write to each other's cache lines.
  struct alignas(64) Slot {
    std::uint64_t changes = 0;  // the count the copy was taken at; 0: none taken
    std::shared_ptr<const T> copy;
  };

  std::unique_ptr<Slot[]> slots_;
  std::atomic<std::uint64_t> changes_{1};
};

}  // namespace core
