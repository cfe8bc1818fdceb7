// The status of many members of one open directory, taken by name: what a listing with the
// members' attributes needs for each of hundreds of entries.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <functional>
#include <memory>

namespace fs {

// Takes the status of count members of the directory open as dirFd (fstatat, links not
// followed). A long run is cut into slices that up to `helpers` threads of the blocking pool
// examine beside the caller: one examination costs little, but a large folder holds hundreds of
// them. The caller never waits for a slice no thread has begun, so a busy pool only leaves it
// more to do; a short run is examined by the caller alone, since waking a helper would cost it
// more than the helper saves. Every status is taken when the constructor returns; dirFd and the
// names need to live only until then.
class MemberStatus {
 public:
  // name(k) is the k-th member's name.
  MemberStatus(int dirFd, std::size_t count, const std::function<const char*(std::size_t)>& name,
               std::size_t helpers);
  ~MemberStatus();
  MemberStatus(MemberStatus&&) noexcept;
  MemberStatus& operator=(MemberStatus&&) noexcept;

  // The status of member k; nullptr when it could not be taken.
  const struct stat* Of(std::size_t k) const;
  // Why member k's status could not be taken (its errno: ENOENT for one removed since it was
  // listed); 0 when it was taken.
  int ErrorOf(std::size_t k) const;

 private:
  struct Run;
  std::shared_ptr<Run> run_;  // shared with the pool threads that help
};

}  // namespace fs
