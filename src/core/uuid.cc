#include "core/uuid.h"

#include <sys/random.h>

#include <cerrno>

namespace core {

std::string FormatUuidV4(std::array<std::uint8_t, 16> bytes) {
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0f]);
  }
  return out;
}

Result<std::string> NewUuid() {
  std::array<std::uint8_t, 16> bytes;
  // getentropy exists on Linux (glibc 2.25) and macOS alike and blocks only until the kernel's
  // pool is first seeded.
  if (::getentropy(bytes.data(), bytes.size()) != 0) {
    return std::unexpected(Error(ErrorKind::kInternal, Error::FromErrno(errno, "random source").text()));
  }
  return FormatUuidV4(bytes);
}

}  // namespace core
