/*
 * Escapes text for XML in one pass over its UTF-8 code points. The public functions differ only in
 * the check that lets text through untouched; text that fails it goes whole through the same loop.
 */
#include "core/xml_escape.h"

#include <cstdint>

namespace core {

namespace {

// Appends one code point (or U+FFFD for a bad sequence) starting at text[i]; returns its length.
std::size_t appendEscapedRune(std::string& out, std::string_view text, std::size_t i) {
  auto c = static_cast<unsigned char>(text[i]);
  switch (c) {
    case '"': out += "&#34;"; return 1;
    case '\'': out += "&#39;"; return 1;
    case '&': out += "&amp;"; return 1;
    case '<': out += "&lt;"; return 1;
    case '>': out += "&gt;"; return 1;
    case '\t': out += "&#x9;"; return 1;
    case '\n': out += "&#xA;"; return 1;
    case '\r': out += "&#xD;"; return 1;
  }
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  // The lead byte gives the sequence length: 0xE2 means 3, while a stray continuation byte or 0xF8
  // and above gives 0, which is invalid.
  std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  bool valid = len != 0 && i + len <= text.size();
  for (std::size_t k = 1; valid && k < len; ++k) {
    auto cc = static_cast<unsigned char>(text[i + k]);
    if ((cc & 0xC0) != 0x80) valid = false;
    cp = cp << 6 | (cc & 0x3F);
  }
  // Overlong forms, surrogates, values past U+10FFFF and characters XML does not allow.
  if (valid) {
    // Smallest code point for each length, so C0 80, which decodes to 0 in two bytes, is rejected
    // as overlong.
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    valid = cp >= kMin[len] && !(cp >= 0xD800 && cp <= 0xDFFF) && cp <= 0x10FFFF &&
            (cp >= 0x20 || cp == 0x9 || cp == 0xA || cp == 0xD) && cp != 0xFFFE && cp != 0xFFFF;
  }
  // Only one byte is consumed, so E2 followed by 'A' gives U+FFFD and then 'A' rather than
  // swallowing the letter.
  if (!valid) {
    out += kReplacement;
    return 1;
  }
  out.append(text.substr(i, len));
  return len;
}

void appendEscapedAll(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size();) i += appendEscapedRune(out, text, i);
}

std::string escapeAll(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  appendEscapedAll(out, text);
  return out;
}

}  // namespace

// A line feed alone does not trigger escaping: "a\nb" comes back as it is, but "a\n&" becomes
// "a&#xA;&amp;".
std::string escape(std::string_view text) {
  if (text.find_first_of("\"&'<>") == std::string_view::npos) return std::string(text);
  return escapeAll(text);
}

void appendEscapeXML(std::string& out, std::string_view text) {
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
              c == '_' || c == '+' || c == ',' || c == '-' || c == '.' || c == '/';
    // Nothing has been appended yet, so restarting from the beginning of text duplicates nothing.
    if (!ok) return appendEscapedAll(out, text);
  }
  out.append(text);
}

std::string escapeXML(std::string_view text) {
  std::string out;
  appendEscapeXML(out, text);
  return out;
}

}  // namespace core
