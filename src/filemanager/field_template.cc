#include "filemanager/field_template.h"

#include <algorithm>
#include <utility>

namespace filemanager {
namespace {

namespace asio = boost::asio;

// Whether text is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF)
// without NUL bytes, which no text file holds.
bool validUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == 0) return false;
    if (c < 0x80) {
      ++i;
      continue;
    }
    int extra;
    unsigned value;
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1, value = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2, value = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3, value = c & 0x07;
    } else {
      return false;
    }
    if (i + extra >= text.size()) return false;
    for (int k = 1; k <= extra; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      value = (value << 6) | (next & 0x3F);
    }
    bool overlong = (extra == 2 && value < 0x800) || (extra == 3 && value < 0x10000);
    if (overlong || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) return false;
    i += extra + 1;
  }
  return true;
}

bool keyStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool keyChar(char c) { return keyStart(c) || (c >= '0' && c <= '9'); }
bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The key of an action's inside (" .Key "), or "" when it is not one field reference.
std::string_view fieldKey(std::string_view inside) {
  while (!inside.empty() && blank(inside.front())) inside.remove_prefix(1);
  while (!inside.empty() && blank(inside.back())) inside.remove_suffix(1);
  if (inside.size() < 2 || inside[0] != '.' || !keyStart(inside[1])) return {};
  std::string_view key = inside.substr(1);
  return std::all_of(key.begin(), key.end(), keyChar) ? key : std::string_view();
}

core::Error templateError(std::string_view name, int line, std::string_view what) {
  return core::Error(core::ErrorKind::kInvalid, "template: " + std::string(name) + ":" +
                                                    std::to_string(line) + ": " +
                                                    std::string(what));
}

}  // namespace

core::Result<FieldTemplate> FieldTemplate::Parse(std::string_view name, std::string text,
                                                 std::string_view open, std::string_view close) {
  FieldTemplate t;
  t.name_ = name;
  t.text_ = std::move(text);
  if (!validUtf8(t.text_)) return std::unexpected(templateError(name, 1, "not UTF-8 text"));
  std::string_view rest = t.text_;
  int line = 1;
  while (!rest.empty()) {
    std::size_t at = rest.find(open);
    std::string_view plain = rest.substr(0, at);
    if (!plain.empty()) t.pieces_.push_back(t.piece(false, plain, line));
    line += static_cast<int>(std::count(plain.begin(), plain.end(), '\n'));
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + open.size());
    std::size_t end = rest.find(close);
    if (end == std::string_view::npos) {
      return std::unexpected(templateError(name, line, "unclosed action"));
    }
    std::string_view inside = rest.substr(0, end);
    std::string_view key = fieldKey(inside);
    if (key.empty()) {
      return std::unexpected(templateError(name, line, "not a field reference: " +
                                                           std::string(inside)));
    }
    t.pieces_.push_back(t.piece(true, key, line));
    line += static_cast<int>(std::count(inside.begin(), inside.end(), '\n'));
    rest.remove_prefix(end + close.size());
  }
  return t;
}

FieldTemplate::Piece FieldTemplate::piece(bool field, std::string_view text, int line) const {
  return {field, static_cast<std::size_t>(text.data() - text_.data()), text.size(), line};
}

asio::awaitable<core::Result<void>> FieldTemplate::Execute(const TemplateData& data,
                                                           core::Writer& out) const {
  for (const Piece& piece : pieces_) {
    std::string_view text = std::string_view(text_).substr(piece.offset, piece.size);
    if (piece.field) {
      auto found = data.find(text);
      if (found == data.end()) {
        co_return std::unexpected(
            templateError(name_, piece.line, "no field " + std::string(text)));
      }
      text = found->second;
    }
    if (text.empty()) continue;
    if (auto written = co_await out.Write(asio::buffer(text.data(), text.size())); !written) {
      co_return written;
    }
  }
  co_return core::Result<void>{};
}

}  // namespace filemanager
