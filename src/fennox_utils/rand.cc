#include "fennox_utils/rand.h"

#include <openssl/rand.h>

#include <mutex>

namespace fennox_utils {

core::Result<UserPass> GenRandUserPass(std::size_t n) {
  static constexpr std::string_view kAlphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // Bytes at or above the largest multiple of 62 are dropped, so every character is equally
  // likely.
  static constexpr unsigned kLimit = 256 - 256 % kAlphabet.size();
  static std::mutex mu;
  std::lock_guard lock(mu);

  std::string chars;
  chars.reserve(2 * n);
  unsigned char buf[64];
  while (chars.size() < 2 * n) {
    if (RAND_bytes(buf, sizeof buf) != 1) {
      return core::Fail(core::ErrorKind::kInternal, "read random source failed");
    }
    for (unsigned char b : buf) {
      if (b < kLimit && chars.size() < 2 * n) chars += kAlphabet[b % kAlphabet.size()];
    }
  }
  return UserPass{chars.substr(0, n), chars.substr(n)};
}

}  // namespace fennox_utils
