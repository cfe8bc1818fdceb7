// Search: the items below a folder of a user's view whose names hold the query's terms and whose
// kinds match its type conditions, found by a walk that never follows a symbolic link.
//
// The walk blocks on the file system: run it off the I/O threads (core::RunBlocking). A
// SearchWalk is used by one thread at a time; the functions are thread-safe.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "filemanager/files.h"
#include "filemanager/records.h"
#include "fs/root.h"

namespace filemanager {

struct searchOptions {
  bool CaseSensitive = false;
  // Predicates on an item's path; with any, an item is reported only when one accepts it.
  std::vector<std::function<bool(std::string_view path)>> Conditions;
  // A name matches when it holds at least one; none: every name matches.
  std::vector<std::string> Terms;
};

// The query text as options: "case:sensitive" makes the match case-sensitive; every "type:WORD"
// adds a condition ("image", "audio" or "music", "video": the MIME type of the extension; any
// other word: the extension "." + WORD, case-sensitive); what is left, lower-cased unless
// case-sensitive, is one term when it is quoted, else the pieces between single blanks.
searchOptions parseSearch(std::string_view query);

// Receives each reported item: its path relative to the searched folder (no leading "/") and
// its kind (the file-type bits of st.st_mode, a link being a link; see fs::Root::ReadDirKinds).
using SearchCollector = std::function<void(std::string_view path, const struct stat& st)>;

// A search in progress, walked a piece at a time so that a caller can hand on what it found
// before the walk ends. The walk visits the folder's items depth first, each folder's entries in
// name order; links are reported but never entered, items that vanish while walked are skipped
// and a folder that cannot be listed is not entered. The checker (data::Check) hides paths of
// the view; a hidden folder is still entered, so that the rules decide for each item.
class SearchWalk {
 public:
  // Starts at "/" joined with the cleaned folder of the view. A folder that does not exist (or
  // a view whose home is missing) gives a walk that reports nothing. Errors: a view without a
  // home folder.
  static core::Result<SearchWalk> Start(const User& view, std::string_view folder,
                                        std::string_view query, Checker checker);

  // Walks on, reporting to collector, until the walk ends (false) or `more` answers false
  // between two items (true: call again).
  bool Next(const SearchCollector& collector, const std::function<bool()>& more);

 private:
  struct Frame {
    std::string dir;  // the folder's path in the view
    std::vector<fs::Entry> entries;
    std::size_t next = 0;
  };
  SearchWalk(std::optional<fs::Root> root, std::string top, searchOptions options, Checker checker);
  // Pushes the folder's entries, sorted by name; nothing when it cannot be listed.
  void enter(std::string dir);
  bool matches(std::string_view path, std::string_view name) const;

  std::optional<fs::Root> root_;
  std::string top_;  // the searched folder in the view
  searchOptions options_;
  Checker checker_;
  std::vector<Frame> stack_;
};

// The whole search at once: SearchWalk::Start, then Next to the end.
core::Result<void> Search(const User& view, std::string_view folder, std::string_view query,
                          const Checker& checker, const SearchCollector& collector);

}  // namespace filemanager
