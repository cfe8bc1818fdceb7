#include "nfs/entry_status.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>

namespace nfs {
namespace {

// The most pool threads one run asks for help: a 32 KiB reply holds about 220 entries.
constexpr std::size_t kHelpers = 3;

}  // namespace

EntryStatus::EntryStatus(File dir, Listing listing, std::size_t begin, std::size_t end)
    : dir_(std::move(dir)),
      listing_(std::move(listing)),
      begin_(begin),
      end_(std::max(begin, end)),
      run_(dir_.Get(), end_ - begin_,
           [this](std::size_t k) { return (*listing_)[begin_ + k].name.c_str(); }, kHelpers) {}

const struct stat* EntryStatus::Of(std::size_t i) {
  if (inRun(i)) return run_.Of(i - begin_);
  if (!dir_) return nullptr;
  return ::fstatat(dir_.Get(), (*listing_)[i].name.c_str(), &outside_, AT_SYMLINK_NOFOLLOW) == 0
             ? &outside_
             : nullptr;
}

int EntryStatus::ErrorOf(std::size_t i) const { return inRun(i) ? run_.ErrorOf(i - begin_) : 0; }

}  // namespace nfs
