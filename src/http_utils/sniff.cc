/*
 * Guesses a media type from the first bytes of some data. DetectContentType walks an ordered table
 * of signatures, and the first match decides, so the catch-all text test has to stay last. A
 * parallel table, computed from the first at compile time, holds the byte each signature must
 * begin with and lets the loop pass over most entries without running their matcher. HTML and XML
 * signatures are tried after leading white space, the other byte patterns at the very start of the
 * data.
 */
#include "http_utils/sniff.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace http_utils {

namespace {

constexpr std::size_t kSniffLen = 512;

bool isWhiteSpace(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

// Selects the matcher: kHtml, kMasked, kMp4 and kText each have a function below, while kExact is
// a plain prefix comparison.
enum class Kind { kHtml, kMasked, kExact, kMp4, kText };

// One row of the table. Patterns and masks with zero bytes need the sv suffix, because a
// string_view made from a plain literal ends at its first zero. For kMasked, mask and pattern must
// have the same length.
struct Signature {
  Kind kind;
  std::string_view mask;     // kMasked
  std::string_view pattern;  // kExact and kMasked bytes; kHtml the tag
  bool skipWhiteSpace = false;
  std::string_view type;
};

using namespace std::string_view_literals;
constexpr std::string_view kHtmlType = "text/html; charset=utf-8";

// Tried in order; the first that matches gives the type.
constexpr Signature kSignatures[] = {
    {Kind::kHtml, {}, "<!DOCTYPE HTML", false, kHtmlType},
    {Kind::kHtml, {}, "<HTML", false, kHtmlType},
    {Kind::kHtml, {}, "<HEAD", false, kHtmlType},
    {Kind::kHtml, {}, "<SCRIPT", false, kHtmlType},
    {Kind::kHtml, {}, "<IFRAME", false, kHtmlType},
    {Kind::kHtml, {}, "<H1", false, kHtmlType},
    {Kind::kHtml, {}, "<DIV", false, kHtmlType},
    {Kind::kHtml, {}, "<FONT", false, kHtmlType},
    {Kind::kHtml, {}, "<TABLE", false, kHtmlType},
    {Kind::kHtml, {}, "<A", false, kHtmlType},
    {Kind::kHtml, {}, "<STYLE", false, kHtmlType},
    {Kind::kHtml, {}, "<TITLE", false, kHtmlType},
    {Kind::kHtml, {}, "<B", false, kHtmlType},
    {Kind::kHtml, {}, "<BODY", false, kHtmlType},
    {Kind::kHtml, {}, "<BR", false, kHtmlType},
    {Kind::kHtml, {}, "<P", false, kHtmlType},
    {Kind::kHtml, {}, "<!--", false, kHtmlType},
    {Kind::kMasked, "\xFF\xFF\xFF\xFF\xFF"sv, "<?xml"sv, true, "text/xml; charset=utf-8"},
    {Kind::kExact, {}, "%PDF-"sv, false, "application/pdf"},
    {Kind::kExact, {}, "%!PS-Adobe-"sv, false, "application/postscript"},
    {Kind::kMasked, "\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, false, "text/plain; charset=utf-16be"},
    {Kind::kMasked, "\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, false, "text/plain; charset=utf-16le"},
    {Kind::kMasked, "\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv, false, "text/plain; charset=utf-8"},
    {Kind::kExact, {}, "\x00\x00\x01\x00"sv, false, "image/x-icon"},
    {Kind::kExact, {}, "\x00\x00\x02\x00"sv, false, "image/x-icon"},
    {Kind::kExact, {}, "BM"sv, false, "image/bmp"},
    {Kind::kExact, {}, "GIF87a"sv, false, "image/gif"},
    {Kind::kExact, {}, "GIF89a"sv, false, "image/gif"},
    {Kind::kMasked, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
     "RIFF\x00\x00\x00\x00WEBPVP"sv, false, "image/webp"},
    {Kind::kExact, {}, "\x89PNG\x0D\x0A\x1A\x0A"sv, false, "image/png"},
    {Kind::kExact, {}, "\xFF\xD8\xFF"sv, false, "image/jpeg"},
    {Kind::kMasked, "\xFF\xFF\xFF\xFF"sv, ".snd"sv, false, "audio/basic"},
    {Kind::kMasked, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "FORM\x00\x00\x00\x00" "AIFF"sv, false, "audio/aiff"},
    {Kind::kMasked, "\xFF\xFF\xFF"sv, "ID3"sv, false, "audio/mpeg"},
    {Kind::kMasked, "\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv, false, "application/ogg"},
    {Kind::kMasked, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv, false, "audio/midi"},
    {Kind::kMasked, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "RIFF\x00\x00\x00\x00" "AVI "sv, false, "video/avi"},
    {Kind::kMasked, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "RIFF\x00\x00\x00\x00WAVE"sv, false, "audio/wave"},
    {Kind::kMp4, {}, {}, false, "video/mp4"},
    {Kind::kExact, {}, "\x1A\x45\xDF\xA3"sv, false, "video/webm"},
    {Kind::kMasked,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
     false, "application/vnd.ms-fontobject"},
    {Kind::kExact, {}, "\x00\x01\x00\x00"sv, false, "font/ttf"},
    {Kind::kExact, {}, "OTTO"sv, false, "font/otf"},
    {Kind::kExact, {}, "ttcf"sv, false, "font/collection"},
    {Kind::kExact, {}, "wOFF"sv, false, "font/woff"},
    {Kind::kExact, {}, "wOF2"sv, false, "font/woff2"},
    {Kind::kExact, {}, "\x1F\x8B\x08"sv, false, "application/x-gzip"},
    {Kind::kExact, {}, "PK\x03\x04"sv, false, "application/zip"},
    {Kind::kExact, {}, "Rar!\x1A\x07\x00"sv, false, "application/x-rar-compressed"},
    {Kind::kExact, {}, "Rar!\x1A\x07\x01\x00"sv, false, "application/x-rar-compressed"},
    {Kind::kExact, {}, "\x00" "asm"sv, false, "application/wasm"},
    {Kind::kText, {}, {}, false, "text/plain; charset=utf-8"},
};

// The byte a signature needs first, and whether in the data with leading white space skipped;
// -1 when it takes any. Checked before the signature's own test: most files fail it at once.
struct FirstByte {
  // Wider than a byte, so that -1 stays distinct from 0, which is a real first byte for several
  // signatures.
  int byte = -1;
  bool trimmed = false;
};

// Entry i belongs to kSignatures[i]. Being derived from that table, it follows when rows are added
// or moved.
constexpr auto kFirstBytes = [] {
  std::array<FirstByte, std::size(kSignatures)> first{};
  for (std::size_t i = 0; i < std::size(kSignatures); ++i) {
    const Signature& sig = kSignatures[i];
    switch (sig.kind) {
      case Kind::kHtml: first[i] = {'<', true}; break;
      case Kind::kExact: first[i] = {static_cast<unsigned char>(sig.pattern[0]), false}; break;
      case Kind::kMasked:
        // Only a full mask byte fixes the first byte to one value. The
        // application/vnd.ms-fontobject mask begins with zero, so that row keeps -1 and its
        // matcher runs every time.
        if (static_cast<unsigned char>(sig.mask[0]) == 0xFF) {
          first[i] = {static_cast<unsigned char>(sig.pattern[0]), sig.skipWhiteSpace};
        }
        break;
      // An MP4 file begins with a box size and text with nearly anything, so neither has a first
      // byte to filter on.
      case Kind::kMp4:
      case Kind::kText: break;
    }
  }
  return first;
}();

// The tag must be followed by a space or a closing bracket, which keeps short tags from claiming
// longer ones: for "<br>", the "<B" row sees 'r' next and fails, and the "<BR" row matches later.
bool htmlMatch(std::string_view data, std::string_view tag) {
  // One byte past the tag is needed for the check of what follows, so data that ends right after
  // "<p" does not match.
  if (data.size() < tag.size() + 1) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    unsigned char b = data[i];
    unsigned char t = tag[i];
    // Clears bit 0x20, turning 'a' (0x61) into 'A' (0x41). Done only where the tag has a letter,
    // so that '<', '!' and digits are compared as they are.
    if (t >= 'A' && t <= 'Z') b &= 0xDF;  // upper-case letters for the comparison
    if (b != t) return false;
  }
  char next = data[tag.size()];
  return next == ' ' || next == '>';
}

bool maskedMatch(std::string_view data, std::string_view mask, std::string_view pattern) {
  if (data.size() < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // Only the data is masked, so the pattern must be zero wherever the mask is. In the RIFF rows
    // the four zero mask bytes let any length field through, and the name after it is still
    // compared.
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pattern[i])) {
      return false;
    }
  }
  return true;
}

// Looks for a brand beginning with "mp4" in a leading ftyp box. Twelve bytes are the least that
// hold the size, the box name and the major brand.
bool mp4Match(std::string_view data) {
  if (data.size() < 12) return false;
  auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(data[i])); };
  // The size is big-endian: 00 00 00 18 is 24, which puts brands at offsets 8, 16 and 20.
  std::uint32_t boxSize = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  // A box that runs past the data at hand is refused, which also keeps the brand reads below
  // within bounds. As the caller cuts the data to 512 bytes, no larger box can match.
  if (boxSize > data.size() || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  for (std::size_t st = 8; st < boxSize; st += 4) {
    if (st == 12) continue;  // the version of the major brand
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

// Refuses control bytes other than tab, line feed, form feed, carriage return and escape (0x1B).
// Bytes from 0x80 up pass, so UTF-8 text does too, and so does empty data.
bool textMatch(std::string_view data) {
  for (unsigned char b : data) {
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) return false;
  }
  return true;
}

}  // namespace

// Always returns a type, and one that refers to a string literal, so the view stays valid after
// data is gone.
std::string_view DetectContentType(std::string_view data) {
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
  std::size_t firstNonWs = 0;
  while (firstNonWs < data.size() && isWhiteSpace(data[firstNonWs])) ++firstNonWs;
  std::string_view trimmed = data.substr(firstNonWs);

  // -2 equals neither a real byte nor the -1 marker, so with empty data each signature with a
  // fixed first byte is passed over.
  int dataFirst = data.empty() ? -2 : static_cast<unsigned char>(data[0]);
  int trimmedFirst = trimmed.empty() ? -2 : static_cast<unsigned char>(trimmed[0]);
  for (std::size_t i = 0; i < std::size(kSignatures); ++i) {
    const Signature& sig = kSignatures[i];
    const FirstByte& first = kFirstBytes[i];
    // Data beginning with 'G', for example, reaches only the two GIF rows and those without a
    // fixed first byte.
    if (first.byte >= 0 && first.byte != (first.trimmed ? trimmedFirst : dataFirst)) continue;
    bool hit = false;
    switch (sig.kind) {
      case Kind::kHtml: hit = htmlMatch(trimmed, sig.pattern); break;
      case Kind::kMasked: hit = maskedMatch(sig.skipWhiteSpace ? trimmed : data, sig.mask, sig.pattern); break;
      case Kind::kExact: hit = data.starts_with(sig.pattern); break;
      case Kind::kMp4: hit = mp4Match(data); break;
      // Testing the trimmed data loses nothing, since the white space cut off is all allowed in
      // text.
      case Kind::kText: hit = textMatch(trimmed); break;
    }
    if (hit) return sig.type;
  }
  // Reached when no signature matched and the text test met a control byte it refuses.
  return "application/octet-stream";
}

}  // namespace http_utils
