/*
 * Turns bytes into lower-case hexadecimal, the high nibble first, whether the caller supplies them
 * or RAND_bytes fills them.
 */
#include "http_utils/hex.h"

#include <openssl/rand.h>

#include <stdexcept>
#include <vector>

namespace http_utils {

std::string LowerHex(std::span<const unsigned char> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    // Byte 0x4f gives 4 (0x4f >> 4), then f (0x4f & 15 is 15).
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::string RandomHex(std::size_t count) {
  std::vector<unsigned char> bytes(count);
  if (RAND_bytes(bytes.data(), static_cast<int>(count)) != 1) throw std::runtime_error("RAND_bytes failed");
  return LowerHex(bytes);
}

}  // namespace http_utils
