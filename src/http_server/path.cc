/*
 * Converts between escaped and plain URL text and looks up single query arguments. Both public
 * decoders go through unescape and differ only in how they treat "+".
 */
#include "http_server/path.h"

#include <boost/url/encode.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/rfc/pchars.hpp>

namespace http_server {

namespace urls = boost::urls;

namespace {

core::Result<std::string> unescape(std::string_view escaped, bool plusIsSpace) {
  // The escapes are validated here, so the decode below works on a view already known to be well
  // formed.
  auto pct = urls::make_pct_string_view(escaped);
  if (!pct) {
    return core::Fail(core::ErrorKind::kInvalid, "invalid URL escape: " + pct.error().message());
  }
  urls::encoding_opts opts;
  opts.space_as_plus = plusIsSpace;
  return pct->decode(opts);
}

}  // namespace

core::Result<std::string> PathUnescape(std::string_view escaped) { return unescape(escaped, false); }

core::Result<std::string> QueryUnescape(std::string_view escaped) { return unescape(escaped, true); }

std::string PathEscape(std::string_view path) {
  // "%" is not kept, so text that is already escaped gets escaped again: "%20" becomes "%2520".
  static constexpr auto kKeep = urls::pchars + urls::grammar::lut_chars('/');
  return urls::encode(path, kKeep);
}

std::string QueryArg(std::string_view rawQuery, std::string_view name, bool* found) {
  if (found != nullptr) *found = false;
  while (!rawQuery.empty()) {
    std::size_t amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    std::string_view rawKey = pair.substr(0, eq);
    std::string_view rawValue =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    auto key = QueryUnescape(rawKey);
    // Names are compared after decoding, and a pair that does not decode is skipped: "a=%zz&a=2"
    // yields "2" for "a".
    if (!key || *key != name) continue;
    auto value = QueryUnescape(rawValue);
    if (!value) continue;
    if (found != nullptr) *found = true;
    return std::move(*value);
  }
  return {};
}

}  // namespace http_server
