// Byte ranges of the Range request header.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace http_utils {

struct httpRange {
  std::int64_t start = 0;
  std::int64_t length = 0;

  // "bytes 0-9/100": the Content-Range value of this range in a representation of size bytes.
  std::string contentRange(std::int64_t size) const;
};

// kInvalid "invalid range": the header is malformed.
extern const core::Error ErrInvalidRange;
// kInvalid "invalid range: failed to overlap": no range touches the representation.
extern const core::Error ErrNoOverlap;

// The ranges of a Range header for a representation of size bytes, in header order, each
// clamped to the representation. An empty header gives no ranges. A range starting at or past
// the end (or a suffix of zero bytes) overlaps nothing and is left out; when only such ranges
// were given the result is ErrNoOverlap.
core::Result<std::vector<httpRange>> parseRange(std::string_view header, std::int64_t size);

}  // namespace http_utils
