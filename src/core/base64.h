// Standard Base64 (RFC 4648 section 4) with padding and without line breaks.
#pragma once

#include <string>
#include <string_view>

namespace core {

std::string EncodeBase64(std::string_view bytes);

}  // namespace core
