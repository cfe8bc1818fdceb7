#include "filemanager/rules.h"

#include <re2/re2.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "fennox_utils/init.h"
#include "filemanager/pipeline.h"

namespace filemanager {
namespace {

// Compiled patterns by their text. Rules are read from the database afresh for every request, so
// the compiled form is kept here rather than in the record; a settings page holds a handful of
// patterns, and the cache starts over should it ever grow large.
class PatternCache {
 public:
  std::shared_ptr<const re2::RE2> Get(std::string_view pattern) {
    std::lock_guard lock(mu_);
    auto it = compiled_.find(pattern);
    if (it != compiled_.end()) return it->second;
    if (compiled_.size() >= kMax) compiled_.clear();
    re2::RE2::Options options;
    options.set_log_errors(false);
    auto re = std::make_shared<const re2::RE2>(pattern, options);
    compiled_.emplace(std::string(pattern), re);
    return re;
  }

 private:
  static constexpr std::size_t kMax = 1024;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<const re2::RE2>, std::less<>> compiled_;
};

PatternCache& patterns() {
  static PatternCache cache;
  return cache;
}

}  // namespace

bool Matches(const Rule& rule, std::string_view path) {
  if (!rule.Regex) return path.starts_with(rule.Path);
  auto re = patterns().Get(rule.Raw);
  return re->ok() && re2::RE2::PartialMatch(path, *re);
}

std::optional<bool> applyRules(const std::vector<Rule>& rules, std::string_view path) {
  for (const Rule& rule : rules) {
    if (Matches(rule, path)) return rule.Allow;
  }
  return std::nullopt;
}

bool data::Check(std::string_view path) const {
  auto slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (fennox_utils::IsSkipFile(last)) return false;
  if (user) {
    if (auto allowed = applyRules(user->Rules, path)) return *allowed;
  }
  return applyRules(settings.Rules, path).value_or(true);
}

}  // namespace filemanager
