#include "http_utils/mime.h"

#include <fstream>
#include <sstream>
#include <unordered_map>

namespace http_utils {

namespace {

using Table = std::unordered_map<std::string, std::string>;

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
  std::ifstream in("/etc/mime.types");
  std::string line;
  while (std::getline(in, line)) {
    if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::istringstream fields(line);
    std::string type, ext;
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

std::string TypeByExtension(std::string_view ext) {
  if (ext.empty()) return {};
  const Table& t = table();
  std::string key(ext);
  if (auto it = t.find(key); it != t.end()) return it->second;
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (auto it = t.find(key); it != t.end()) return it->second;
  return {};
}

std::string_view Ext(std::string_view name) {
  for (std::size_t i = name.size(); i > 0; --i) {
    char c = name[i - 1];
    if (c == '/') break;
    if (c == '.') return name.substr(i - 1);
  }
  return {};
}

}  // namespace http_utils
