/*
 * Turns a path of a user's view into a FileInfo, and a FileInfo into JSON. NewFileInfo asks the
 * checker, opens the home folder, stats the path and fills the record; with expand it goes on to
 * readListing for a folder or to detectType for a file. The opened root stays in the record and is
 * handed on to listing entries, so a later step such as Checksum opens Path below the same folder.
 * Digests appear in ToJson only when Checksum ran before it.
 */
#include "filemanager/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <boost/json/array.hpp>

#include <algorithm>
#include <cerrno>

#include "core/file_util.h"
#include "core/unique_fd.h"
#include "filemanager/errors.h"
#include "filemanager/file_access.h"
#include "fs/root.h"
#include "http_utils/hex.h"
#include "http_utils/mime.h"

namespace filemanager {
namespace {

namespace json = boost::json;

// Keeps the nine permission bits and adds a flag for each special property: a folder with mode
// 0755 gives 0x800001ED.
std::uint32_t modeWord(mode_t mode) {
  std::uint32_t out = mode & 0777;
  if (S_ISDIR(mode)) out |= kModeDir;
  if (S_ISLNK(mode)) out |= kModeSymlink;
  if (mode & S_ISUID) out |= kModeSetuid;
  if (mode & S_ISGID) out |= kModeSetgid;
  if (mode & S_ISVTX) out |= kModeSticky;
  return out;
}

void fill(FileInfo& info, const struct stat& st, std::string name) {
  info.Name = std::move(name);
  info.Size = st.st_size;
  info.ModTime = fs::ModTime(st);
  info.Mode = modeWord(st.st_mode);
  info.IsDir = S_ISDIR(st.st_mode);
  // Reads info.Name because the parameter was moved from above; the name has to be set first.
  info.Extension = std::string(http_utils::Ext(info.Name));
}

json::object listingJson(const Listing& l) {
  json::array items;
  items.reserve(l.Items.size());
  for (const FileInfo& item : l.Items) items.push_back(ToJson(item));
  return json::object{{"items", std::move(items)},
                      {"numDirs", l.NumDirs},
                      {"numFiles", l.NumFiles},
                      {"sorting", ToJson(l.Sorting)}};
}

// Names match exactly, so "MD5" is as unknown as "crc32"; Checksum turns the null result into
// ErrInvalidOption.
const EVP_MD* digestFor(std::string_view algorithm) {
  if (algorithm == "md5") return EVP_md5();
  if (algorithm == "sha1") return EVP_sha1();
  if (algorithm == "sha256") return EVP_sha256();
  if (algorithm == "sha512") return EVP_sha512();
  return nullptr;
}

}  // namespace

json::object ToJson(const FileInfo& info) {
  // Starting from the listing's object puts its keys first, as a json::object keeps insertion
  // order. listingJson calls back into ToJson for the entries, which readListing leaves without
  // listings of their own, so the recursion stops there.
  json::object out = info.listing ? listingJson(*info.listing) : json::object{};
  out.emplace("path", info.Path);
  out.emplace("name", info.Name);
  out.emplace("size", info.Size);
  out.emplace("extension", info.Extension);
  out.emplace("modified", FormatTime(info.ModTime));
  out.emplace("mode", info.Mode);
  out.emplace("isDir", info.IsDir);
  out.emplace("type", info.Type);
  if (!info.Subtitles.empty()) {
    json::array subtitles(info.Subtitles.begin(), info.Subtitles.end());
    out.emplace("subtitles", std::move(subtitles));
  }
  if (!info.Content.empty()) out.emplace("content", info.Content);
  if (!info.Checksums.empty()) {
    json::object sums;
    for (const auto& [name, hex] : info.Checksums) sums.emplace(name, hex);
    out.emplace("checksums", std::move(sums));
  }
  return out;
}

core::Result<FileInfo> NewFileInfo(const User& view, std::string_view path, bool modify,
                                   bool expand, const Checker& checker) {
  // Asked before the file system is touched, so a refused path gets the same answer whether or not
  // it exists.
  if (checker && !checker(path)) {
    return core::Fail(core::ErrorKind::kPermission, "permission denied");
  }
  auto root = OpenView(view);
  if (!root) return std::unexpected(root.error());
  auto st = root->Stat(path);
  if (!st) return std::unexpected(st.error());
  FileInfo info;
  info.Path = std::string(path);
  std::string clean = core::CleanPath("/" + info.Path);
  // "/" has no base name, so the view's top folder takes the name of the home folder: a home
  // ending in "/served" gives "served".
  fill(info, *st, core::BaseName(clean == "/" ? root->Path() : clean));
  // Has to follow the use of root->Path() above and precede the expand step, which opens files
  // through info.root.
  info.root = std::move(*root);
  if (expand) {
    auto r = info.IsDir ? readListing(info, checker) : detectType(info, true);
    if (!r) return std::unexpected(r.error());
  }
  return info;
}

core::Result<void> readListing(FileInfo& info, const Checker& checker) {
  auto entries = info.root->ReadDir(info.Path);
  if (!entries) return std::unexpected(entries.error());
  std::sort(entries->begin(), entries->end(),
            [](const fs::Entry& a, const fs::Entry& b) { return a.name < b.name; });

  Listing listing;
  for (fs::Entry& member : *entries) {
    FileInfo entry;
    entry.root = info.root;
    entry.Path = core::JoinPath(info.Path.empty() ? "/" : info.Path, member.name);
    if (checker && !checker(entry.Path)) continue;
    if (S_ISLNK(member.st.st_mode)) {
      // Described by its target when the target stays inside and can be read.
      if (auto target = info.root->Stat(entry.Path)) member.st = *target;
    }
    fill(entry, member.st, member.name);
    // A link whose target could not be read still has its link mode here, so it counts as a file.
    if (entry.IsDir) {
      ++listing.NumDirs;
    } else {
      ++listing.NumFiles;
      if (auto t = detectType(entry, false); !t) return t;
    }
    listing.Items.push_back(std::move(entry));
  }
  // Set only after the last entry, so a failure on the way leaves no partial listing in info.
  info.listing = std::move(listing);
  return {};
}

core::Result<void> Checksum(FileInfo& info, std::string_view algorithm) {
  if (info.IsDir) return std::unexpected(ErrIsDirectory);
  const EVP_MD* md = digestFor(algorithm);
  if (md == nullptr) return std::unexpected(ErrInvalidOption);
  auto fd = info.root->OpenFile(info.Path, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) {
    return core::Fail(core::ErrorKind::kInternal, "digest init failed");
  }
  auto r = ReadAll(fd->Get(), info.Path, [&](std::string_view chunk) {
    EVP_DigestUpdate(ctx.get(), chunk.data(), chunk.size());
  });
  if (!r) return r;
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), sum, &len);
  // Reached only when the whole file was read, so a failed read stores nothing. Another algorithm
  // adds its own key beside the earlier ones.
  info.Checksums[std::string(algorithm)] =
      http_utils::LowerHex(std::span<const unsigned char>(sum, len));
  return {};
}

}  // namespace filemanager
