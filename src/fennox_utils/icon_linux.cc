#include "fennox_utils/os.h"

namespace fennox_utils {

// Linux file managers have no per-folder custom icon to set.
void SetFolderIcon(const std::string&, const std::string&) {}

}  // namespace fennox_utils
