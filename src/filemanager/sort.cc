// The listing orders. The name order is the front-end's: "ascending" runs from Z to A with
// folders first, and its reverse from A to Z with files first.
#include <algorithm>

#include "filemanager/files.h"

namespace filemanager {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The run of digits or of other characters starting at pos.
std::string_view chunk(std::string_view s, std::size_t pos) {
  std::size_t end = pos;
  bool digits = isDigit(s[pos]);
  while (end < s.size() && isDigit(s[end]) == digits) ++end;
  return s.substr(pos, end - pos);
}

// Compares two digit runs by value, whatever their length.
int compareNumbers(std::string_view a, std::string_view b) {
  a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
  b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b);
}

bool byName(const FileInfo& i, const FileInfo& j) {
  if (i.IsDir != j.IsDir) return i.IsDir;
  return naturalLess(lower(j.Name), lower(i.Name));
}

std::int64_t sizeKey(const FileInfo& f) {
  constexpr std::int64_t kDirectoryOffset = -(std::int64_t{1} << 31);
  return f.IsDir ? kDirectoryOffset + f.Size : f.Size;
}

bool bySize(const FileInfo& i, const FileInfo& j) { return sizeKey(i) < sizeKey(j); }

bool byModified(const FileInfo& i, const FileInfo& j) { return i.ModTime < j.ModTime; }

}  // namespace

bool naturalLess(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    std::string_view ca = chunk(a, i), cb = chunk(b, j);
    int c = isDigit(ca[0]) && isDigit(cb[0]) ? compareNumbers(ca, cb) : ca.compare(cb);
    if (c != 0) return c < 0;
    i += ca.size();
    j += cb.size();
  }
  return i == a.size() && j < b.size();
}

void ApplySort(Listing& listing) {
  using Less = bool (*)(const FileInfo&, const FileInfo&);
  Less less = nullptr;
  const std::string& by = listing.Sorting.By;
  if (by == "size") {
    less = bySize;
  } else if (by == "modified") {
    less = byModified;
  } else if (listing.Sorting.Asc || by == "name") {
    less = byName;
  } else {
    return;  // descending by anything else: directory order
  }
  auto& items = listing.Items;
  if (listing.Sorting.Asc) {
    std::sort(items.begin(), items.end(), less);
  } else {
    std::sort(items.begin(), items.end(),
              [less](const FileInfo& i, const FileInfo& j) { return less(j, i); });
  }
}

}  // namespace filemanager
