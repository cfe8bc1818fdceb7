/*
 * Turns a query string into options and walks a folder tree for the items that satisfy them.
 * parseSearch strips the case and type markers from the text, builds a predicate per type word and
 * leaves the rest as terms. SearchWalk::Start opens the view and pushes the searched folder as the
 * first frame; Next then takes one entry at a time from the top frame, tests it with matches,
 * reports it and pushes it when it is a folder. The position lives in the frame stack, so Next can
 * stop and later resume without repeating an item.
 */
#include "filemanager/search.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>

#include "core/file_util.h"
#include "filemanager/file_access.h"
#include "http_utils/mime.h"

namespace filemanager {
namespace {

constexpr std::string_view kTypePrefix = "type:";

// Deletes every occurrence of what from text.
void removeAll(std::string& text, std::string_view what) {
  // The search resumes where the text was cut, so an occurrence formed by the cut itself can stay:
  // removing "ab" from "aabb" leaves "ab". An empty what would loop forever; the callers pass
  // non-empty text.
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at)) {
    text.erase(at, what.size());
  }
}

bool isWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The words of every "type:WORD" in text (a word: ASCII letters, digits and underscores), left
// to right, each match starting after the one before.
std::vector<std::string> typeWords(std::string_view text) {
  std::vector<std::string> words;
  std::size_t at = 0;
  while ((at = text.find(kTypePrefix, at)) != std::string_view::npos) {
    std::size_t end = at + kTypePrefix.size();
    while (end < text.size() && isWordChar(text[end])) ++end;
    if (end == at + kTypePrefix.size()) {
      // A bare "type:" names no word; it yields no condition and stays in the text as part of a
      // term.
      ++at;
      continue;
    }
    words.emplace_back(text.substr(at + kTypePrefix.size(), end - at - kTypePrefix.size()));
    at = end;
  }
  return words;
}

// The decoded code point at text[i], advancing i; an invalid byte is returned as itself (over
// 0x10FFFF, so that no case mapping touches it) and i moves by one.
char32_t decodeUtf8(std::string_view text, std::size_t& i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  int length = lead < 0x80         ? 1
               : (lead >> 5) == 6  ? 2
               : (lead >> 4) == 14 ? 3
               : (lead >> 3) == 30 ? 4
                                   : 0;
  if (length == 1) return text[i++];
  // A stray continuation byte, an impossible lead or a sequence cut off by the end of text
  // consumes one byte, so decoding picks up again at the next one.
  if (length == 0 || i + length > text.size()) return 0x110000 + byte(i++);
  // The shift keeps the lead's payload bits: for C3 A9 the mask is 0x1f, giving 3, and the loop
  // then makes (3 << 6) | 0x29 = 0xE9.
  char32_t cp = lead & (0x7f >> length);
  for (int k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xc0) != 0x80) return 0x110000 + byte(i++);
    cp = (cp << 6) | (byte(i + k) & 0x3f);
  }
  i += length;
  return cp;
}

// The inverse of decodeUtf8 for valid code points: 0xE9 becomes C3 A9. lowerText keeps values from
// 0x110000 up away from it.
void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// text in lower case, letters of every script mapped as Unicode does; bytes that are not
// UTF-8 stay as they are.
std::string lowerText(std::string_view text) {
  // Created once and kept for the life of the process. When the locale is unavailable this is
  // null, and only ASCII letters are lowered.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
      ++i;
      continue;
    }
    std::size_t start = i;
    char32_t cp = decodeUtf8(text, i);
    if (cp >= 0x110000 || utf8 == nullptr) {
      // The original bytes are copied rather than re-encoded, since cp stands for no real
      // character here.
      out.append(text.substr(start, i - start));
      continue;
    }
    appendUtf8(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8)));
  }
  return out;
}

// Whether the MIME type of path's extension begins with prefix.
std::function<bool(std::string_view)> mimeCondition(std::string_view prefix) {
  // The predicate outlives this call but captures only a view, so prefix must refer to storage
  // that lasts, such as the string literals condition passes.
  return [prefix](std::string_view path) {
    return http_utils::TypeByExtensionView(http_utils::Ext(path)).starts_with(prefix);
  };
}

std::function<bool(std::string_view)> condition(const std::string& word) {
  if (word == "image") return mimeCondition("image");
  if (word == "audio" || word == "music") return mimeCondition("audio");
  if (word == "video") return mimeCondition("video");
  return [extension = "." + word](std::string_view path) {
    return http_utils::Ext(path) == extension;
  };
}

std::vector<std::string> splitAtBlanks(std::string_view text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    auto blank = text.find(' ', start);
    // Without a further blank the count wraps to a huge number, which substr cuts to the rest of
    // the text.
    pieces.emplace_back(text.substr(start, blank - start));
    if (blank == std::string_view::npos) return pieces;
    start = blank + 1;
  }
}

}  // namespace

searchOptions parseSearch(std::string_view query) {
  searchOptions options;
  std::string text(query);
  // Read before the markers are removed. Neither marker contains the other, and when both are
  // given, case-sensitive wins.
  options.CaseSensitive = text.find("case:sensitive") != std::string::npos;
  removeAll(text, "case:insensitive");
  removeAll(text, "case:sensitive");
  text = core::TrimSpace(text);

  // typeWords returns copies, so text can be edited inside the loop. A repeated word only adds an
  // equal condition.
  for (const std::string& word : typeWords(text)) {
    options.Conditions.push_back(condition(word));
    removeAll(text, std::string(kTypePrefix) + word);
  }
  // Lowering comes after the conditions are built, so "type:PDF" still looks for ".PDF".
  if (!options.CaseSensitive) text = lowerText(text);
  // Cutting out a type word can bare a blank at either end: "type:pdf report" leaves " report".
  text = core::TrimSpace(text);

  // With no terms the conditions decide alone: "type:image" finds images of whatever name.
  if (text.empty()) return options;
  // A lone double quote is a term of its own, not an empty quotation.
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    options.Terms.push_back(text.substr(1, text.size() - 2));
  } else {
    options.Terms = splitAtBlanks(text);
  }
  return options;
}

core::Result<SearchWalk> SearchWalk::Start(const User& view, std::string_view folder,
                                           std::string_view query, Checker checker) {
  std::optional<fs::Root> root;
  if (auto opened = OpenView(view)) {
    root = std::move(*opened);
  } else if (!opened.error().Is(core::ErrNotExist)) {
    return std::unexpected(opened.error());
  }
  SearchWalk walk(std::move(root), core::CleanPath("/" + std::string(folder)), parseSearch(query),
                  std::move(checker));
  if (walk.root_) {
    // Lstat does not follow a final link, so a searched folder that is itself a link gives an
    // empty walk, as does a plain file.
    auto top = walk.root_->Lstat(walk.top_);
    if (top && S_ISDIR(top->st_mode)) walk.enter(walk.top_);
  }
  return walk;
}

SearchWalk::SearchWalk(std::optional<fs::Root> root, std::string top, searchOptions options,
                       Checker checker)
    : root_(std::move(root)),
      top_(std::move(top)),
      options_(std::move(options)),
      checker_(std::move(checker)) {}

void SearchWalk::enter(std::string dir) {
  // root_ is used unchecked: Start calls this only with an opened view, and Next only with a frame
  // on the stack, which needs an earlier enter.
  auto entries = root_->ReadDirKinds(dir);
  if (!entries) return;
  std::sort(entries->begin(), entries->end(),
            [](const fs::Entry& a, const fs::Entry& b) { return a.name < b.name; });
  stack_.push_back(Frame{std::move(dir), std::move(*entries), 0});
}

// Conditions see the whole path, terms only the last name, so a term that occurs in a parent
// folder's name does not make its contents match.
bool SearchWalk::matches(std::string_view path, std::string_view name) const {
  if (checker_ && !checker_(path)) return false;
  if (!options_.Conditions.empty() &&
      std::none_of(options_.Conditions.begin(), options_.Conditions.end(),
                   [&](const auto& accepts) { return accepts(path); })) {
    return false;
  }
  if (options_.Terms.empty()) return true;
  // The terms were lowered by the same lowerText in parseSearch, so both sides compare alike.
  std::string shown = options_.CaseSensitive ? std::string(name) : lowerText(name);
  return std::any_of(options_.Terms.begin(), options_.Terms.end(), [&](const std::string& term) {
    return shown.find(term) != std::string::npos;
  });
}

bool SearchWalk::Next(const SearchCollector& collector, const std::function<bool()>& more) {
  while (!stack_.empty()) {
    // Asked before finished frames are popped too, so true does not promise that another item
    // follows.
    if (!more()) return true;
    Frame& frame = stack_.back();
    if (frame.next == frame.entries.size()) {
      stack_.pop_back();
      continue;
    }
    // The index moves on before the entry is handled, because entering a folder can reallocate the
    // stack and leave frame dangling.
    const fs::Entry& entry = frame.entries[frame.next++];
    std::string path = frame.dir == "/" ? "/" + entry.name : frame.dir + "/" + entry.name;
    if (matches(path, entry.name)) {
      // Drops the searched folder and its slash: below "/docs", "/docs/a.txt" skips 6 and is
      // reported as "a.txt"; below "/" only the leading slash goes.
      std::size_t skip = top_ == "/" ? 1 : top_.size() + 1;
      collector(std::string_view(path).substr(skip), entry.st);
    }
    // Entering invalidates frame and entry.
    if (S_ISDIR(entry.st.st_mode)) enter(std::move(path));
  }
  return false;
}

core::Result<void> Search(const User& view, std::string_view folder, std::string_view query,
                          const Checker& checker, const SearchCollector& collector) {
  auto walk = SearchWalk::Start(view, folder, query, checker);
  if (!walk) return std::unexpected(walk.error());
  // The result can be ignored: more never refuses, so Next returns only at the end of the walk.
  walk->Next(collector, [] { return true; });
  return {};
}

}  // namespace filemanager
