#include "fennox_utils/init.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <array>
#include <memory>
#include <utility>

namespace fennox_utils {
namespace {

// Both columns exactly as the sync engine and the file filters expect them; the dots of the last
// rules are left unescaped on purpose (they match any character there).
constexpr std::array<std::pair<const char*, const char*>, 51> kRules{{
    {R"((?d)*.part)", R"(^.*\.part$)"},
    {R"((?d)*.crdownload)", R"(^.*\.crdownload$)"},
    {R"((?d)*~)", R"(^.*~$)"},
    {R"((?d).*.swp)", R"(^\..*\.swp$)"},
    {R"((?d).DS_Store)", R"(^\.DS_Store$)"},
    {R"((?d).Spotlight-V100)", R"(^\.Spotlight-V100$)"},
    {R"((?d).Trashes)", R"(^\.Trashes$)"},
    {R"((?d)._*)", R"(^\._.*$)"},
    {R"((?d).directory)", R"(^\.directory$)"},
    {R"((?d).Trash-*)", R"(^\.Trash-.*$)"},
    {R"((?d)System Volume Information)", R"(^System Volume Information$)"},
    {R"((?d).DocumentRevisions-V100)", R"(^\.DocumentRevisions-V100$)"},
    {R"((?d).TemporaryItems)", R"(^\.TemporaryItems$)"},
    {R"((?d).fseventsd)", R"(^\.fseventsd$)"},
    {R"((?d).localized)", R"(^\.localized$)"},
    {R"((?d).iCloud*)", R"(^\.iCloud.*$)"},
    {R"((?d)$RECYCLE.BIN)", R"(^\$RECYCLE\.BIN$)"},
    {R"((?d)Desktop.ini)", R"(^Desktop\.ini$)"},
    {R"((?d)ehthumbs.db)", R"(^ehthumbs\.db$)"},
    {R"((?d)Thumbs.db)", R"(^Thumbs\.db$)"},
    {R"(!Icon{[a-z],[A-Z],[0-9],_,-})", R"(^Icon\r$)"},
    {R"((?d)Icon?)", R"(^Icon\r$)"},
    {R"((?d).cache)", R"(^\.cache$)"},
    {R"((?d).@__thumb)", R"(^\.@__thumb$)"},
    {R"((?d).AppleDB)", R"(^\.AppleDB$)"},
    {R"((?d).stignore)", R"(^\.stignore$)"},
    {R"((?d).stfolder)", R"(^\.stfolder$)"},
    {R"((?d).stversions)", R"(^\.stversions$)"},
    {R"((?d).syncthing)", R"(^\.syncthing$)"},
    {R"((?d).syncthing*)", R"(^\.syncthing.*$)"},
    {R"((?d).syncthing.*.*.tmp)", R"(^\.syncthing\..*\..*\.tmp$)"},
    {R"((?d)*.rsls)", R"(^.*\.rsls$)"},
    {R"(Default.rdp)", R"(^Default\.rdp$)"},
    {R"((?d).dropbox)", R"(^\.dropbox$)"},
    {R"((?d).dropbox.attr)", R"(^\.dropbox\.attr$)"},
    {R"((?d).parallels-vm-directory)", R"(^\.parallels-vm-directory$)"},
    {R"((?d).*.sw[a-p])", R"(^\..*\.sw[a-p]$)"},
    {R"((?d).sync)", R"(^\.sync$)"},
    {R"((?d)*.bts)", R"(^.*\.bts$)"},
    {R"((?d)*.!Sync)", R"(^.*\.!Sync$)"},
    {R"((?d).SyncID)", R"(^\.SyncID$)"},
    {R"((?d).SyncIgnore)", R"(^\.SyncIgnore$)"},
    {R"((?d).SyncArchive)", R"(^\.SyncArchive$)"},
    {R"((?d)*.SyncPart)", R"(^.*\.SyncPart$)"},
    {R"((?d)*.SyncTemp)", R"(^.*\.SyncTemp$)"},
    {R"((?d)*.SyncOld)", R"(^.*\.SyncOld$)"},
    {R"((?d)@eaDir)", R"(^@eaDir$)"},
    {R"((?d).RecycleTrashBin)", R"(^.RecycleTrashBin$)"},
    {R"((?d).VolumeIcon.icns)", R"(^.VolumeIcon.icns$)"},
    {R"((?d)~$*)", R"(^~\$.*$)"},
    {R"((?d).SynologyWorkingDirectory)", R"(^.SynologyWorkingDirectory$)"},
}};

// Only neighbouring rows are compared, so rows that share an expression must stay adjacent: the
// two Icon rows share one object, giving 50 expressions for 51 rows. The array size must match the
// rows, since a missing row would leave null pointers for this loop to read.
std::vector<IgnExp> compile() {
  std::vector<IgnExp> table;
  table.reserve(kRules.size());
  std::shared_ptr<const re2::RE2> previous;
  for (const auto& [stignore, expr] : kRules) {
    // Rules with the same expression share one compiled form.
    if (!previous || previous->pattern() != expr) {
      previous = std::make_shared<const re2::RE2>(expr);
    }
    table.push_back({stignore, previous});
  }
  return table;
}

// The static is initialised once even when several threads arrive together, and the returned
// reference spares IsSkipFile a copy of the table on each call.
const std::vector<IgnExp>& builtIn() {
  static const std::vector<IgnExp> table = compile();
  return table;
}

// The built-in table as one automaton, so that a name is read once rather than once per rule
// (every listing and search tests every name). One per thread: an automaton's state cache is
// behind a lock that every match takes, which threads listing at once would contend for.
const re2::RE2::Set& builtInSet() {
  thread_local const std::unique_ptr<re2::RE2::Set> set = [] {
    auto s = std::make_unique<re2::RE2::Set>(re2::RE2::DefaultOptions, re2::RE2::UNANCHORED);
    for (const auto& rule : kRules) s->Add(rule.second, nullptr);
    s->Compile();
    return s;
  }();
  return *set;
}

}  // namespace

// The copy duplicates the ignore lines but only raises the reference counts of the expressions.
std::vector<IgnExp> IgnExps() { return builtIn(); }

bool IsSkipFile(std::string_view name) { return builtInSet().Match(name, nullptr); }

// PartialMatch acts as a whole-name match because the built-in expressions carry ^ and $:
// "movie.part" matches ^.*\.part$ and "movie.part.mp4" does not. A path must be cut to its last
// element first, since "a/.DS_Store" fails ^\.DS_Store$.
bool IsSkipFile(std::string_view name, const std::vector<IgnExp>& table) {
  for (const IgnExp& rule : table) {
    // A rule without an expression is passed over. The '!' that opens one Icon line has no effect
    // here, as that row skips like the others.
    if (rule.RegExp && re2::RE2::PartialMatch(name, *rule.RegExp)) return true;
  }
  return false;
}

}  // namespace fennox_utils
