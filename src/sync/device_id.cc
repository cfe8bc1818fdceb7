/*
 * Converts device ids between 32 bytes and their checked text, and derives an id from a
 * certificate. DeviceIDString encodes to base32, adds a check character to each group and then
 * inserts dashes. ParseDeviceID normalizes its input, verifies and strips the check characters,
 * and decodes the rest. Both directions share one alphabet, one set of sizes and one check
 * function, so these must change together.
 */
#include "sync/device_id.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>

namespace sync_engine {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::size_t kGroup = 13;  // base32 characters per check character
constexpr std::size_t kPlain = 52;  // base32 characters of 32 bytes, without padding
// 52 + 52 / 13 = 56.
constexpr std::size_t kChecked = kPlain + kPlain / kGroup;

// The position in the alphabet, 0 to 31, or -1. luhn and fromBase32 do not test for -1, so their
// input must be checked beforehand.
int value(char c) {
  auto at = kAlphabet.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// The Luhn mod 32 check character of group, weighing from the left with 1, 2, 1, ...
char luhn(std::string_view group) {
  int factor = 1, sum = 0;
  for (char c : group) {
    int addend = factor * value(c);
    factor = factor == 2 ? 1 : 2;
    // Adds the two base-32 digits of the product: 2 * 31 = 62 counts as 1 + 30 = 31.
    sum += addend / 32 + addend % 32;
  }
  // The outer modulo maps 32 back to 0 when the sum is a multiple of 32, which would otherwise
  // index past the alphabet.
  return kAlphabet[(32 - sum % 32) % 32];
}

std::string base32(const DeviceID& id) {
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (std::uint8_t byte : id) {
    // Old bits may be shifted out at the top, since at most the low 12 are still needed.
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kAlphabet[(buffer >> bits) & 31]);
    }
  }
  // 256 bits fill 51 characters and leave one bit. Shifted left by 4 it is 0 or 16, so the last
  // character is A or Q.
  if (bits > 0) out.push_back(kAlphabet[(buffer << (5 - bits)) & 31]);
  return out;
}

// Expects exactly 52 characters of the alphabet. More would write past the end of id.
core::Result<DeviceID> fromBase32(std::string_view text) {
  DeviceID id{};
  unsigned buffer = 0;
  int bits = 0;
  std::size_t n = 0;
  for (char c : text) {
    buffer = (buffer << 5) | static_cast<unsigned>(value(c));
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      id[n++] = static_cast<std::uint8_t>(buffer >> bits);
    }
  }
  // 52 characters carry 260 bits: the last 4 must be zero, as in the engine's own encoding.
  if ((buffer & ((1u << bits) - 1)) != 0) {
    return core::Fail(core::ErrorKind::kInvalid, "device ID invalid: trailing bits");
  }
  return id;
}

// unique_ptr skips its deleter for null, so a failed fopen does not reach fclose.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Reports the oldest queued OpenSSL error and empties the queue, so that leftovers do not show up
// in a later message.
core::Error sslError(const std::string& context) {
  unsigned long code = ERR_get_error();
  char text[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return core::Error(core::ErrorKind::kInvalid, context + ": " + text);
}

}  // namespace

std::string DeviceIDString(const DeviceID& id) {
  std::string plain = base32(id);
  std::string checked;
  for (std::size_t i = 0; i < kPlain; i += kGroup) {
    std::string_view group(plain.data() + i, kGroup);
    checked.append(group);
    checked.push_back(luhn(group));
  }
  std::string out;
  // Cuts the 56 characters into eight groups of 7, which with seven dashes makes 63.
  for (std::size_t i = 0; i < kChecked; i += 7) {
    if (i > 0) out.push_back('-');
    out.append(checked, i, 7);
  }
  return out;
}

core::Result<DeviceID> ParseDeviceID(std::string_view text) {
  std::string clean;
  for (char c : text) {
    if (c == '-' || c == ' ') continue;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c == '0') c = 'O';
    if (c == '1') c = 'I';
    if (c == '8') c = 'B';
    // From here on value cannot return -1 for the kept characters, as luhn and fromBase32 require.
    if (value(c) < 0) return core::Fail(core::ErrorKind::kInvalid, "device ID invalid: bad character");
    clean.push_back(c);
  }
  if (clean.size() == kChecked) {
    std::string plain;
    // Steps by 14, so the check characters sit at 13, 27, 41 and 55.
    for (std::size_t i = 0; i < kChecked; i += kGroup + 1) {
      std::string_view group(clean.data() + i, kGroup);
      if (luhn(group) != clean[i + kGroup]) {
        return core::Fail(core::ErrorKind::kInvalid, "device ID invalid: incorrect check character");
      }
      plain.append(group);
    }
    return fromBase32(plain);
  }
  if (clean.size() == kPlain) return fromBase32(clean);
  return core::Fail(core::ErrorKind::kInvalid, "device ID invalid: incorrect length");
}

core::Result<DeviceID> LoadDeviceID(const std::string& certFile, const std::string& keyFile) {
  std::unique_ptr<std::FILE, FileCloser> certIn(std::fopen(certFile.c_str(), "r"));
  if (!certIn) return std::unexpected(core::Error::FromErrno(errno, "open " + certFile));
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      PEM_read_X509(certIn.get(), nullptr, nullptr, nullptr), X509_free);
  if (!cert) return std::unexpected(sslError("read certificate " + certFile));
  std::unique_ptr<std::FILE, FileCloser> keyIn(std::fopen(keyFile.c_str(), "r"));
  if (!keyIn) return std::unexpected(core::Error::FromErrno(errno, "open " + keyFile));
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_PrivateKey(keyIn.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!key) return std::unexpected(sslError("read private key " + keyFile));
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    return std::unexpected(sslError("private key does not match public key"));
  }
  // With a null pointer i2d_X509 allocates the buffer itself, and it must be released with
  // OPENSSL_free.
  unsigned char* der = nullptr;
  int length = i2d_X509(cert.get(), &der);
  if (length <= 0) return std::unexpected(sslError("encode certificate"));
  DeviceID id;
  SHA256(der, static_cast<std::size_t>(length), id.data());
  OPENSSL_free(der);
  return id;
}

}  // namespace sync_engine
