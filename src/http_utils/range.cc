/*
 * Turns a Range header into offsets and lengths that fit a representation of known size.
 * parseRange walks the comma-separated pieces, reads their numbers with parseCount, clamps them,
 * and notes ranges that miss the data so that a header with nothing else gets its own error. A
 * malformed piece ends the parse and discards the ranges gathered before it.
 */
#include "http_utils/range.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "core/file_util.h"

namespace http_utils {

namespace {
const char kInvalidId = 0;
const char kNoOverlapId = 0;

// A non-negative decimal number made only of digits; nullopt for anything else or an overflow.
std::optional<std::int64_t> parseCount(std::string_view text) {
  // std::from_chars accepts a minus sign for a signed type, so the first character has to be
  // checked; this is what refuses "-3" in "bytes=--3".
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}
}  // namespace

const core::Error ErrInvalidRange =
    core::Error::Shared(core::ErrorKind::kInvalid, "invalid range", &kInvalidId);
const core::Error ErrNoOverlap =
    core::Error::Shared(core::ErrorKind::kInvalid, "invalid range: failed to overlap", &kNoOverlapId);

std::string httpRange::contentRange(std::int64_t size) const {
  return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" +
         std::to_string(size);
}

core::Result<std::vector<httpRange>> parseRange(std::string_view header, std::int64_t size) {
  std::vector<httpRange> ranges;
  if (header.empty()) return ranges;
  constexpr std::string_view kPrefix = "bytes=";
  if (!header.starts_with(kPrefix)) return std::unexpected(ErrInvalidRange);
  header.remove_prefix(kPrefix.size());
  bool noOverlap = false;
  while (true) {
    std::size_t comma = header.find(',');
    std::string piece = core::TrimSpace(header.substr(0, comma));
    if (!piece.empty()) {
      std::size_t dash = piece.find('-');
      if (dash == std::string::npos) return std::unexpected(ErrInvalidRange);
      std::string startText = core::TrimSpace(std::string_view(piece).substr(0, dash));
      std::string endText = core::TrimSpace(std::string_view(piece).substr(dash + 1));
      httpRange r;
      if (startText.empty()) {
        // A suffix: the last n bytes.
        auto n = parseCount(endText);
        if (!n) return std::unexpected(ErrInvalidRange);
        if (*n == 0 || size == 0) {
          noOverlap = true;  // zero bytes from the end select nothing
        } else {
          // A suffix longer than the representation takes all of it: with size 10, n = 3 gives
          // start 7 and n = 50 gives start 0.
          r.start = size - std::min(*n, size);
          r.length = size - r.start;
          ranges.push_back(r);
        }
      } else {
        auto start = parseCount(startText);
        if (!start) return std::unexpected(ErrInvalidRange);
        if (*start >= size) {
          noOverlap = true;
        } else {
          r.start = *start;
          if (endText.empty()) {
            r.length = size - r.start;
          } else {
            auto end = parseCount(endText);
            if (!end || *end < r.start) return std::unexpected(ErrInvalidRange);
            // Both positions are inclusive, hence the + 1: "4-20" with size 10 gives min(20, 9) -
            // 4 + 1 = 6 bytes.
            r.length = std::min(*end, size - 1) - r.start + 1;
          }
          ranges.push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  // Empty pieces are skipped without setting noOverlap, so "bytes=," returns an empty list, not an
  // error.
  if (noOverlap && ranges.empty()) return std::unexpected(ErrNoOverlap);
  return ranges;
}

}  // namespace http_utils
