// File access below a user's view, shared by the file manager's operations. The user's home
// folder is held open as an fs::Root, and every path of the view is opened, listed and stated
// below it by descriptor: a folder swapped for a link between a check and a use never leads out,
// and content is read only from regular files.
#pragma once

#include <functional>
#include <string_view>

#include "core/error.h"
#include "fs/root.h"
#include "filemanager/records.h"

namespace filemanager {

// The user's home folder, open. A user without one is kInvalid; a missing folder
// Is(ErrNotExist).
core::Result<fs::Root> OpenView(const User& view);

// Reads fd to its end, handing each piece to sink. Errors name what.
core::Result<void> ReadAll(int fd, std::string_view what,
                           const std::function<void(std::string_view)>& sink);

}  // namespace filemanager
