// Lower-case hexadecimal texts of bytes: digests, boundaries and unique names.
#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace http_utils {

// "00ff..." for the bytes.
std::string LowerHex(std::span<const unsigned char> bytes);

// The hexadecimal text of count bytes from the cryptographic random source (2 * count
// characters). Throws std::runtime_error when the source fails.
std::string RandomHex(std::size_t count);

}  // namespace http_utils
