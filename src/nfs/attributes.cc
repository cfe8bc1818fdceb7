/*
 * Turns stat results into NFS version 3 attribute records, writes them into replies, and reads and
 * applies the attributes a client may set. On the way out, a stat passes through ToFileAttribute,
 * and WritePostOpAttrs or WriteWcc puts the record, or a flag that there is none, into the
 * encoder. On the way in, ReadSetFileAttributes fills a SetFileAttributes, whose Apply compares it
 * with the file's present attributes and changes the path step by step. The functions keep no
 * state between calls.
 */
#include "nfs/attributes.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "nfs/log.h"

namespace nfs {

std::string_view FileTypeName(std::uint32_t type) {
  switch (type) {
    case kTypeRegular: return "Regular";
    case kTypeDirectory: return "Directory";
    case kTypeBlock: return "Block Device";
    case kTypeCharacter: return "Character Device";
    case kTypeSymlink: return "Symbolic Link";
    case kTypeSocket: return "Socket";
    case kTypeFifo: return "FIFO";
    default: return "Unknown";
  }
}

// The sum is formed in nanoseconds and then cut to the clock's own tick. 1 s with 1,500,000,000 ns
// gives 2.5 s.
TimePoint FileTime::Native() const {
  auto ns = std::chrono::seconds(seconds) + std::chrono::nanoseconds(nseconds);
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(ns));
}

FileTime ToNFSTime(const struct timespec& ts) {
  return FileTime{static_cast<std::uint32_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec)};
}

// Floors to whole seconds, because the nanoseconds on the wire are unsigned. Division rounds
// towards zero, so half a second before the epoch first gives s = 0 and rem = -500,000,000; the
// correction makes that s = -1 and rem = 500,000,000.
FileTime ToNFSTime(TimePoint t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  auto s = ns / 1'000'000'000;
  auto rem = ns % 1'000'000'000;
  if (rem < 0) {
    rem += 1'000'000'000;
    --s;
  }
  return FileTime{static_cast<std::uint32_t>(s), static_cast<std::uint32_t>(rem)};
}

namespace {

// The type bits of a mode hold one value, so the order of the tests does not matter. A mode that
// matches none of them counts as a regular file.
std::uint32_t typeOf(mode_t mode) {
  if (S_ISDIR(mode)) return kTypeDirectory;
  if (S_ISLNK(mode)) return kTypeSymlink;
  if (S_ISCHR(mode)) return kTypeCharacter;
  if (S_ISBLK(mode)) return kTypeBlock;
  if (S_ISSOCK(mode)) return kTypeSocket;
  if (S_ISFIFO(mode)) return kTypeFifo;
  return kTypeRegular;
}

}  // namespace

FileAttribute ToFileAttribute(const FileInfo& info) { return ToFileAttribute(info.st); }

FileAttribute ToFileAttribute(const struct stat& st) {
  FileAttribute a;
  a.type = typeOf(st.st_mode);
  // Keeps the permission, set-id and sticky bits and drops the type bits, which travel in `type`:
  // 0100644 becomes 0644.
  a.mode = st.st_mode & 07777;
  a.nlink = static_cast<std::uint32_t>(st.st_nlink);
  a.uid = st.st_uid;
  a.gid = st.st_gid;
  a.size = static_cast<std::uint64_t>(st.st_size);
  // The space used is given as the length, not taken from the block count, so a sparse file shows
  // its full size here too.
  a.used = a.size;
  auto dev = static_cast<std::uint64_t>(st.st_rdev);
  a.specMajor = static_cast<std::uint32_t>(dev >> 24);
  a.specMinor = static_cast<std::uint32_t>(dev & 0xFFFFFF);
  a.fileid = st.st_ino;
  a.mtime = ToNFSTime(fs::ModTimespec(st));
  a.atime = a.mtime;
  a.ctime = a.mtime;
  return a;
}

void FileAttribute::Encode(xdr::Encoder& e) const {
  // Laid out in place and appended at once: a READDIRPLUS reply holds one per entry.
  char b[kEncodedSize];
  // The offsets follow fattr3's field order without gaps: five 32-bit fields end at 20, two 64-bit
  // ones at 36, the device pair at 44, fsid and fileid at 60. Three times of 8 bytes then end at
  // 84, which is kEncodedSize. A changed field moves every later offset.
  xdr::PutU32(b, type);
  xdr::PutU32(b + 4, mode);
  xdr::PutU32(b + 8, nlink);
  xdr::PutU32(b + 12, uid);
  xdr::PutU32(b + 16, gid);
  xdr::PutU64(b + 20, size);
  xdr::PutU64(b + 28, used);
  xdr::PutU32(b + 36, specMajor);
  xdr::PutU32(b + 40, specMinor);
  xdr::PutU64(b + 44, fsid);
  xdr::PutU64(b + 52, fileid);
  char* at = b + 60;
  for (const FileTime* t : {&atime, &mtime, &ctime}) {
    xdr::PutU32(at, t->seconds);
    xdr::PutU32(at + 4, t->nseconds);
    at += 8;
  }
  e.Fixed(std::string_view(b, sizeof b));
}

// A failure costs the caller only the attributes: WritePostOpAttrs turns the nullopt into FALSE,
// and the reply can still be sent.
std::optional<FileAttribute> tryStat(FileSystem& fs, const Path& path) {
  std::string joined = JoinPath(path);
  auto info = fs.Stat(joined);
  if (!info) {
    Log().Debug("err loading attrs for " + joined + ": " + info.error().text());
    return std::nullopt;
  }
  return ToFileAttribute(*info);
}

void WritePostOpAttrs(xdr::Encoder& e, const std::optional<FileAttribute>& attrs) {
  e.Bool(attrs.has_value());
  if (attrs) attrs->Encode(e);
}

// Each half has its own flag, so either may be missing. The before half holds 24 bytes after its
// flag, not a whole record.
void WriteWcc(xdr::Encoder& e, const std::optional<FileAttribute>& before,
              const std::optional<FileAttribute>& after) {
  e.Bool(before.has_value());
  if (before) {
    e.U64(before->size);
    e.U32(before->mtime.seconds);
    e.U32(before->mtime.nseconds);
    e.U32(before->ctime.seconds);
    e.U32(before->ctime.nseconds);
  }
  WritePostOpAttrs(e, after);
}

// Each field is read in wire order, and a value is stored only if it was read completely. When the
// result is false, `out` may already hold the fields that came before the failure.
bool ReadSetFileAttributes(xdr::Decoder& d, SetFileAttributes& out) {
  bool set = false;
  for (auto* field : {&out.mode, &out.uid, &out.gid}) {
    std::uint32_t v = 0;
    if (d.Bool(set) && set && d.U32(v)) *field = v;
  }
  std::uint64_t size = 0;
  if (d.Bool(set) && set && d.U64(size)) out.size = size;
  for (auto* field : {&out.atime, &out.mtime}) {
    // A time starts with a selector, not a flag: 1 takes the server's clock, 2 is followed by the
    // client's time, and any other value leaves the time unset with nothing more to read.
    std::uint32_t how = 0;
    if (!d.U32(how)) break;
    if (how == 1) {
      *field = std::chrono::system_clock::now();
    } else if (how == 2) {
      FileTime t;
      if (d.U32(t.seconds) && d.U32(t.nseconds)) *field = t.Native();
    }
  }
  return d.ok();
}

namespace {

// A failed change: NOTSUPP without a change interface is handled by the caller; a permission
// failure is ACCES, anything else goes back as it is.
RpcError changeFailed(const core::Error& e) {
  if (e.IsKind(core::ErrorKind::kPermission)) return RpcError::Status(kNfsErrAcces, e);
  return RpcError::Other(e);
}

std::optional<RpcError> truncateTo(FileSystem& fs, const std::string& path, std::uint64_t size) {
  // off_t is signed, so a larger size would turn negative in the cast below.
  if (size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return RpcError::Status(kNfsErrInval);
  }
  // O_NONBLOCK: a FIFO put in the file's place must not stall the server.
  auto file = fs.OpenFile(path, O_WRONLY | O_NONBLOCK, 0);
  if (!file) return changeFailed(file.error());
  // The type is checked on the open descriptor, so the file examined is the one that is cut, even
  // if the name is given to another file meanwhile.
  struct stat st {};
  if (::fstat(file->Get(), &st) != 0) return RpcError::Other(core::Error::FromErrno(errno, "fstat"));
  if (!S_ISREG(st.st_mode)) return RpcError::Status(kNfsErrInval);
  if (::ftruncate(file->Get(), static_cast<off_t>(size)) != 0) {
    return changeFailed(core::Error::FromErrno(errno, "truncate " + path));
  }
  // Closing can report a write error that was held back until then, so its failure counts as a
  // failed change.
  if (auto closed = CloseFile(*file); !closed) return RpcError::Other(closed.error());
  return std::nullopt;
}

}  // namespace

// Works in the order mode, owner, size, times and stops at the first failure; changes already made
// stay. The times come last because cutting the file sets its modification time, which would
// overwrite the one asked for. nullopt means no error to report.
std::optional<RpcError> SetFileAttributes::Apply(Change* change, FileSystem& fs,
                                                 const std::string& path) const {
  auto info = fs.Lstat(path);
  if (!info) {
    if (info.error().IsKind(core::ErrorKind::kNotExist)) return RpcError::Status(kNfsErrNoEnt);
    if (info.error().IsKind(core::ErrorKind::kPermission)) return RpcError::Status(kNfsErrAcces);
    return std::nullopt;
  }
  FileAttribute current = ToFileAttribute(*info);

  // A symbolic link has no permissions of its own: changing them would change its target's.
  if (mode && current.type != kTypeSymlink && (*mode & 0777) != (current.mode & 0777)) {
    // Reached only when the nine permission bits differ. Asking 04755 of a file at 0755 skips this
    // step and so needs no change interface.
    if (change == nullptr) return RpcError::Status(kNfsErrNotSupp);
    if (auto r = change->Chmod(path, *mode & 0777); !r) return changeFailed(r.error());
  }
  if (uid || gid) {
    // An owner or group that was not given keeps its present value, and a pair equal to the
    // present one makes no call.
    std::uint32_t u = uid.value_or(current.uid), g = gid.value_or(current.gid);
    if (u != current.uid || g != current.gid) {
      if (change == nullptr) return RpcError::Status(kNfsErrNotSupp);
      if (auto r = change->Lchown(path, u, g); !r) return changeFailed(r.error());
    }
  }
  if (size) {
    // Opening the path would follow the link and cut its target. Unlike the other steps, this one
    // needs no `change`, since it goes through the file system.
    if (current.type == kTypeSymlink) return RpcError::Status(kNfsErrNotSupp);
    if (auto failed = truncateTo(fs, path, *size)) return failed;
  }
  if (atime || mtime) {
    if (change == nullptr) return RpcError::Status(kNfsErrNotSupp);
    // Chtimes sets both times, so one that was not given is filled with the modification time read
    // at the start, which is also what clients see as the access time.
    TimePoint was = current.mtime.Native();
    if (auto r = change->Chtimes(path, atime.value_or(was), mtime.value_or(was)); !r) {
      return changeFailed(r.error());
    }
  }
  return std::nullopt;
}

}  // namespace nfs
