// URL path and query helpers shared by the server, the router and handlers that rewrite paths.
// Percent-coding is Boost.URL's; these give it the shapes the HTTP layer needs. Paths are cleaned
// with core::CleanPath (see router.h for where request paths are normalised).
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace http_server {

// Decodes %XX escapes (a "+" stays a "+"). A "%" not followed by two hexadecimal digits fails
// with kInvalid "invalid URL escape: ..." (the reason after the colon).
core::Result<std::string> PathUnescape(std::string_view escaped);

// Decodes a query component: %XX escapes and "+" as a space; errors as PathUnescape.
core::Result<std::string> QueryUnescape(std::string_view escaped);

// Escapes what may not appear literally in a URL path (space, "?", "#", "%", controls,
// non-ASCII bytes ...); "/" stays.
std::string PathEscape(std::string_view path);

// The first value of a query argument in a raw query text ("a=1&b=x+y"), decoded; "" when the
// argument is absent or cannot be decoded. found, when given, tells absent from empty.
std::string QueryArg(std::string_view rawQuery, std::string_view name, bool* found = nullptr);

}  // namespace http_server
