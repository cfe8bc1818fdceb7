/*
 * Decides from a request's conditional headers whether the response is already settled with 304 or
 * 412, and if not, whether its Range header still counts. CheckPreconditions looks at the tag
 * header of each pair first and turns to the date header only when the tag header is absent. The
 * tag lists go through walkETags, which cuts off one tag at a time with ScanETag and applies the
 * strong or weak comparison it was handed. The response's ETag must be set before the call,
 * because the comparisons read it from there.
 */
#include "http_utils/preconditions.h"

#include "http_utils/http_date.h"

namespace http_utils {

namespace {

// kNone stands for a header that is absent, unusable or not applicable; callers act on kTrue or
// kFalse alone, so such a header changes nothing.
enum class Cond { kNone, kTrue, kFalse };

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trimLeft(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view trim(std::string_view s) {
  s = trimLeft(s);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool isGetOrHead(const http_server::Request& req) {
  return req.Method() == "GET" || req.Method() == "HEAD";
}

// Walks a comma-separated list of entity tags: "*" or a tag for which match holds gives hit; a
// malformed entry or the end of the list gives miss.
template <typename Match>
Cond walkETags(std::string_view list, Match match, Cond hit, Cond miss) {
  for (;;) {
    list = trimLeft(list);
    if (list.empty()) return miss;
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list.front() == '*') return hit;
    ScannedETag scanned = ScanETag(list);
    // Tags before a malformed entry have already been tried. A scanned tag is never empty past
    // this point, so each pass shortens the list and the loop ends.
    if (scanned.tag.empty()) return miss;
    if (match(scanned.tag)) return hit;
    list = scanned.rest;
  }
}

// HTTP dates carry whole seconds. Without the floor, a file changed at 08:49:37.5 would count as
// newer than its own Last-Modified of 08:49:37.
std::chrono::system_clock::time_point toSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t);
}

// If-Unmodified-Since and If-Modified-Since: whether modtime is not after the header's date.
Cond notModifiedSince(std::string_view header, std::chrono::system_clock::time_point modtime) {
  if (header.empty() || IsZeroTime(modtime)) return Cond::kNone;
  auto date = ParseHttpDate(trim(header));
  if (!date) return Cond::kNone;
  return toSeconds(modtime) <= *date ? Cond::kTrue : Cond::kFalse;
}

Cond checkIfRange(const http_server::Request& req, const http_server::Response& resp,
                  std::chrono::system_clock::time_point modtime) {
  if (!isGetOrHead(req)) return Cond::kNone;
  std::string_view ir = req.Header().Get("If-Range");
  if (ir.empty()) return Cond::kNone;
  // The header holds a tag or a date. A date such as "Sun, 06 Nov..." fails ScanETag's test for an
  // opening quote and falls through to the date comparison.
  if (ScannedETag scanned = ScanETag(ir); !scanned.tag.empty()) {
    return ETagStrongMatch(scanned.tag, resp.Header().Get("ETag")) ? Cond::kTrue : Cond::kFalse;
  }
  // An unknown time gives kFalse here, not kNone as in notModifiedSince: unless the client's copy
  // is shown to match, the range must not be honoured.
  if (IsZeroTime(modtime)) return Cond::kFalse;
  auto date = ParseHttpDate(trim(ir));
  // The dates must be equal, so a file older than the given date also loses its range, as does an
  // unparsable date.
  return date && *date == toSeconds(modtime) ? Cond::kTrue : Cond::kFalse;
}

void writeNotModified(http_server::Response& resp) {
  auto& h = resp.Header();
  h.Del("Content-Type");
  h.Del("Content-Length");
  if (!h.Get("ETag").empty()) h.Del("Last-Modified");
  resp.SetStatus(304);
}

}  // namespace

bool ETagListNames(std::string_view list, std::string_view etag, bool weak) {
  auto match = [&](std::string_view tag) { return weak ? ETagWeakMatch(tag, etag) : ETagStrongMatch(tag, etag); };
  return walkETags(list, match, Cond::kTrue, Cond::kFalse) == Cond::kTrue;
}

ScannedETag ScanETag(std::string_view text) {
  std::string_view s = trimLeft(text);
  std::size_t start = s.starts_with("W/") ? 2 : 0;
  // The subtraction cannot wrap, since start is 2 only when s holds at least "W/".
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (std::size_t i = start + 1; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    // The tag keeps its prefix and quotes: W/"a", "b" splits into W/"a" and the rest , "b".
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return {};
  }
  return {};
}

bool ETagStrongMatch(std::string_view a, std::string_view b) {
  // Checking a alone is enough once both are equal; a weak tag does not even match itself.
  return a == b && !a.empty() && a.front() == '"';
}

bool ETagWeakMatch(std::string_view a, std::string_view b) {
  if (a.starts_with("W/")) a.remove_prefix(2);
  if (b.starts_with("W/")) b.remove_prefix(2);
  return a == b;
}

PreconditionOutcome CheckPreconditions(const http_server::Request& req, http_server::Response& resp,
                                       std::chrono::system_clock::time_point modtime) {
  std::string etag(resp.Header().Get("ETag"));
  const auto& h = req.Header();

  Cond cond = Cond::kNone;
  if (std::string_view im = h.Get("If-Match"); !im.empty()) {
    cond = walkETags(im, [&](std::string_view tag) { return ETagStrongMatch(tag, etag); },
                     Cond::kTrue, Cond::kFalse);
  } else {
    cond = notModifiedSince(h.Get("If-Unmodified-Since"), modtime);
  }
  if (cond == Cond::kFalse) {
    resp.SetStatus(412);
    return {true, {}};
  }

  if (std::string_view inm = h.Get("If-None-Match"); !inm.empty()) {
    // Hit and miss are swapped against If-Match: a listed tag means the client already has this
    // representation, so the condition fails.
    Cond noneMatch = walkETags(inm, [&](std::string_view tag) { return ETagWeakMatch(tag, etag); },
                               Cond::kFalse, Cond::kTrue);
    if (noneMatch == Cond::kFalse) {
      if (isGetOrHead(req)) {
        writeNotModified(resp);
      } else {
        resp.SetStatus(412);
      }
      return {true, {}};
    }
  } else if (isGetOrHead(req) && notModifiedSince(h.Get("If-Modified-Since"), modtime) == Cond::kTrue) {
    // Reached only without If-None-Match, so a date cannot turn an unmatched tag list into a 304.
    writeNotModified(resp);
    return {true, {}};
  }

  PreconditionOutcome out;
  out.rangeHeader = h.Get("Range");
  if (!out.rangeHeader.empty() && checkIfRange(req, resp, modtime) == Cond::kFalse) {
    out.rangeHeader.clear();
  }
  return out;
}

}  // namespace http_utils
