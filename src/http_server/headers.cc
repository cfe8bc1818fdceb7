/*
 * Implements a list of header fields in which removed entries stay in the vector as spare slots
 * past size_. Set and Del compact the live range by swapping, and Add refills the first spare slot
 * before the vector grows, so string storage survives from one request to the next. Lookups scan
 * linearly and compare names without case.
 */
#include "http_server/headers.h"

#include <utility>

#include "core/file_util.h"

namespace http_server {

namespace {

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Splits at commas and trims each item, so for "keep-alive, Upgrade" the second pass compares
// "Upgrade". Items match only as a whole, and an empty value gives false.
bool HasToken(std::string_view headerValue, std::string_view token) {
  while (!headerValue.empty()) {
    std::size_t comma = headerValue.find(',');
    std::string_view item = trimSpace(headerValue.substr(0, comma));
    if (core::EqualFold(item, token)) return true;
    if (comma == std::string_view::npos) break;
    headerValue.remove_prefix(comma + 1);
  }
  return false;
}

std::string_view Headers::Get(std::string_view name) const {
  for (std::size_t i = 0; i < size_; ++i) {
    if (core::EqualFold(fields_[i].name, name)) return fields_[i].value;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  for (std::size_t i = 0; i < size_; ++i) {
    if (core::EqualFold(fields_[i].name, name)) return true;
  }
  return false;
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> values;
  for (std::size_t i = 0; i < size_; ++i) {
    if (core::EqualFold(fields_[i].name, name)) values.push_back(fields_[i].value);
  }
  return values;
}

void Headers::Set(std::string_view name, std::string_view value) {
  std::size_t first = size_;
  for (std::size_t i = 0; i < size_; ++i) {
    if (core::EqualFold(fields_[i].name, name)) {
      first = i;
      break;
    }
  }
  if (first == size_) {
    Add(name, value);
    return;
  }
  // name and value may view into fields of this object: copy before anything moves.
  std::string key(name);
  fields_[first].value = std::string(value);
  std::size_t kept = first + 1;
  for (std::size_t i = first + 1; i < size_; ++i) {
    if (core::EqualFold(fields_[i].name, key)) continue;
    // Swapping leaves the dropped field's strings in the tail, where Add can reuse their capacity.
    // The kept fields stay in order.
    if (kept != i) std::swap(fields_[kept], fields_[i]);
    ++kept;
  }
  size_ = kept;
}

void Headers::Add(std::string_view name, std::string_view value) {
  if (size_ < fields_.size()) {
    fields_[size_].name.assign(name);
    fields_[size_].value.assign(value);
  } else {
    fields_.push_back(HeaderField{std::string(name), std::string(value)});
  }
  ++size_;
}

void Headers::Del(std::string_view name) {
  std::string key(name);  // name may view into a field that moves below
  std::size_t kept = 0;
  for (std::size_t i = 0; i < size_; ++i) {
    if (core::EqualFold(fields_[i].name, key)) continue;
    // With fields A, B, A and name A, B moves to slot 0 and size_ becomes 1; both A entries end up
    // as spares.
    if (kept != i) std::swap(fields_[kept], fields_[i]);
    ++kept;
  }
  size_ = kept;
}

}  // namespace http_server
