/*
 * Maps a file name's extension to a MIME type. The first lookup fills one table, built-in types
 * first and then /etc/mime.types over them. Later lookups only read it, which lets threads share
 * it without a lock and keeps the views handed out valid.
 */
#include "http_utils/mime.h"

#include <fstream>
#include <sstream>
#include <unordered_map>

namespace http_utils {

namespace {

// Looked up by string_view without building a key.
struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using Table = std::unordered_map<std::string, std::string, KeyHash, std::equal_to<>>;

Table loadTable() {
  Table table = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".xml", "text/xml; charset=utf-8"},
  };
  // When the file cannot be opened, the loop runs zero times and the built-in types stand alone.
  std::ifstream in("/etc/mime.types");
  std::string line;
  while (std::getline(in, line)) {
    if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::istringstream fields(line);
    std::string type, ext;
    // A line left blank once its comment is cut has no type to register.
    if (!(fields >> type)) continue;
    if (type.starts_with("text/") && type.find("charset") == std::string::npos) {
      type += "; charset=utf-8";
    }
    while (fields >> ext) table["." + ext] = type;
  }
  return table;
}

const Table& table() {
  static const Table t = loadTable();
  return t;
}

}  // namespace

std::string_view TypeByExtensionView(std::string_view ext) {
  if (ext.empty()) return {};
  const Table& t = table();
  // The exact spelling goes first, so an entry that differs only in case keeps its own type;
  // .HTML, unless listed itself, reaches .html in the second lookup.
  if (auto it = t.find(ext); it != t.end()) return it->second;
  std::string lower(ext);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (auto it = t.find(lower); it != t.end()) return it->second;
  return {};
}

std::string TypeByExtension(std::string_view ext) { return std::string(TypeByExtensionView(ext)); }

std::string_view Ext(std::string_view name) {
  for (std::size_t i = name.size(); i > 0; --i) {
    char c = name[i - 1];
    // A dot in a directory name does not count: a.d/readme has no extension, while x.tar.gz gives
    // .gz.
    if (c == '/') break;
    if (c == '.') return name.substr(i - 1);
  }
  return {};
}

}  // namespace http_utils
