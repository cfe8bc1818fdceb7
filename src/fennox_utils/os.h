// Small operating-system utilities shared by the daemon and the file service.
#pragma once

#include <string>

#include "core/error.h"

namespace fennox_utils {

// The OS name in lower case: "darwin" on macOS, "linux".
std::string GOOS();

// Sets the icon file as the folder's custom Finder icon (macOS); does nothing elsewhere. Calls are
// serialised; failures are only written to the system log.
void SetFolderIcon(const std::string& folder, const std::string& iconFile);

// Hides a file the Unix way: renames it within its directory to its name with a leading dot. A
// name that already begins with a dot is left alone. The rename's error is returned.
core::Result<void> HideFile(const std::string& path);

}  // namespace fennox_utils
