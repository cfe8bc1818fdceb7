// A text template of the front-end's files: plain text with field references between two
// delimiters, the only construct it accepts. An action is the opening delimiter, optional blanks,
// a dot followed by a key (letters, digits and "_", not starting with a digit), optional blanks
// and the closing delimiter: with "[{[" and "]}]", "[{[ .StaticURL ]}]". Everything outside the
// actions is copied unchanged; a reference is replaced by its value, unescaped.
//
// Parsing fails (kInvalid) for text that is not valid UTF-8 or holds a NUL byte, an opening delimiter without a
// closing one, and an action that is not a single field reference. A parsed template is
// immutable and safe to execute from many threads at once.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/reader.h"

namespace filemanager {

// Field values by key.
using TemplateData = std::map<std::string, std::string, std::less<>>;

class FieldTemplate {
 public:
  // Parses text; name (the file's last path element) heads the error texts:
  // "template: NAME:LINE: ...".
  static core::Result<FieldTemplate> Parse(std::string_view name, std::string text,
                                           std::string_view open, std::string_view close);

  // Writes the template to out with each reference replaced by its value in data. A key that
  // data lacks ends the output there with kInvalid "template: NAME:LINE: no field KEY"; a failed
  // write ends it with the writer's error.
  boost::asio::awaitable<core::Result<void>> Execute(const TemplateData& data,
                                                     core::Writer& out) const;

 private:
  // One piece of the template: text copied as it is, or a field reference.
  // Offsets, not views: a moved template's text may move too.
  struct Piece {
    bool field = false;
    std::size_t offset = 0, size = 0;  // the text, or the key, within text_
    int line = 0;                      // where the piece begins
  };
  // The piece for text, a view into text_.
  Piece piece(bool field, std::string_view text, int line) const;

  std::string name_;
  std::string text_;
  std::vector<Piece> pieces_;
};

}  // namespace filemanager
