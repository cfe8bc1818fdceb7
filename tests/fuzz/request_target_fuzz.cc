// The HTTP layer's request-target parser and its path helpers on arbitrary bytes: the input is a
// request target as it would follow the method on a request line.
//
// Invariants:
//   - SetTarget fails only with kInvalid, and only for a bad percent escape or an unusable
//     target; on success RawPath, RawQuery, Path and Host are the pieces of the target they
//     claim to be (Path is RawPath decoded once);
//   - CleanPath of a rooted path gives a rooted path without empty, "." or ".." segments or a
//     trailing "/", made only of segments of its input in their order, and is idempotent;
//   - PathUnescape undoes PathEscape, and PathEscape leaves nothing that needs escaping;
//   - QueryArg finds every argument whose name and value decode.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/file_util.h"
#include "fuzz_check.h"
#include "http_server/path.h"
#include "http_server/request.h"

namespace {

using core::CleanPath;

std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t next = path.find('/', i);
    if (next == std::string_view::npos) next = path.size();
    out.push_back(path.substr(i, next - i));
    i = next + 1;
  }
  return out;
}

// CleanPath on the rooted form of path, as the router cleans request paths.
void checkCleanPath(std::string_view path) {
  std::string clean = CleanPath("/" + std::string(path));
  std::string detail = "CleanPath(\"/" + fuzz::Printable(path) + "\") = \"" +
                       fuzz::Printable(clean) + "\"";
  FUZZ_CHECK(!clean.empty() && clean.front() == '/', detail);
  FUZZ_CHECK(clean == "/" || clean.back() != '/', detail + ", trailing slash kept");
  FUZZ_CHECK(CleanPath(clean) == clean, detail + ", not idempotent");
  if (clean == "/") return;
  std::vector<std::string_view> in = segments(path);
  std::size_t next = 0;  // where the next output segment is looked for among the input's
  for (std::string_view seg : segments(std::string_view(clean).substr(1))) {
    FUZZ_CHECK(!seg.empty() && seg != "." && seg != "..", detail + ", bad segment");
    while (next < in.size() && in[next] != seg) ++next;
    FUZZ_CHECK(next < in.size(), detail + ", segment \"" + fuzz::Printable(seg) +
                                     "\" not taken in order from the input");
    ++next;
  }
}

void checkEscape(std::string_view path) {
  std::string escaped = http_server::PathEscape(path);
  for (char c : escaped) {
    auto u = static_cast<unsigned char>(c);
    FUZZ_CHECK(u > 0x20 && u < 0x7f && c != '?' && c != '#' && c != ' ' && c != '"',
               "PathEscape left \"" + fuzz::Printable(escaped) + "\"");
  }
  auto back = http_server::PathUnescape(escaped);
  FUZZ_CHECK(back && *back == path, "PathUnescape(PathEscape(\"" + fuzz::Printable(path) +
                                        "\")) = " +
                                        (back ? "\"" + fuzz::Printable(*back) + "\""
                                              : back.error().text()));
}

void checkQuery(std::string_view rawQuery) {
  std::string_view rest = rawQuery;
  while (!rest.empty()) {
    std::size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    std::size_t eq = pair.find('=');
    auto key = http_server::QueryUnescape(pair.substr(0, eq));
    auto value = http_server::QueryUnescape(
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (pair.empty() || !key || !value) continue;
    bool found = false;
    http_server::QueryArg(rawQuery, *key, &found);
    FUZZ_CHECK(found, "QueryArg misses \"" + fuzz::Printable(*key) + "\" in \"" +
                          fuzz::Printable(rawQuery) + "\"");
  }
}

bool startsWithFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

void checkTarget(std::string_view target) {
  http_server::Request req;
  req.SetMethod("GET");
  auto set = req.SetTarget(target);
  std::string detail = "target \"" + fuzz::Printable(target) + "\"";
  bool absolute = startsWithFold(target, "http://") || startsWithFold(target, "https://");
  bool origin = !target.empty() && target.front() == '/';
  if (!set) {
    const std::string& text = set.error().text();
    FUZZ_CHECK(set.error().IsKind(core::ErrorKind::kInvalid), detail + ": " + text);
    bool badEscape = text.starts_with("invalid URL escape: ");
    FUZZ_CHECK(badEscape || (!origin && !absolute && text == "invalid request target"),
               detail + ": " + text);
    if (badEscape) {
      FUZZ_CHECK(!http_server::PathUnescape(req.RawPath()),
                 detail + ": failed although its path decodes");
    }
    return;
  }
  FUZZ_CHECK(req.Target() == target, detail + ": Target() = " + fuzz::Printable(req.Target()));
  if (target == "*") {
    FUZZ_CHECK(req.Path() == "*" && req.RawPath() == "*", detail);
    return;
  }
  if (!origin && !absolute) {
    FUZZ_CHECK(req.Path().empty() && req.Host() == target &&
                   target.find_first_of("/?#") == std::string_view::npos,
               detail + ": authority form gave host " + fuzz::Printable(req.Host()));
    return;
  }
  const std::string& raw = req.RawPath();
  FUZZ_CHECK(!raw.empty() && raw.front() == '/' && raw.find('?') == std::string::npos,
             detail + ": raw path " + fuzz::Printable(raw));
  auto decoded = http_server::PathUnescape(raw);
  FUZZ_CHECK(decoded && *decoded == req.Path(),
             detail + ": path " + fuzz::Printable(req.Path()) + " is not its raw path decoded");
  if (origin) {
    std::size_t question = target.find('?');
    FUZZ_CHECK(raw == target.substr(0, question), detail + ": raw path " + fuzz::Printable(raw));
    FUZZ_CHECK(req.RawQuery() ==
                   (question == std::string_view::npos ? std::string_view()
                                                       : target.substr(question + 1)),
               detail + ": raw query " + fuzz::Printable(req.RawQuery()));
    FUZZ_CHECK(req.Host().empty(), detail + ": host " + fuzz::Printable(req.Host()));
  } else {
    FUZZ_CHECK(req.Host().find_first_of("/?@") == std::string::npos,
               detail + ": host " + fuzz::Printable(req.Host()));
    FUZZ_CHECK(target.find(req.Host()) != std::string_view::npos, detail);
  }
  checkCleanPath(req.Path());
  checkEscape(req.Path());
  checkQuery(req.RawQuery());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  checkTarget(input);
  // The helpers take any bytes a handler may hand them, not only what a target decodes to.
  checkCleanPath(input);
  checkEscape(input);
  checkQuery(input);
  return 0;
}
