// Range headers, content-type sniffing and conditional-header entity tags on arbitrary bytes.
//
// Invariants:
//   - parseRange fails only with "invalid range" or "invalid range: failed to overlap"; on
//     success every range lies inside the representation and is at least one byte long;
//   - DetectContentType always answers a non-empty type;
//   - ScanETag gives a tag that begins (after an optional "W/") and ends with a double quote,
//     followed in the input by the rest it reports.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "http_utils/preconditions.h"
#include "http_utils/range.h"
#include "http_utils/sniff.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string detail = "input \"" + fuzz::Printable(input) + "\"";

  for (std::int64_t length : {std::int64_t{0}, std::int64_t{1}, std::int64_t{10},
                              std::int64_t{1} << 40}) {
    auto ranges = http_utils::parseRange(input, length);
    if (!ranges) {
      FUZZ_CHECK(ranges.error().Is(http_utils::ErrInvalidRange) ||
                     ranges.error().Is(http_utils::ErrNoOverlap),
                 detail + ": " + ranges.error().text());
      continue;
    }
    for (const auto& r : *ranges) {
      FUZZ_CHECK(r.start >= 0 && r.length >= 1 && r.start + r.length <= length,
                 detail + " size " + std::to_string(length) + ": range " + std::to_string(r.start) +
                     "+" + std::to_string(r.length));
    }
  }

  FUZZ_CHECK(!http_utils::DetectContentType(input).empty(), detail);

  auto scanned = http_utils::ScanETag(input);
  if (!scanned.tag.empty()) {
    std::string_view tag = scanned.tag;
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    FUZZ_CHECK(tag.size() >= 2 && tag.front() == '"' && tag.back() == '"', detail);
    FUZZ_CHECK(input.ends_with(std::string(scanned.tag) + std::string(scanned.rest)), detail);
  }
  return 0;
}
