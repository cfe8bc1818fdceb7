// The names the system never publishes or synchronises (operating-system litter, partial
// downloads, other sync tools' metadata, its own recycle bin), each both a line of the sync
// engine's ignore file and an anchored expression over one file name.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace fennox_utils {

// One skip rule.
struct IgnExp {
  std::string Stignore;  // the ignore-file line; "(?d)" lets the sync engine delete the file
  std::shared_ptr<const re2::RE2> RegExp;  // over a single file name, anchored
};

// A copy of the built-in table of 51 rules, in order. The expressions are compiled once, at the
// first use, and shared by every copy; the table never changes.
std::vector<IgnExp> IgnExps();

// Whether name (the last element of a path) matches the expression of any rule of the built-in
// table. Thread-safe.
bool IsSkipFile(std::string_view name);
// The same over the given table instead (an empty table skips nothing).
bool IsSkipFile(std::string_view name, const std::vector<IgnExp>& table);

}  // namespace fennox_utils
