// Conditional requests: If-Match, If-Unmodified-Since, If-None-Match, If-Modified-Since and
// If-Range, evaluated against the response's ETag header and a modification time.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "http_server/request.h"
#include "http_server/response.h"

namespace http_utils {

// One entity tag scanned off the front of text (leading white space skipped): the tag, with
// its "W/" when weak, and the text after it. An empty tag means a malformed entry.
struct ScannedETag {
  std::string_view tag;
  std::string_view rest;
};
ScannedETag ScanETag(std::string_view text);

// Byte-equal, non-empty and strong (a strong tag begins with a double quote).
bool ETagStrongMatch(std::string_view a, std::string_view b);
// Equal once a leading "W/" is taken from each.
bool ETagWeakMatch(std::string_view a, std::string_view b);

// Whether a list of entity tags as If-Match and If-None-Match carry names etag: "*" names any,
// else one of its comma-separated tags equals it, compared strongly (If-Match) or weakly
// (If-None-Match). A malformed entry ends the list.
bool ETagListNames(std::string_view list, std::string_view etag, bool weak);

struct PreconditionOutcome {
  // True when the preconditions answered the request (304 or 412 is set on the response).
  bool done = false;
  // The Range header still to honour; empty when none is, or If-Range ruled it out.
  std::string rangeHeader;
};

// Evaluates the conditional headers of req against resp's "ETag" (set by the caller before) and
// modtime (the zero time when unknown). A failed If-Match or If-Unmodified-Since answers 412; a
// matching If-None-Match answers 304 for GET and HEAD and 412 otherwise; an unchanged
// If-Modified-Since (GET and HEAD) answers 304. A 304 drops Content-Type and Content-Length, and
// Last-Modified as well when an ETag is set.
PreconditionOutcome CheckPreconditions(const http_server::Request& req, http_server::Response& resp,
                                       std::chrono::system_clock::time_point modtime);

}  // namespace http_utils
