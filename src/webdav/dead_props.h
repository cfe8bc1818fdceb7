// Dead properties: what clients store on a resource with PROPPATCH, kept with the file itself in
// extended attributes (one per property, named after the property), so that they follow the
// file through renames and vanish with it. Reached through a descriptor the FileSystem opens,
// never by a path.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/unique_fd.h"
#include "http_utils/file.h"
#include "webdav/prop.h"

namespace webdav {

// The largest stored record of one property (its value with its language and namespace
// declarations), and of all the properties of one resource together.
constexpr std::size_t kMaxDeadProp = 16 * 1024;
constexpr std::size_t kMaxDeadProps = 64 * 1024;

// kUnavailable "webdav: dead properties not supported": the resource cannot hold any (its file
// system has no extended attributes, or the FileSystem gives no descriptor).
extern const core::Error ErrDeadPropsUnsupported;

struct DeadProp {
  xmlName name;
  std::string element;  // the whole property element, as written in a multistatus answer
};

// The resource name opened read-only for its attributes; ErrDeadPropsUnsupported when the
// FileSystem gives no descriptor.
core::Result<core::UniqueFd> openResource(http_utils::FileSystem& fs, std::string_view name);

// The dead properties of the open resource fd, in no particular order. Blocking.
core::Result<std::vector<DeadProp>> readDeadProps(int fd);

// Applies set and remove instructions in order, all or nothing: every property 200; or, when
// one cannot be stored (403, or 507 past the size limits or the file system's room), that
// property with its status, the others 424, and nothing changed. Removing a property that is
// not there succeeds. Blocking.
core::Result<std::vector<Propstat>> patchDeadProps(http_utils::FileSystem& fs, std::string_view name,
                                                   const std::vector<Proppatch>& patches);

// Whether a resource of fs may hold dead properties: storing one marks the served folder (an
// attribute of its own), so that a listing of a folder that never had any does not look at each
// member. Blocking, but short.
bool mayHoldDeadProps(http_utils::FileSystem& fs);

// The dead properties of a resource as stored, to be given back to its replacement (a PUT writes a
// new file over the old one).
struct StoredDeadProps {
  std::vector<std::pair<std::string, std::string>> attrs;
};
StoredDeadProps saveDeadProps(http_utils::FileSystem& fs, std::string_view name);
void restoreDeadProps(http_utils::FileSystem& fs, std::string_view name, const StoredDeadProps& saved);

// Gives dst the dead properties of src (COPY). Best effort: a file system without them is fine.
void copyDeadProps(http_utils::FileSystem& fs, std::string_view src, std::string_view dst);

}  // namespace webdav
