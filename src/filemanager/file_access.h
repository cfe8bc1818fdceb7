// File access below a user's view, shared by the file manager's operations.
#pragma once

#include <fcntl.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/unique_fd.h"
#include "filemanager/records.h"

namespace filemanager {

// Opens path of the view (resolved by FullPath) with open(2) flags and mode. O_NONBLOCK is
// added for reading, so that a named pipe never stalls the caller.
core::Result<core::UniqueFd> OpenInView(const User& view, std::string_view path,
                                        int flags = O_RDONLY, unsigned mode = 0);

// Reads fd to its end, handing each piece to sink. Errors name what.
core::Result<void> ReadAll(int fd, std::string_view what,
                           const std::function<void(std::string_view)>& sink);

struct DirEntry {
  std::string name;
  bool isDir = false;  // a folder itself, not a link to one
};

// The entries of the folder at an operating-system path, in directory order, without "." and
// "..".
core::Result<std::vector<DirEntry>> ReadDir(const std::string& path);

}  // namespace filemanager
