// Prefix removal for the routes that map the rest of their path onto files.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http_server/handler.h"

namespace filemanager {

// The rest of a request path after its route prefix, as the handlers see it: "/" put in front,
// %XX escapes (two hexadecimal digits) decoded once more (a "%" not followed by two hexadecimal
// digits stays as it is), "." and ".." resolved without leaving "/", repeated "/" collapsed, a
// trailing "/" kept. nullopt when the result would hold a NUL byte.
std::optional<std::string> cleanRest(std::string_view rest);

// With an empty prefix, next itself. Otherwise a request whose path begins with prefix has the
// rest as its raw path and cleanRest(rest) as its path and goes to next; any other path answers
// 404 "404 Page not found", and a rest that names no file (a NUL byte) 400.
http_server::Handler stripPrefixWithRedirect404(std::string prefix, http_server::Handler next);

}  // namespace filemanager
