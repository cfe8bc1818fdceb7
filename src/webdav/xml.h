// Reading WebDAV XML request bodies (strict, namespace-aware, no DOCTYPE) into a small element
// tree, and escaping text for the XML we write.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/xml_escape.h"

namespace webdav {

// The largest XML request body read (LOCK, PROPFIND, PROPPATCH); larger ones answer 413.
constexpr std::size_t kMaxXmlBody = 1 << 20;

constexpr std::string_view kDavNs = "DAV:";

struct XmlElement {
  std::string ns;     // namespace name ("DAV:"), "" for none
  std::string local;  // local name
  std::string lang;   // its xml:lang attribute, "" when absent
  std::size_t innerBegin = 0, innerEnd = 0;  // the bytes between its start and end tags
  std::vector<std::size_t> children;         // indices of child elements, in order
  // The kind of the first thing inside it, comments and processing instructions left out: ""
  // for nothing, else "xml.CharData" or "xml.StartElement".
  std::string firstContent;
  // The namespace declarations in scope at the element, its own included, outermost first:
  // (prefix, namespace name), prefix "" for the default namespace. What its raw content needs
  // to be read again elsewhere.
  std::vector<std::pair<std::string, std::string>> scope;
};

struct XmlDocument {
  std::string text;                  // the document as read
  std::vector<XmlElement> elements;  // [0] is the root element

  const XmlElement& root() const { return elements.front(); }
  const XmlElement& at(std::size_t i) const { return elements[i]; }
  // The raw bytes between an element's start and end tags.
  std::string_view Inner(const XmlElement& e) const {
    return std::string_view(text).substr(e.innerBegin, e.innerEnd - e.innerBegin);
  }
};

// Parses a whole document. A document without any element (empty, white space, a declaration
// only) is core::ErrEOF; a DOCTYPE or any syntax error is kInvalid "XML syntax error on line N:
// ...".
core::Result<XmlDocument> ParseXml(std::string text);

// The XML escaping every module shares.
using core::appendEscapeXML;
using core::escape;
using core::escapeXML;

}  // namespace webdav
