// The file manager's description of files and folders: FileInfo with its listing, type
// detection, checksums and the listing orders. Every path is a path inside a user's view, opened
// below the user's home folder by descriptor (file_access.h), so nothing outside it is ever
// reached.
//
// All functions block on the file system (a listing opens every file it classifies, a checksum
// reads a whole file): run them off the I/O threads (core::RunBlocking). Thread-safe.
#pragma once

#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "filemanager/records.h"
#include "fs/root.h"

namespace filemanager {

// Whether a path inside the view may be seen; an empty Checker allows every path.
using Checker = std::function<bool(std::string_view path)>;

// Mode word flags of FileInfo's "mode", above the nine permission bits.
inline constexpr std::uint32_t kModeDir = 1u << 31;
inline constexpr std::uint32_t kModeSymlink = 1u << 27;
inline constexpr std::uint32_t kModeSetuid = 1u << 23;
inline constexpr std::uint32_t kModeSetgid = 1u << 22;
inline constexpr std::uint32_t kModeSticky = 1u << 20;

// Files larger than this get no content and count as "blob" unless their type is known.
inline constexpr std::int64_t kMaxContentSize = 10 * 1024 * 1024;

struct FileInfo;

// A folder's entries: "items", "numDirs", "numFiles", "sorting".
struct Listing {
  std::vector<FileInfo> Items;
  int NumDirs = 0;
  int NumFiles = 0;
  struct Sorting Sorting;
};

struct FileInfo {
  std::optional<Listing> listing;  // folders described with expand only
  std::string Path;                // inside the view
  std::string Name;
  std::int64_t Size = 0;
  std::string Extension;  // from the last "." of the name, "" when none
  std::chrono::system_clock::time_point ModTime;
  std::uint32_t Mode = 0;  // permission bits and the kMode* flags
  bool IsDir = false;
  std::string Type;                               // see detectType; "" for folders
  std::vector<std::string> Subtitles;             // videos: paths of ".vtt" subtitles
  std::string Content;                            // text files described with expand
  std::map<std::string, std::string> Checksums;  // algorithm -> lower-case hex digest

  // The view it was made from (never serialised): the home folder Path is opened below.
  std::optional<fs::Root> root;
};

// The JSON form: listing keys first (folders only), then "path", "name", "size", "extension",
// "modified", "mode", "isDir", "type", and "subtitles", "content", "checksums" when not empty.
boost::json::object ToJson(const FileInfo& info);

// Describes path in the user's view, following a symbolic link at the path itself. A path the
// checker refuses is kPermission "permission denied"; a missing one the stat error. With
// expand, a folder gets its listing and a file its type with content. modify is the user's
// modify permission (kept for callers that decide on editing).
core::Result<FileInfo> NewFileInfo(const User& view, std::string_view path, bool modify,
                                   bool expand, const Checker& checker);

// Fills info.listing with the folder's entries in name order, leaving out what the checker
// refuses. A symbolic link is described by its target when that stays in the view and can be
// read, else by the link itself. Files are classified without content.
core::Result<void> readListing(FileInfo& info, const Checker& checker);

// Sets info.Type (and Subtitles, and Content when withContent); see the implementation for the
// order of the checks. A file that cannot be opened or read is "blob", not an error; reading the
// content can fail.
core::Result<void> detectType(FileInfo& info, bool withContent);

// Whether a sample of a file's first bytes looks binary: a control character below tab, or an
// invalid UTF-8 sequence anywhere but in the last four code points (a character cut by the
// sample's end).
bool isBinary(std::string_view sample);

// Stores the digest of the whole file under algorithm ("md5", "sha1", "sha256", "sha512");
// another name is ErrInvalidOption, a folder ErrIsDirectory.
core::Result<void> Checksum(FileInfo& info, std::string_view algorithm);

// Orders listing.Items by listing.Sorting (name, size or modification time; see sort.cc).
void ApplySort(Listing& listing);

// Natural order: digit runs compare as numbers. Exposed for its table of cases.
bool naturalLess(std::string_view a, std::string_view b);

// Copies source to destination inside the view. Either being "/" or both naming the same file
// (also through links) is kInvalid "invalid argument"; a folder copied into its own subtree is
// refused (kPermission).
core::Result<void> Copy(const User& view, std::string_view source, std::string_view destination);
// Copies a folder entry by entry, going on past errors; all of them come back as one error, one
// text per line.
core::Result<void> CopyDir(const User& view, std::string_view source,
                           std::string_view destination);
// Copies one file, creating missing parent folders (0777) and replacing an existing file; the
// copy gets the source's mode bits. Only regular files are copied (fs::ErrNotRegular).
core::Result<void> CopyFile(const User& view, std::string_view source,
                            std::string_view destination);

}  // namespace filemanager
