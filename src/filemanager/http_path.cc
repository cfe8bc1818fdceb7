/*
 * Strips a route prefix and turns what is left into a rooted, cleaned path before the next handler
 * sees the request. The raw remainder is kept beside the cleaned path.
 */
#include "filemanager/http_path.h"

#include <utility>

#include "core/file_util.h"
#include "http_utils/reply.h"

namespace filemanager {
namespace {

namespace asio = boost::asio;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> cleanRest(std::string_view rest) {
  std::string decoded = "/";
  for (std::size_t i = 0; i < rest.size(); ++i) {
    // Both digits must lie inside rest: "%41" becomes "A", while "%4" at the end is copied as it
    // stands.
    if (rest[i] == '%' && i + 2 < rest.size() && hexValue(rest[i + 1]) >= 0 &&
        hexValue(rest[i + 2]) >= 0) {
      decoded.push_back(static_cast<char>(hexValue(rest[i + 1]) * 16 + hexValue(rest[i + 2])));
      i += 2;
    } else {
      decoded.push_back(rest[i]);
    }
  }
  if (decoded.find('\0') != std::string::npos) return std::nullopt;
  // Cleaning comes after decoding, so an escaped dot or slash counts like a plain one:
  // "a/%2e%2e/b" becomes "/b".
  std::string cleaned = core::CleanPath(decoded);
  // Cleaning drops the trailing slash, so it is put back, except on the root, which would become
  // "//".
  if (decoded.ends_with('/') && cleaned != "/") cleaned.push_back('/');
  return cleaned;
}

http_server::Handler stripPrefixWithRedirect404(std::string prefix, http_server::Handler next) {
  if (prefix.empty()) return next;
  return [prefix = std::move(prefix), next = std::move(next)](
             http_server::Request& req, http_server::Response& res) -> asio::awaitable<void> {
    if (!req.Path().starts_with(prefix)) {
      http_utils::Error(res, "404 Page not found", 404);
      co_return;
    }
    std::string rest = req.Path().substr(prefix.size());
    auto path = cleanRest(rest);
    if (!path) {
      http_utils::Error(res, "invalid path", 400);
      co_return;
    }
    req.SetRawPath(rest);
    req.SetPath(*path);
    co_await next(req, res);
  };
}

}  // namespace filemanager
