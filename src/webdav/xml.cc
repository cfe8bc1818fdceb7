/*
 * Turns a request body into a flat vector of elements in a single Expat pass. The callbacks share
 * one ParseState: a start tag appends an element and pushes its index, an end tag fixes where its
 * content ends and pops it. Elements refer to their children by index and to their content by byte
 * offsets into the kept text, so nothing is copied out of it until asked for.
 */
#include "webdav/xml.h"

#include <expat.h>

#include <memory>

namespace webdav {

namespace {

// Expat puts this between namespace name and local name; the xml:lang comparison in onStart spells
// it out and must change with it.
constexpr char kNsSep = '\n';

struct ParseState {
  XML_Parser parser;
  XmlDocument doc;
  std::vector<std::size_t> open;  // indices of the elements being read
  std::vector<std::pair<std::string, std::string>> scope;  // namespace declarations in scope
  bool doctype = false;

  // Marks the innermost open element, and only the first time, so later content does not overwrite
  // the kind.
  void noteContent(const char* kind) {
    if (!open.empty() && doc.elements[open.back()].firstContent.empty()) {
      doc.elements[open.back()].firstContent = kind;
    }
  }
  std::size_t pos() const { return static_cast<std::size_t>(XML_GetCurrentByteIndex(parser)); }
};

// "DAV:\nprop" becomes "DAV:" and "prop"; a name without separator belongs to no namespace.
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
  // Expat reports an element's namespace declarations before its start tag, so scope already
  // includes its own.
  e.scope = s->scope;
  // The offset just past the start tag: in "<a>hi</a>" it is 0 + 3 = 3, and the end tag at 5
  // closes the range around "hi".
  e.innerBegin = s->pos() + static_cast<std::size_t>(XML_GetCurrentByteCount(s->parser));
  // Indices stay valid when the vector grows; pointers to elements would not.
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
  // XML_FALSE makes the stop final, so XML_Parse fails and the doctype flag tells ParseXml why.
  XML_StopParser(s->parser, XML_FALSE);
}

}  // namespace

core::Result<XmlDocument> ParseXml(std::string text) {
  std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(XML_ParserCreateNS(nullptr, kNsSep),
                                                                    &XML_ParserFree);
  if (!parser) return std::unexpected(core::Error(core::ErrorKind::kInternal, "XML parser: out of memory"));
  ParseState s{parser.get(), {}, {}, {}, false};
  // Moved in before parsing, since the recorded offsets refer to this copy of the text.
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
    // Expat gives this code for an unclosed root such as "<a>" as well; there an element has been
    // recorded, so it is reported as a syntax error.
    if (code == XML_ERROR_NO_ELEMENTS && s.doc.elements.empty()) return std::unexpected(core::ErrEOF);
    return std::unexpected(core::Error(core::ErrorKind::kInvalid, prefix + XML_ErrorString(code)));
  }
  // doc is a member of s, so without the move the whole document would be copied.
  return std::move(s.doc);
}

}  // namespace webdav
