// The If request header: lists of lock-token and entity-tag conditions, optionally tagged with
// the resource they apply to.
#pragma once

#include <functional>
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

// What evaluating a list needs to know about the resource it applies to.
struct ifResource {
  std::string etag;                 // its current entity tag, quoted; "" for a missing resource
  std::vector<std::string> tokens;  // the tokens of the locks that cover it
};

// Whether every condition of the list holds for the resource: a state token names one of its
// locks, an entity tag equals its current one (strong comparison: a weak tag never does); Not
// turns a condition round.
bool listHolds(const ifList& list, const ifResource& resource);

// Whether the header holds: one of its lists holds for the resource it applies to. resource
// gives that resource (an untagged list's is the request's), nullopt for a list that applies to
// nothing here (a tag naming another server), which does not hold.
bool ifHeaderHolds(const ifHeader& header, const std::function<std::optional<ifResource>(const ifList&)>& resource);

// The lock tokens the header submits: each state token it names, unless under Not.
std::vector<Condition> submittedTokens(const ifHeader& header);

}  // namespace webdav
