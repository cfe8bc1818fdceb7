#include "fs/member_status.h"

#include <fcntl.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <vector>

#include "core/blocking.h"

namespace fs {
namespace {

// Members per slice: a few tens of microseconds of examining, so that the caller seldom waits
// long for a helper's last slice, and few slices per run.
constexpr std::size_t kSlice = 32;
// A run of fewer slices is examined by the caller alone: a helper wakes too late to take much of
// it (a reply of 8 KiB holds about 55 entries).
constexpr std::size_t kHelpedSlices = 4;

}  // namespace

// A run of examinations, shared by the caller and its helpers. A helper that starts after the
// caller has returned finds no slice left: it touches neither the directory nor the names, and
// only lets go of the run.
struct MemberStatus::Run {
  int dir = -1;
  const std::function<const char*(std::size_t)>* name = nullptr;  // valid while slices remain
  std::size_t slices = 0;
  std::vector<struct stat> status;
  std::vector<int> failure;  // 0 when status[k] holds the member's status, else errno
  std::atomic<std::size_t> nextSlice{0};
  std::atomic<std::size_t> slicesDone{0};

  // Examines slices until none is left to begin.
  void work() {
    for (;;) {
      std::size_t slice = nextSlice.fetch_add(1, std::memory_order_relaxed);
      if (slice >= slices) return;
      std::size_t from = slice * kSlice;
      std::size_t to = std::min(status.size(), from + kSlice);
      for (std::size_t k = from; k < to; ++k) {
        failure[k] = ::fstatat(dir, (*name)(k), &status[k], AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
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

MemberStatus::MemberStatus(int dirFd, std::size_t count,
                           const std::function<const char*(std::size_t)>& name,
                           std::size_t helpers)
    : run_(std::make_shared<Run>()) {
  Run& run = *run_;
  run.dir = dirFd;
  run.name = &name;
  run.status.resize(count);
  run.failure.resize(count);
  run.slices = (count + kSlice - 1) / kSlice;
  if (run.slices < kHelpedSlices) helpers = 0;
  helpers = std::min(helpers, run.slices > 0 ? run.slices - 1 : 0);
  for (std::size_t k = 0; k < helpers; ++k) {
    boost::asio::post(core::BlockingPool(), [run = run_] { run->work(); });
  }
  run.work();
  run.awaitSlices();
  run.name = nullptr;
}

MemberStatus::~MemberStatus() = default;
MemberStatus::MemberStatus(MemberStatus&&) noexcept = default;
MemberStatus& MemberStatus::operator=(MemberStatus&&) noexcept = default;

const struct stat* MemberStatus::Of(std::size_t k) const {
  return run_->failure[k] == 0 ? &run_->status[k] : nullptr;
}

int MemberStatus::ErrorOf(std::size_t k) const { return run_->failure[k]; }

}  // namespace fs
