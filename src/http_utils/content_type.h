// The content type of a served file: by its name, else by its first bytes.
#pragma once

#include <functional>
#include <string_view>

#include "core/error.h"
#include "http_utils/file.h"

namespace http_utils {

// Gives the file, open and at its start, for reading the first bytes.
using OpenForSniff = std::function<core::Result<File*>()>;

// The type of the file name (status info): the one its extension is registered with
// (TypeByExtensionView), else what DetectContentType judges of its first 512 bytes, read from the
// file open() gives. A judged type is kept per thread for the file info describes (device, inode,
// size, modification and change times to the nanosecond), and given again without opening or
// reading while the status a caller found is that one and the change time lies more than 2 s in
// the past: every change of content or of the times changes the change time, and a change within
// the time stamps' granularity could leave them as they were, so a file changed that recently is
// read each time. A failed open or read (other than the end of the file) is returned.
core::Result<std::string_view> FileContentType(std::string_view name, const FileInfo& info, const OpenForSniff& open);

}  // namespace http_utils
