// The sync engine's device ids: 32 bytes (the SHA-256 of a device's certificate) and their text
// form, base32 in four groups of 13 characters, each followed by a Luhn check character, printed
// in eight dash-separated groups of seven ("7OXYKAC-SSGDUWM-...-2TA6WQC").
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace sync_engine {

using DeviceID = std::array<std::uint8_t, 32>;

// The text form of id.
std::string DeviceIDString(const DeviceID& id);

// Reads a device id as the engine accepts one: upper or lower case, dashes and spaces anywhere,
// 0, 1 and 8 read as O, I and B; 56 characters whose check characters must match, or the 52
// characters of the form without them. Anything else is kInvalid.
core::Result<DeviceID> ParseDeviceID(std::string_view text);

// The id of the certificate pair in certFile and keyFile: the SHA-256 of the first certificate's
// DER bytes. Fails when either file cannot be read, or the key does not belong to the certificate.
core::Result<DeviceID> LoadDeviceID(const std::string& certFile, const std::string& keyFile);

}  // namespace sync_engine
