// Escaping text for XML documents written by hand: character data and attribute values.
#pragma once

#include <string>
#include <string_view>

namespace core {

// The text unchanged when it holds none of " & ' < >, else escaped as character data (line
// feeds included).
std::string escape(std::string_view text);

// The text unchanged when made only of letters, digits, space and _ + , - . /; else fully
// escaped as character data (tab, line feed and carriage return as character references,
// invalid UTF-8 as U+FFFD).
std::string escapeXML(std::string_view text);
// escapeXML(text) appended to out.
void appendEscapeXML(std::string& out, std::string_view text);

}  // namespace core
