// Opening paths below a directory without ever leaving it, whatever symbolic links the tree
// holds. rel is a cleaned relative path without leading "/"; "" is the directory itself.
// Each function returns what its system call does: a descriptor or 0, or -1 with errno set;
// EXDEV means the path would leave the tree.
#pragma once

#include <sys/stat.h>

#include <string>

namespace webdav {

// Opens rel with open(2) flags and mode (O_CLOEXEC added).
int OpenBeneath(int rootFd, const std::string& rel, int flags, unsigned mode);

// Opens the directory rel as the base of *at() calls.
int OpenDirBeneath(int rootFd, const std::string& rel);

// stat(2) of rel, following symbolic links that stay below rootFd.
int StatBeneath(int rootFd, const std::string& rel, struct stat* st);

}  // namespace webdav
