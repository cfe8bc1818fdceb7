// Random identifiers.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "core/error.h"

namespace core {

// A random version-4 UUID as 36 lower-case characters, hyphens after 8, 12, 16 and 20 of the hex
// digits ("0f8fad5b-d9cb-469f-a165-70867728950e"). The bytes come from the system's cryptographic
// random source; when it fails, the error is returned (kInternal). Thread-safe.
Result<std::string> NewUuid();

// The text of 16 bytes as a version-4 UUID: the version and variant bits are set over them.
std::string FormatUuidV4(std::array<std::uint8_t, 16> bytes);

}  // namespace core
