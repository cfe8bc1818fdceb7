// The If request header: lists of lock-token and entity-tag conditions, optionally tagged with
// the resource they apply to.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "webdav/lock.h"

namespace webdav {

struct ifList {
  std::string resourceTag;  // empty for an untagged list
  std::vector<Condition> conditions;  // at least one
};

// The lists tried as alternatives.
struct ifHeader {
  std::vector<ifList> lists;
};

// Parses an If header value; nullopt when it is malformed.
std::optional<ifHeader> parseIfHeader(std::string_view value);

}  // namespace webdav
