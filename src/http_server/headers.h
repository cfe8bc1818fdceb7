// Headers: the header fields of a request or response, looked up by case-insensitive name, each
// name possibly repeated.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace http_server {

struct HeaderField {
  std::string name;
  std::string value;
};

// Fields keep the order they were added in and the spelling of their names. Clear() keeps the
// storage, so one Headers reused across requests stops allocating once warm.
// Not thread-safe. Views returned by Get/Values stay valid until the next change.
class Headers {
 public:
  using const_iterator = std::vector<HeaderField>::const_iterator;

  // The first value of name, or "" when absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Every value of name, in order.
  std::vector<std::string_view> Values(std::string_view name) const;
  // Replaces every field of that name with one field holding value.
  void Set(std::string_view name, std::string_view value);
  // Appends a field, keeping the existing ones of the same name.
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  void Clear() { size_ = 0; }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const_iterator begin() const { return fields_.begin(); }
  const_iterator end() const { return fields_.begin() + static_cast<std::ptrdiff_t>(size_); }

 private:
  std::vector<HeaderField> fields_;  // [0, size_) are live; the rest keep their storage
  std::size_t size_ = 0;
};

// True when a comma-separated header value (as Connection: keep-alive, Upgrade) holds token,
// compared case-insensitively.
bool HasToken(std::string_view headerValue, std::string_view token);

}  // namespace http_server
