// The MIME type registered for a file-name extension.
#pragma once

#include <string>
#include <string_view>

namespace http_utils {

// The type for ext (with its leading dot, ".html"), looked up as given and then in lower case;
// "" when none is known. Text types carry "; charset=utf-8". The table is the system's
// /etc/mime.types over a small built-in one, read once. Thread-safe.
std::string TypeByExtension(std::string_view ext);
// The same type as a view of the table, which lives as long as the process.
std::string_view TypeByExtensionView(std::string_view ext);

// The extension of a file name: from the last "." after the last "/", or "" when none.
std::string_view Ext(std::string_view name);

}  // namespace http_utils
