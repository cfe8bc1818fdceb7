#include "webdav/xml.h"

#include <expat.h>

#include <memory>

namespace webdav {

namespace {

constexpr char kNsSep = '\n';

struct ParseState {
  XML_Parser parser;
  XmlDocument doc;
  std::vector<std::size_t> open;  // indices of the elements being read
  std::vector<std::pair<std::string, std::string>> scope;  // namespace declarations in scope
  bool doctype = false;

  void noteContent(const char* kind) {
    if (!open.empty() && doc.elements[open.back()].firstContent.empty()) {
      doc.elements[open.back()].firstContent = kind;
    }
  }
  std::size_t pos() const { return static_cast<std::size_t>(XML_GetCurrentByteIndex(parser)); }
};

void splitName(const char* name, std::string& ns, std::string& local) {
  std::string_view n(name);
  auto sep = n.rfind(kNsSep);
  if (sep == std::string_view::npos) {
    ns.clear();
    local = n;
  } else {
    ns = n.substr(0, sep);
    local = n.substr(sep + 1);
  }
}

void XMLCALL onStart(void* data, const char* name, const char** attrs) {
  auto* s = static_cast<ParseState*>(data);
  s->noteContent("xml.StartElement");
  XmlElement e;
  splitName(name, e.ns, e.local);
  for (const char** a = attrs; *a != nullptr; a += 2) {
    if (std::string_view(a[0]) == "http://www.w3.org/XML/1998/namespace\nlang") e.lang = a[1];
  }
  e.scope = s->scope;
  e.innerBegin = s->pos() + static_cast<std::size_t>(XML_GetCurrentByteCount(s->parser));
  std::size_t index = s->doc.elements.size();
  if (!s->open.empty()) s->doc.elements[s->open.back()].children.push_back(index);
  s->doc.elements.push_back(std::move(e));
  s->open.push_back(index);
}

void XMLCALL onEnd(void* data, const char*) {
  auto* s = static_cast<ParseState*>(data);
  XmlElement& e = s->doc.elements[s->open.back()];
  // An empty-element tag ("<a/>") ends where it starts: no content.
  e.innerEnd = std::max(e.innerBegin, s->pos());
  if (XML_GetCurrentByteCount(s->parser) == 0) e.innerEnd = e.innerBegin;
  s->open.pop_back();
}

void XMLCALL onNsStart(void* data, const char* prefix, const char* uri) {
  static_cast<ParseState*>(data)->scope.emplace_back(prefix ? prefix : "", uri ? uri : "");
}
// A declaration ends after the element that made it: the innermost one of that prefix goes.
void XMLCALL onNsEnd(void* data, const char* prefix) {
  auto& scope = static_cast<ParseState*>(data)->scope;
  std::string_view p = prefix ? prefix : "";
  for (auto it = scope.end(); it != scope.begin();) {
    if ((--it)->first == p) {
      scope.erase(it);
      return;
    }
  }
}

void XMLCALL onText(void* data, const char*, int) { static_cast<ParseState*>(data)->noteContent("xml.CharData"); }
void XMLCALL onDoctype(void* data, const char*, const char*, const char*, int) {
  auto* s = static_cast<ParseState*>(data);
  s->doctype = true;
  XML_StopParser(s->parser, XML_FALSE);
}

}  // namespace

core::Result<XmlDocument> ParseXml(std::string text) {
  std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(XML_ParserCreateNS(nullptr, kNsSep),
                                                                    &XML_ParserFree);
  if (!parser) return std::unexpected(core::Error(core::ErrorKind::kInternal, "XML parser: out of memory"));
  ParseState s{parser.get(), {}, {}, {}, false};
  s.doc.text = std::move(text);
  XML_SetUserData(parser.get(), &s);
  XML_SetElementHandler(parser.get(), onStart, onEnd);
  XML_SetCharacterDataHandler(parser.get(), onText);
  XML_SetNamespaceDeclHandler(parser.get(), onNsStart, onNsEnd);
  XML_SetStartDoctypeDeclHandler(parser.get(), onDoctype);
  const std::string& t = s.doc.text;
  if (XML_Parse(parser.get(), t.data(), static_cast<int>(t.size()), XML_TRUE) != XML_STATUS_OK) {
    auto line = XML_GetCurrentLineNumber(parser.get());
    std::string prefix = "XML syntax error on line " + std::to_string(line) + ": ";
    if (s.doctype) return std::unexpected(core::Error(core::ErrorKind::kInvalid, prefix + "DOCTYPE not allowed"));
    XML_Error code = XML_GetErrorCode(parser.get());
    if (code == XML_ERROR_NO_ELEMENTS && s.doc.elements.empty()) return std::unexpected(core::ErrEOF);
    return std::unexpected(core::Error(core::ErrorKind::kInvalid, prefix + XML_ErrorString(code)));
  }
  return std::move(s.doc);
}

namespace {

// Appends one code point (or U+FFFD for a bad sequence) starting at text[i]; returns its length.
std::size_t appendEscapedRune(std::string& out, std::string_view text, std::size_t i) {
  auto c = static_cast<unsigned char>(text[i]);
  switch (c) {
    case '"': out += "&#34;"; return 1;
    case '\'': out += "&#39;"; return 1;
    case '&': out += "&amp;"; return 1;
    case '<': out += "&lt;"; return 1;
    case '>': out += "&gt;"; return 1;
    case '\t': out += "&#x9;"; return 1;
    case '\n': out += "&#xA;"; return 1;
    case '\r': out += "&#xD;"; return 1;
  }
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  bool valid = len != 0 && i + len <= text.size();
  for (std::size_t k = 1; valid && k < len; ++k) {
    auto cc = static_cast<unsigned char>(text[i + k]);
    if ((cc & 0xC0) != 0x80) valid = false;
    cp = cp << 6 | (cc & 0x3F);
  }
  // Overlong forms, surrogates, values past U+10FFFF and characters XML does not allow.
  if (valid) {
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    valid = cp >= kMin[len] && !(cp >= 0xD800 && cp <= 0xDFFF) && cp <= 0x10FFFF &&
            (cp >= 0x20 || cp == 0x9 || cp == 0xA || cp == 0xD) && cp != 0xFFFE && cp != 0xFFFF;
  }
  if (!valid) {
    out += kReplacement;
    return 1;
  }
  out.append(text.substr(i, len));
  return len;
}

void appendEscapedAll(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size();) i += appendEscapedRune(out, text, i);
}

std::string escapeAll(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  appendEscapedAll(out, text);
  return out;
}

}  // namespace

std::string escape(std::string_view text) {
  if (text.find_first_of("\"&'<>") == std::string_view::npos) return std::string(text);
  return escapeAll(text);
}

void appendEscapeXML(std::string& out, std::string_view text) {
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
              c == '_' || c == '+' || c == ',' || c == '-' || c == '.' || c == '/';
    if (!ok) return appendEscapedAll(out, text);
  }
  out.append(text);
}

std::string escapeXML(std::string_view text) {
  std::string out;
  appendEscapeXML(out, text);
  return out;
}

}  // namespace webdav
