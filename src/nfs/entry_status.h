// The status of a directory's entries now, examined by name in the directory opened once: what
// READDIRPLUS answers for each entry of a reply.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "nfs/file_system.h"
#include "nfs/listing_cache.h"

namespace nfs {

class EntryStatus {
 public:
  // Examines the entries listing[begin, end) of the directory dir (fstatat, links not followed).
  // A long run is cut into slices that the blocking pool's threads examine beside the caller:
  // one examination costs little, but a large reply holds hundreds of them. The caller never
  // waits for a slice no thread has begun, so a busy pool only makes it do more itself.
  EntryStatus(File dir, Listing listing, std::size_t begin, std::size_t end);
  ~EntryStatus();
  EntryStatus(const EntryStatus&) = delete;
  EntryStatus& operator=(const EntryStatus&) = delete;

  // The status of listing[i], examined in the run or now when it lies outside; nullptr when the
  // entry cannot be examined (gone since the listing was read).
  const struct stat* Of(std::size_t i);
  // Why an entry of the run could not be examined (its errno); 0 when it was.
  int ErrorOf(std::size_t i) const;

 private:
  struct Run;
  std::shared_ptr<Run> run_;  // shared with the pool threads that help
  struct stat outside_ {};  // the entry examined outside the run last
};

}  // namespace nfs
