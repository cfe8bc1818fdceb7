#include "nfs/entry_status.h"

#include <fcntl.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "core/blocking.h"

namespace nfs {
namespace {

// Entries per slice: a few tens of microseconds of examining, so that the caller seldom waits
// long for a helper's last slice, and few slices per reply.
constexpr std::size_t kSlice = 32;
// The most pool threads one run asks for help.
constexpr std::size_t kHelpers = 3;
// A run of fewer slices is examined by the caller alone: a helper wakes too late to take much of
// it, and waking one costs the caller more than it saves (an 8 KiB reply holds about 55 entries).
constexpr std::size_t kHelpedSlices = 4;

}  // namespace

// A run of examinations, shared by the caller and its helpers. A helper that starts after the
// caller has gone finds no slice left and only lets go of the run.
struct EntryStatus::Run {
  File dir;
  Listing listing;
  std::size_t begin = 0, end = 0;
  std::size_t slices = 0;
  std::vector<struct stat> status;  // of listing[begin + k]
  std::vector<int> failure;         // 0 when status[k] holds the entry's status, else errno
  std::atomic<std::size_t> nextSlice{0};
  std::atomic<std::size_t> slicesDone{0};

  // 0, or the errno of the failed examination.
  int examine(std::size_t i, struct stat& st) const {
    if (!dir) return EBADF;
    return ::fstatat(dir.Get(), (*listing)[i].name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0
                                                                                           : errno;
  }

  // Examines slices until none is left to begin.
  void work() {
    for (;;) {
      std::size_t slice = nextSlice.fetch_add(1, std::memory_order_relaxed);
      if (slice >= slices) return;
      std::size_t from = begin + slice * kSlice;
      std::size_t to = std::min(end, from + kSlice);
      for (std::size_t i = from; i < to; ++i) {
        failure[i - begin] = examine(i, status[i - begin]);
      }
      // The release publishes the slice's results to the caller's acquiring load.
      if (slicesDone.fetch_add(1, std::memory_order_release) + 1 == slices) {
        slicesDone.notify_all();
      }
    }
  }

  // Waits for the slices other threads have begun.
  void awaitSlices() {
    for (;;) {
      std::size_t done = slicesDone.load(std::memory_order_acquire);
      if (done == slices) return;
      slicesDone.wait(done, std::memory_order_acquire);
    }
  }
};

EntryStatus::EntryStatus(File dir, Listing listing, std::size_t begin, std::size_t end)
    : run_(std::make_shared<Run>()) {
  Run& run = *run_;
  run.dir = std::move(dir);
  run.listing = std::move(listing);
  run.begin = begin;
  run.end = std::max(begin, end);
  std::size_t count = run.end - run.begin;
  run.status.resize(count);
  run.failure.resize(count);
  run.slices = (count + kSlice - 1) / kSlice;
  std::size_t helpers = run.slices < kHelpedSlices ? 0 : std::min(kHelpers, run.slices - 1);
  for (std::size_t k = 0; k < helpers; ++k) {
    boost::asio::post(core::BlockingPool(), [run = run_] { run->work(); });
  }
  run.work();
  run.awaitSlices();
}

EntryStatus::~EntryStatus() = default;

const struct stat* EntryStatus::Of(std::size_t i) {
  const Run& run = *run_;
  if (i >= run.begin && i < run.end) {
    return run.failure[i - run.begin] == 0 ? &run.status[i - run.begin] : nullptr;
  }
  return run.examine(i, outside_) == 0 ? &outside_ : nullptr;
}

int EntryStatus::ErrorOf(std::size_t i) const {
  const Run& run = *run_;
  return i >= run.begin && i < run.end ? run.failure[i - run.begin] : 0;
}

}  // namespace nfs
