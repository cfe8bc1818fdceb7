// The status of a directory's entries now, examined by name in the directory opened once: what
// READDIRPLUS answers for each entry of a reply.
#pragma once

#include <sys/stat.h>

#include <cstddef>

#include "fs/member_status.h"
#include "nfs/file_system.h"
#include "nfs/listing_cache.h"

namespace nfs {

class EntryStatus {
 public:
  // Examines the entries listing[begin, end) of the directory dir (fs::MemberStatus, with up to
  // three pool threads helping a long run).
  EntryStatus(File dir, Listing listing, std::size_t begin, std::size_t end);

  // The status of listing[i], examined in the run or now when it lies outside; nullptr when the
  // entry cannot be examined (gone since the listing was read).
  const struct stat* Of(std::size_t i);
  // Why an entry of the run could not be examined (its errno); 0 when it was.
  int ErrorOf(std::size_t i) const;

 private:
  bool inRun(std::size_t i) const { return i >= begin_ && i < end_; }

  File dir_;
  Listing listing_;
  std::size_t begin_, end_;
  fs::MemberStatus run_;
  struct stat outside_ {};  // the entry examined outside the run last
};

}  // namespace nfs
