#include "http_utils/reply.h"

#include <optional>

namespace http_utils {

namespace {

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard Base64 with padding; nullopt for anything else (wrong length, stray bytes, bits
// left over in the last group).
std::optional<std::string> decodeBase64(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (std::size_t i = 0; i < in.size(); i += 4) {
    bool last = i + 4 == in.size();
    int pad = 0;
    // Padding counts only in the last group; an equals sign elsewhere reaches base64Value and is
    // refused as a stray byte.
    if (last && in[i + 3] == '=') pad = in[i + 2] == '=' ? 2 : 1;
    std::uint32_t group = 0;
    for (int k = 0; k < 4; ++k) {
      int v = 0;
      if (k < 4 - pad) {
        v = base64Value(in[i + k]);
        if (v < 0) return std::nullopt;
      }
      group = group << 6 | static_cast<std::uint32_t>(v);
    }
    // Bits that fill no whole byte must be zero, so each byte string has one accepted encoding:
    // "QQ==" gives 0x410000 and decodes to "A", while "QR==" gives 0x411000 and is refused.
    if ((pad == 1 && (group & 0xFF) != 0) || (pad == 2 && (group & 0xFFFF) != 0)) return std::nullopt;
    out.push_back(static_cast<char>(group >> 16));
    if (pad < 2) out.push_back(static_cast<char>(group >> 8 & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(group & 0xFF));
  }
  return out;
}

}  // namespace

void Error(http_server::Response& resp, std::string_view text, int code) {
  resp.Header().Set("Content-Type", "text/plain; charset=utf-8");
  resp.Header().Set("X-Content-Type-Options", "nosniff");
  resp.SetStatus(code);
  resp.SetBody(std::string(text));
}

BasicCredentials BasicAuth(const http_server::Request& req) {
  constexpr std::string_view kPrefix = "Basic ";
  std::string_view auth = req.Header().Get("Authorization");
  if (!auth.starts_with(kPrefix)) return {};
  auto decoded = decodeBase64(auth.substr(kPrefix.size()));
  if (!decoded) return {};
  // The first colon separates, so "a:b:c" is user "a" with password "b:c".
  std::size_t colon = decoded->find(':');
  if (colon == std::string::npos) return {};
  return {decoded->substr(0, colon), decoded->substr(colon + 1), true};
}

bool SecretsEqual(std::string_view given, std::string_view secret) {
  // Each given byte meets the secret's byte at its place, or a zero past the secret's end, picked
  // by masks rather than branches; the lengths are compared too. Nothing is hashed, so checking
  // the credentials of every request costs next to nothing.
  static const char kNone = 0;
  const char* s = secret.empty() ? &kNone : secret.data();
  const std::size_t n = secret.size();
  unsigned char diff = static_cast<unsigned char>(given.size() != n);
  for (std::size_t i = 0; i < given.size(); ++i) {
    std::size_t mask = std::size_t{0} - static_cast<std::size_t>(i < n);  // all ones inside, else 0
    diff |= static_cast<unsigned char>(given[i] ^ (s[i & mask] & static_cast<char>(mask)));
  }
  return diff == 0;
}

}  // namespace http_utils
