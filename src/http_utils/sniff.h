// Content-type sniffing from the first bytes of a file.
#pragma once

#include <string_view>

namespace http_utils {

// The content type of data, judged from at most its first 512 bytes by a fixed table of
// signatures tried in order; "application/octet-stream" when none fits.
std::string_view DetectContentType(std::string_view data);

}  // namespace http_utils
