// The platform half of the confined file system (one file per system: beneath_linux.cc,
// beneath_darwin.cc). Used by root.cc only; everything else goes through fs::Root.
//
// Each function returns what its system call does: a descriptor or 0, or -1 with errno set.
#pragma once

#include <sys/stat.h>

#include <string>

namespace fs::platform {

// Opens rel (a cleaned relative path, "" for the directory itself) below rootFd with open(2)
// flags and mode, O_CLOEXEC added, following symbolic links only while they stay below rootFd
// (Linux: openat2 with RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS). EXDEV: the path would leave,
// or the check is stricter than ours (an absolute link); ENOSYS: no such call here. On either
// the caller walks the path itself.
int OpenBeneath(int rootFd, const char* rel, int flags, unsigned mode);

// For tests: behave as a system without such a call (ENOSYS from then on), or as this one again.
void WalkOnlyForTesting(bool on);

// stat(2) of rel below rootFd, links followed as OpenBeneath follows them; same errors.
int StatBeneath(int rootFd, const char* rel, struct stat* st);

// open(2) flags for a directory used only as the base of *at() calls on a walk (O_PATH where
// the system has it: no read permission needed, as for a lookup).
extern const int kSearchFlags;

// A new file in directory dirFd without a name (O_TMPFILE), opened read-write with mode: -1
// where the system or the file system has none (EOPNOTSUPP, EISDIR on old kernels ...).
int OpenUnnamed(int dirFd, unsigned mode);

// Gives the unnamed file fd the name `name` in dirFd.
int LinkUnnamed(int fd, int dirFd, const std::string& name);

// renameat(2) that fails with EEXIST instead of replacing an existing `to` (Linux: renameat2
// with RENAME_NOREPLACE; macOS: renameatx_np with RENAME_EXCL).
int RenameNoReplace(int fromDir, const char* from, int toDir, const char* to);

}  // namespace fs::platform
