// File attributes as NFS version 3 clients see them (fattr3, wcc_attr, sattr3), and applying the
// settable ones.
#pragma once

#include <cstdint>
#include <optional>

#include "nfs/file_system.h"
#include "nfs/status.h"
#include "nfs/xdr.h"

namespace nfs {

enum FileType : std::uint32_t {
  kTypeRegular = 1,
  kTypeDirectory = 2,
  kTypeBlock = 3,
  kTypeCharacter = 4,
  kTypeSymlink = 5,
  kTypeSocket = 6,
  kTypeFifo = 7,
};

// "Regular", "Directory", ... "Unknown".
std::string_view FileTypeName(std::uint32_t type);

// nfstime3.
struct FileTime {
  std::uint32_t seconds = 0;
  std::uint32_t nseconds = 0;

  // The point in time; nanoseconds of a second or more carry into the seconds.
  TimePoint Native() const;
  bool EqualTimespec(std::uint32_t s, std::uint32_t ns) const { return s == seconds && ns == nseconds; }
  bool operator==(const FileTime&) const = default;
};

FileTime ToNFSTime(TimePoint t);
FileTime ToNFSTime(const struct timespec& ts);

// fattr3.
struct FileAttribute {
  std::uint32_t type = kTypeRegular;
  std::uint32_t mode = 0;
  std::uint32_t nlink = 1;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint64_t size = 0;
  std::uint64_t used = 0;
  std::uint32_t specMajor = 0;
  std::uint32_t specMinor = 0;
  std::uint64_t fsid = 0;
  std::uint64_t fileid = 0;
  FileTime atime, mtime, ctime;

  // The size of the record on the wire.
  static constexpr std::size_t kEncodedSize = 84;
  void Encode(xdr::Encoder& e) const;
};

// The attributes of a file as clients see them: all three times are the modification time.
FileAttribute ToFileAttribute(const FileInfo& info);
FileAttribute ToFileAttribute(const struct stat& st);

// The attributes of the path (links followed), or nullopt when it cannot be examined (logged).
std::optional<FileAttribute> tryStat(FileSystem& fs, const Path& path);

// post_op_attr: TRUE and the record, or FALSE.
void WritePostOpAttrs(xdr::Encoder& e, const std::optional<FileAttribute>& attrs);
// wcc_data: the before part (size, mtime, ctime) and the after part.
void WriteWcc(xdr::Encoder& e, const std::optional<FileAttribute>& before,
              const std::optional<FileAttribute>& after);

// Decoded sattr3.
struct SetFileAttributes {
  std::optional<std::uint32_t> mode, uid, gid;
  std::optional<std::uint64_t> size;
  std::optional<TimePoint> atime, mtime;

  // Applies the attributes to the path; see attributes.cc for the order and the statuses.
  std::optional<RpcError> Apply(Change* change, FileSystem& fs, const std::string& path) const;
};

// Reads sattr3; false when the arguments end early or are malformed.
bool ReadSetFileAttributes(xdr::Decoder& d, SetFileAttributes& out);

}  // namespace nfs
