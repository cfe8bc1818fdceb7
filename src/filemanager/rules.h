// Path rules: which paths a user may see.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "filemanager/records.h"

namespace filemanager {

// A regex rule matches when its pattern (RE2 syntax) occurs anywhere in path; a pattern that does
// not compile matches nothing. Any other rule matches when path begins with its Path. Compiled
// patterns are kept for the next call. Thread-safe.
bool Matches(const Rule& rule, std::string_view path);

// The Allow of the first rule in rules that matches path; nullopt when none matches.
std::optional<bool> applyRules(const std::vector<Rule>& rules, std::string_view path);

}  // namespace filemanager
