/*
 * Holds the parts of one request and derives path, query and host from its target. SetTarget does
 * that split; Query and HasQuery search the raw query on each call, and Cookie parses the header
 * fields. body_ points at a caller's reader, at the one held in ownedBody_ or at a shared empty
 * one, never at null, so Body() dereferences it unchecked. Reset brings back the empty reader and
 * clears the rest between requests on a connection.
 */
#include "http_server/request.h"

#include <stdexcept>

#include "core/file_util.h"
#include "http_server/path.h"

namespace http_server {

namespace {

// The body of a request that has none.
class EmptyReader : public core::Reader {
 public:
  // A zero-size read reports 0 bytes, not the end of the body. The reader has no state, which lets
  // all requests share one instance.
  asio::awaitable<core::Result<std::size_t>> Read(asio::mutable_buffer buffer) override {
    if (buffer.size() == 0) co_return std::size_t{0};
    co_return std::unexpected(core::ErrEOF);
  }
};

EmptyReader& emptyReader() {
  static EmptyReader reader;
  return reader;
}

bool startsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && core::EqualFold(s.substr(0, prefix.size()), prefix);
}

}  // namespace

Request::Request() : body_(&emptyReader()) {}

Request::Request(std::string_view method, std::string_view target) : Request() {
  method_.assign(method);
  if (auto set = SetTarget(target); !set) throw std::invalid_argument(set.error().text());
}

void Request::Reset() {
  method_.clear();
  target_.clear();
  path_.clear();
  rawPath_.clear();
  rawQuery_.clear();
  host_.clear();
  version_ = 11;
  headers_.Clear();
  contentLength_ = 0;
  userValues_.clear();
  // body_ may point at the reader destroyed here, so it must be redirected before anything reads
  // from it.
  ownedBody_.reset();
  body_ = &emptyReader();
}

// For "/a%20b?x=1" this gives rawPath_ "/a%20b", path_ "/a b" and rawQuery_ "x=1". Only the
// absolute and authority forms write host_; the others leave it as it was. When decoding fails,
// target_, rawPath_ and rawQuery_ already hold the new values while path_ keeps its old one.
core::Result<void> Request::SetTarget(std::string_view target) {
  target_.assign(target);
  rawQuery_.clear();
  std::string_view rest = target;
  if (target == "*") {
    rawPath_.assign(target);
    path_.assign(target);
    return {};
  }
  if (startsWithFold(target, "http://") || startsWithFold(target, "https://")) {
    rest.remove_prefix(rest.find("//") + 2);
    std::size_t end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      authority.remove_prefix(at + 1);
    }
    host_.assign(authority);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  } else if (target.empty() || target.front() != '/') {
    // Authority form ("host:port"), used by CONNECT only.
    if (target.empty() || target.find_first_of("/?#") != std::string_view::npos) {
      return core::Fail(core::ErrorKind::kInvalid, "invalid request target");
    }
    host_.assign(target);
    rawPath_.clear();
    path_.clear();
    return {};
  }
  std::size_t question = rest.find('?');
  std::string_view rawPath = rest.substr(0, question);
  if (question != std::string_view::npos) rawQuery_.assign(rest.substr(question + 1));
  if (rawPath.empty()) rawPath = "/";
  rawPath_.assign(rawPath);
  if (rawPath.find('%') == std::string_view::npos) {
    path_.assign(rawPath);  // the common case: nothing to decode, no new string
    return {};
  }
  auto decoded = PathUnescape(rawPath);
  if (!decoded) return std::unexpected(decoded.error());
  path_ = std::move(*decoded);
  return {};
}

std::string Request::Query(std::string_view name) const { return QueryArg(rawQuery_, name); }

bool Request::HasQuery(std::string_view name) const {
  bool found = false;
  QueryArg(rawQuery_, name, &found);
  return found;
}

std::string Request::Cookie(std::string_view name) const {
  for (std::string_view field : headers_.Values("Cookie")) {
    while (!field.empty()) {
      auto semi = field.find(';');
      std::string pair = core::TrimSpace(field.substr(0, semi));
      // Advancing before the tests below lets continue move on to the next pair, and empties field
      // after the last one.
      field = semi == std::string_view::npos ? std::string_view() : field.substr(semi + 1);
      // The first "=" splits name from value, so "id=a=b" yields "a=b". Cookie names compare with
      // case.
      auto eq = pair.find('=');
      if (eq == std::string::npos || std::string_view(pair).substr(0, eq) != name) continue;
      std::string_view value = std::string_view(pair).substr(eq + 1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return std::string(value);
    }
  }
  return "";
}

// The view points into the stored string, so a later SetUserValue or Reset can invalidate it.
std::string_view Request::UserValue(std::string_view name) const {
  for (const auto& [key, value] : userValues_) {
    if (key == name) return value;
  }
  return {};
}

bool Request::HasUserValue(std::string_view name) const {
  for (const auto& entry : userValues_) {
    if (entry.first == name) return true;
  }
  return false;
}

void Request::SetUserValue(std::string_view name, std::string_view value) {
  for (auto& [key, current] : userValues_) {
    if (key == name) {
      current.assign(value);
      return;
    }
  }
  userValues_.emplace_back(std::string(name), std::string(value));
}

// Destroys the owned reader first, so body must not be that reader or depend on it. Neither form
// of SetBody changes contentLength_.
void Request::SetBody(core::Reader& body) {
  ownedBody_.reset();
  body_ = &body;
}

// A null pointer selects the shared empty reader, which keeps body_ non-null.
void Request::SetBody(std::unique_ptr<core::Reader> body) {
  ownedBody_ = std::move(body);
  body_ = ownedBody_ ? ownedBody_.get() : &emptyReader();
}

}  // namespace http_server
