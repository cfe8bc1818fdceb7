/*
 * Parses a WebDAV If header into lists of conditions and tests them against resource state. The
 * lexer and the parsers share one string_view, and each read shortens it from the front, so the
 * order of calls is the parse position. In evaluation the header holds if one list holds, and a
 * list holds if all its conditions do.
 */
#include "webdav/if_header.h"

#include <algorithm>

#include "core/file_util.h"

namespace webdav {

namespace {

enum class Tok { kEnd, kError, kWord, kNot, kAngle, kSquare, kOpen, kClose };

// text is a view into the string being parsed, so the parsers copy it into a std::string before
// that buffer goes away.
struct Token {
  Tok kind;
  std::string_view text;
};

bool isDelimiter(char c) {
  return c == ' ' || c == '\t' || c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']';
}

// Reads the next token off the front of s.
Token lex(std::string_view& s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  if (s.empty()) return {Tok::kEnd, {}};
  std::size_t run = 0;
  while (run < s.size() && !isDelimiter(s[run])) ++run;
  if (run > 0) {
    std::string_view word = s.substr(0, run);
    s.remove_prefix(run);
    return {word == "Not" ? Tok::kNot : Tok::kWord, word};
  }
  char c = s.front();
  if (c == '<' || c == '[') {
    char close = c == '<' ? '>' : ']';
    std::size_t end = s.find(close);
    if (end == std::string_view::npos) return {Tok::kError, {}};
    // For "<a>" end is 2, so the text is "a" and three characters are consumed, brackets included.
    std::string_view text = s.substr(1, end - 1);
    s.remove_prefix(end + 1);
    return {c == '<' ? Tok::kAngle : Tok::kSquare, text};
  }
  s.remove_prefix(1);
  if (c == '(') return {Tok::kOpen, {}};
  if (c == ')') return {Tok::kClose, {}};
  return {Tok::kError, {}};  // a lone ">" or "]"
}

std::optional<Condition> parseCondition(Token t, std::string_view& s) {
  Condition c;
  // Only one Not is accepted: in "Not Not <a>" the second one reaches the default case and fails
  // the parse.
  if (t.kind == Tok::kNot) {
    c.Not = true;
    t = lex(s);
  }
  switch (t.kind) {
    case Tok::kWord:
    case Tok::kAngle: c.Token = std::string(t.text); return c;
    case Tok::kSquare: c.ETag = std::string(t.text); return c;
    default: return std::nullopt;
  }
}

// "(" already read: conditions up to ")".
std::optional<ifList> parseList(std::string_view& s) {
  ifList list;
  for (;;) {
    Token t = lex(s);
    if (t.kind == Tok::kClose) {
      // An empty list "()" is a syntax error, so a parsed list has at least one condition.
      if (list.conditions.empty()) return std::nullopt;
      return list;
    }
    auto c = parseCondition(t, s);
    if (!c) return std::nullopt;
    list.conditions.push_back(std::move(*c));
  }
}

}  // namespace

std::optional<ifHeader> parseIfHeader(std::string_view value) {
  std::string trimmed = core::TrimSpace(value);
  std::string_view s(trimmed);
  ifHeader header;
  // Lexing a copy leaves s untouched, so the chosen loop reads the first token again.
  std::string_view peek = s;
  Token first = lex(peek);
  if (first.kind == Tok::kOpen) {
    while (!s.empty()) {
      if (lex(s).kind != Tok::kOpen) return std::nullopt;
      auto list = parseList(s);
      if (!list) return std::nullopt;
      header.lists.push_back(std::move(*list));
      while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    }
    return header;
  }
  if (first.kind != Tok::kAngle) return std::nullopt;
  std::string tag;
  bool tagPending = false;  // a tag read with no list after it yet
  for (;;) {
    Token t = lex(s);
    if (t.kind == Tok::kAngle) {
      if (tagPending) return std::nullopt;
      tag = std::string(t.text);
      tagPending = true;
    } else if (t.kind == Tok::kOpen) {
      auto list = parseList(s);
      if (!list) return std::nullopt;
      // The tag carries over to later lists until another replaces it: in "<r> (<a>) (<b>)" both
      // lists get "r".
      list->resourceTag = tag;
      header.lists.push_back(std::move(*list));
      tagPending = false;
      // Looks ahead on a copy. Success is possible only right after a list, so a lone "<r>" or a
      // trailing tag is rejected.
      std::string_view rest = s;
      if (lex(rest).kind == Tok::kEnd) return header;
    } else {
      return std::nullopt;
    }
  }
}

bool listHolds(const ifList& list, const ifResource& resource) {
  return std::all_of(list.conditions.begin(), list.conditions.end(), [&](const Condition& c) {
    // A weak ETag or a resource without one counts as no match, which makes the condition true
    // under Not.
    bool holds = !c.ETag.empty()
                     ? !resource.etag.empty() && !c.ETag.starts_with("W/") && c.ETag == resource.etag
                     : std::find(resource.tokens.begin(), resource.tokens.end(), c.Token) != resource.tokens.end();
    return holds != c.Not;
  });
}

bool ifHeaderHolds(const ifHeader& header, const std::function<std::optional<ifResource>(const ifList&)>& resource) {
  return std::any_of(header.lists.begin(), header.lists.end(), [&](const ifList& l) {
    // If the callback returns nullopt the list fails, even when all its conditions are negated.
    auto r = resource(l);
    return r && listHolds(l, *r);
  });
}

std::vector<Condition> submittedTokens(const ifHeader& header) {
  std::vector<Condition> out;
  for (const ifList& l : header.lists) {
    for (const Condition& c : l.conditions) {
      // Negated tokens are left out; the rest are gathered from every list, whether or not it
      // holds, with duplicates kept.
      if (!c.Not && !c.Token.empty()) out.push_back({false, c.Token, ""});
    }
  }
  return out;
}

}  // namespace webdav
