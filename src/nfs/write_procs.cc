// The NFS version 3 procedures that change the export: SETATTR, WRITE, CREATE, MKDIR, SYMLINK,
// MKNOD, REMOVE, RMDIR, RENAME, LINK and COMMIT.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "nfs/log.h"
#include "nfs/procedure_util.h"

namespace nfs {
namespace {

// Values as they travel in the request. Both enums are dense from 0, so the procedures reject
// unknown values by comparing with the last enumerator; a value added after it would have to move
// those checks too.
enum StableHow : std::uint32_t { kUnstable = 0, kDataSync = 1, kFileSync = 2 };
enum CreateHow : std::uint32_t { kUnchecked = 0, kGuarded = 1, kExclusive = 2 };
// NFS3_MAXPATHLEN-like bound on a symbolic link's text.
constexpr std::uint32_t kMaxLinkText = 4096;
// WRITE data goes to the file at most this much per system call. The page cache sizes the memory
// it takes for new data by the size of the write: a 1 MiB write takes a 1 MiB block, and on a
// virtual machine that hands freed memory back to its host such blocks mostly come back
// unmapped, so copying into them ran at 0.4-0.6 GB/s where 256 KiB writes ran at 4.4-6.7 GB/s
// (a new file, 1 MiB of data per WRITE, 3 s after the last write). Elsewhere it costs three more
// system calls per MiB.
constexpr std::size_t kWritePiece = 256 * 1024;

// Passes on the error of a check that returns an optional one. It dereferences without looking, so
// call it only when e holds an error.
std::unexpected<RpcError> failedWith(const std::optional<RpcError>& e) { return Failed(*e); }

// The directory a procedure changes: its handle resolved, on an export that takes changes.
std::expected<Resolved, RpcError> writableDirectory(Request& r, std::string_view handle) {
  auto dir = ResolveHandle(r, handle);
  if (!dir) return Failed(dir.error());
  // The handle is resolved first because the file system to check is known only from it. A bad
  // handle is therefore reported before a read-only export.
  if (auto e = CheckWritable(*dir->fs)) return failedWith(e);
  return dir;
}

// A new entry of a directory: its name checked, its path inside the directory.
struct Entry {
  Path child;
  std::string path;
};
std::expected<Entry, RpcError> newEntry(const Resolved& dir, std::string_view name) {
  // The name comes from the client, so it is checked before any path is built from it.
  if (auto e = CheckName(name)) return failedWith(e);
  Path child = Child(dir.path, name);
  // The path must be joined before child is moved from in the next statement.
  std::string path = JoinPath(child);
  return Entry{std::move(child), std::move(path)};
}

// The reply of the procedures that make a new object: the handle, its attributes and the
// directory's wcc_data without before attributes.
void replyNewObject(Request& r, const Resolved& dir, const Path& path, const std::string& handle) {
  // Call this after the attributes have been applied: both attribute blocks are read at this
  // point, so the client sees the object and its directory as the whole procedure left them. The
  // order of the writes is the order of the fields in the reply.
  xdr::Encoder e = r.reply.Body();
  e.U32(kNfsOk);
  WriteHandle(e, handle);
  WritePostOpAttrs(e, tryStat(*dir.fs, path));
  WriteWcc(e, std::nullopt, tryStat(*dir.fs, dir.path));
}

// Answers MKDIR or SYMLINK, which made entry: a handle for it, the attributes applied (a
// failure is IO), the reply.
ProcResult answerMade(Request& r, const Resolved& dir, const Entry& entry,
                      const SetFileAttributes& attrs) {
  std::string handle = r.handler.ToHandle(dir.fs, entry.child);
  // Without a Change for this file system the requested attributes are skipped and the object is
  // still reported as made.
  if (Change* change = r.handler.ChangeOf(*dir.fs)) {
    if (auto e = attrs.Apply(change, *dir.fs, entry.path)) return Failed(kNfsErrIO);
  }
  replyNewObject(r, dir, entry.child, handle);
  return {};
}

// Examines a directory of REMOVE, RMDIR and RENAME, a failure answered as `failure` says; not a
// directory is NOTDIR.
std::expected<FileAttribute, RpcError> examineDirectory(FileSystem& fs, const Path& dir,
                                                        Failure failure) {
  // The result serves as the "before" half of the wcc_data, so callers take it ahead of the
  // change. A refusal here is IO (5) for RENAME, which passes kExamine, and ACCES (13) for REMOVE
  // and RMDIR, which pass kChange.
  auto info = fs.Stat(JoinPath(dir));
  if (!info) return Failed(StatusFor(info.error(), failure));
  if (!S_ISDIR(info->st.st_mode)) return Failed(kNfsErrNotDir);
  return ToFileAttribute(*info);
}

// Applies new attributes, on condition of an unchanged ctime if the client asks for that. The
// arguments are decoded in wire order with the file examined in between, so a missing file is
// answered before a malformed guard is noticed.
ProcResult procSetAttr(Request& r) {
  // Set before the first return here and in the other procedures, because the reply's formatter
  // decides what is sent for a returned error.
  r.reply.formatter = Formatter::kWcc;
  auto res = ResolveHandleArgument(r);
  if (!res) return Failed(res.error());
  SetFileAttributes attrs;
  if (!ReadSetFileAttributes(r.args, attrs)) return BadArguments();
  FileSystem& fs = *res->fs;
  std::string path = JoinPath(res->path);
  auto info = fs.Lstat(path);
  if (!info) return Failed(StatusFor(info.error(), Failure::kUse));
  // Read before anything changes: the guard is compared with it, and it is the "before" half of
  // the reply.
  FileAttribute before = ToFileAttribute(*info);
  bool guarded = false;
  FileTime guard;
  // The guard's two numbers are in the request only when the flag is true, so they are read only
  // then.
  if (!r.args.Bool(guarded) || (guarded && (!r.args.U32(guard.seconds) || !r.args.U32(guard.nseconds)))) {
    return BadArguments();
  }
  // A client that last saw ctime 100 s 5 ns and finds 100 s 6 ns gets NOT_SYNC, and nothing is
  // applied.
  if (guarded && !before.ctime.EqualTimespec(guard.seconds, guard.nseconds)) {
    return Failed(kNfsErrNotSync);
  }
  if (auto e = CheckWritable(fs)) return failedWith(e);
  if (auto e = attrs.Apply(r.handler.ChangeOf(fs), fs, path)) return failedWith(e);
  xdr::Encoder e = r.reply.Body();
  e.U32(kNfsOk);
  WriteWcc(e, before, tryStat(fs, res->path));
  return {};
}

// Writes the data in pieces, syncs as far as the client asked, and replies only once the file is
// closed, so that a failure at any of these steps is answered as IO and not as success.
ProcResult procWrite(Request& r) {
  r.reply.formatter = Formatter::kWcc;
  std::string_view handle, data;
  std::uint64_t offset = 0;
  std::uint32_t count = 0, stable = 0;
  if (!r.args.Opaque(handle, kMaxHandleSize) || !r.args.U64(offset) || !r.args.U32(count) ||
      !r.args.U32(stable) || !r.args.Opaque(data)) {
    return BadArguments();
  }
  auto res = ResolveHandle(r, handle);
  if (!res) return Failed(res.error());
  FileSystem& fs = *res->fs;
  if (auto e = CheckWritable(fs)) return failedWith(e);
  // The limit is on the declared count, 2 GiB and up, whatever length of data came with it.
  if (count >= 0x80000000u) return Failed(kNfsErrFBig);
  // Past this check stable is 0, 1 or 2, which the choice of sync call below relies on.
  if (stable > kFileSync) return Failed(kNfsErrInval);
  std::string path = JoinPath(res->path);
  auto info = fs.Stat(path);
  if (!info) return Failed(StatusFor(info.error(), Failure::kUse));
  if (!S_ISREG(info->st.st_mode)) return Failed(kNfsErrInval);
  FileAttribute before = ToFileAttribute(*info);

  // O_NONBLOCK and the check after opening: what was examined may have been replaced by a FIFO.
  auto file = fs.OpenFile(path, O_WRONLY | O_NONBLOCK, 0);
  if (!file) return Failed(RpcError::Status(kNfsErrAcces, file.error()));
  FileInfo after;
  // Checked on the open descriptor, which stays with the same file even if the path is replaced
  // afterwards.
  if (::fstat(file->Get(), &after.st) != 0 || !S_ISREG(after.st.st_mode)) {
    return Failed(kNfsErrInval);
  }
  // The smaller of count and the data's real length is written: count 60 with 100 bytes sent
  // writes 60, and count 100 with 60 bytes sent writes 60.
  data = data.substr(0, count);
  std::size_t done = 0;
  // For 600 KiB at offset 4096 the calls are 256 KiB at 4096, 256 KiB at 266240 and 88 KiB at
  // 528384. A short write only advances done by what was taken, and the next call goes on from
  // there. With no data the loop is skipped.
  while (done < data.size()) {
    ssize_t n = ::pwrite(file->Get(), data.data() + done, std::min(data.size() - done, kWritePiece),
                         static_cast<off_t>(offset + done));
    // Nothing was written by an interrupted call, so the same piece is tried again.
    if (n < 0 && errno == EINTR) continue;
    // A result of 0 while data remains is treated as an I/O error; repeating it could loop
    // forever. Pieces already written stay in the file, though the reply is a failure.
    if (n <= 0) {
      core::Error err = core::Error::FromErrno(n < 0 ? errno : EIO, "write " + path);
      Log().Error("Error writing: " + err.text());
      return Failed(RpcError::Status(kNfsErrIO, err));
    }
    done += static_cast<std::size_t>(n);
  }
  // The stability the client asked for is what it gets: synced data before the reply, or an
  // UNSTABLE answer that tells it to COMMIT.
  int synced = stable == kFileSync ? ::fsync(file->Get())
               : stable == kDataSync ? ::fdatasync(file->Get())
                                     : 0;
  if (synced != 0) {
    core::Error err = core::Error::FromErrno(errno, "sync " + path);
    Log().Error("Error writing: " + err.text());
    return Failed(RpcError::Status(kNfsErrIO, err));
  }
  ::fstat(file->Get(), &after.st);
  // Closed explicitly so that an error reported only at closing still reaches the client. The
  // attributes were read from the descriptor just before, since it cannot be used after this.
  if (auto closed = CloseFile(*file); !closed) {
    Log().Error("error closing: " + closed.error().text());
    return Failed(RpcError::Status(kNfsErrIO, closed.error()));
  }
  xdr::Encoder e = r.reply.Body();
  e.U32(kNfsOk);
  WriteWcc(e, before, ToFileAttribute(after));
  // The loop ended with all of the data written, so done is the trimmed length, which may be less
  // than the count asked for.
  e.U32(static_cast<std::uint32_t>(done));
  e.U32(stable);
  // COMMIT sends the same verifier. A client that sees it change between the two knows that its
  // UNSTABLE data may be lost and sends it again.
  e.Fixed(std::string_view(r.writeVerifier.data(), r.writeVerifier.size()));
  return {};
}

// Makes an empty file, or empties an existing one under UNCHECKED. EXCLUSIVE is refused with
// NOTSUPP, and so is any unknown mode.
ProcResult procCreate(Request& r) {
  r.reply.formatter = Formatter::kWcc;
  DirOp op;
  std::uint32_t how = 0;
  if (!op.Decode(r.args) || !r.args.U32(how)) return BadArguments();
  if (how > kExclusive) return Failed(kNfsErrNotSupp);
  if (how == kExclusive) {
    std::string_view verifier;
    // The verifier is decoded although it is not used, so that a truncated request is answered as
    // bad arguments.
    if (!r.args.Fixed(verifier, 8)) return BadArguments();
    Log().Debug("failing create to indicate lack of support for 'exclusive' mode.");
    return Failed(kNfsErrNotSupp);
  }
  SetFileAttributes attrs;
  if (!ReadSetFileAttributes(r.args, attrs)) return BadArguments();
  auto dir = writableDirectory(r, op.handle);
  if (!dir) return Failed(dir.error());
  FileSystem& fs = *dir->fs;
  auto entry = newEntry(*dir, op.name);
  if (!entry) return Failed(entry.error());
  const auto& [child, path] = *entry;
  // When the name cannot be examined, the parent directory is checked so that a problem there gets
  // its own status. An existing directory is EXIST in either mode; another existing object is
  // EXIST only under GUARDED.
  if (auto existing = fs.Stat(path); !existing) {
    if (auto e = CheckParentDirectory(fs, dir->path)) return failedWith(e);
  } else if (S_ISDIR(existing->st.st_mode) || how == kGuarded) {
    return Failed(kNfsErrExist);
  }
  // O_TRUNC is what empties an existing file under UNCHECKED. O_NONBLOCK keeps the open from
  // waiting for a reader if the name is a FIFO.
  auto file = fs.OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK, 0666);
  // The descriptor was needed only to create the file. A failed open and a failed close end in the
  // same result and the same answer, ACCES.
  core::Result<void> closed = file ? CloseFile(*file) : std::unexpected(file.error());
  if (!closed) {
    Log().Error("Error Creating: " + closed.error().text());
    return Failed(RpcError::Status(kNfsErrAcces, closed.error()));
  }
  std::string handle = r.handler.ToHandle(dir->fs, child);
  // Applied after creation, so the requested mode and the rest replace what the open gave the
  // file.
  if (auto e = attrs.Apply(r.handler.ChangeOf(fs), fs, path)) {
    Log().Error("Error applying attributes: " + e->Text());
    return Failed(kNfsErrIO);
  }
  replyNewObject(r, *dir, child, handle);
  return {};
}

// Follows CREATE's order of checks, then leaves the handle, attributes and reply to answerMade.
ProcResult procMkdir(Request& r) {
  r.reply.formatter = Formatter::kWcc;
  DirOp op;
  SetFileAttributes attrs;
  if (!op.Decode(r.args) || !ReadSetFileAttributes(r.args, attrs)) return BadArguments();
  auto dir = writableDirectory(r, op.handle);
  if (!dir) return Failed(dir.error());
  FileSystem& fs = *dir->fs;
  auto entry = newEntry(*dir, op.name);
  if (!entry) return Failed(entry.error());
  const auto& [child, path] = *entry;
  if (auto existing = fs.Stat(path); !existing) {
    if (auto e = CheckParentDirectory(fs, dir->path)) return failedWith(e);
  } else if (S_ISDIR(existing->st.st_mode)) {
    return Failed(kNfsErrExist);
  }
  if (auto made = fs.MkdirAll(path, 0755); !made) {
    return Failed(RpcError::Status(kNfsErrAcces, made.error()));
  }
  return answerMade(r, *dir, *entry, attrs);
}

ProcResult procSymlink(Request& r) {
  r.reply.formatter = Formatter::kWcc;
  DirOp op;
  SetFileAttributes attrs;
  std::string_view target;
  // The link's text comes after the attributes in the request, so the order of these calls
  // matters. Text longer than kMaxLinkText fails the decoding.
  if (!op.Decode(r.args) || !ReadSetFileAttributes(r.args, attrs) ||
      !r.args.Opaque(target, kMaxLinkText)) {
    return BadArguments();
  }
  auto dir = writableDirectory(r, op.handle);
  if (!dir) return Failed(dir.error());
  FileSystem& fs = *dir->fs;
  auto entry = newEntry(*dir, op.name);
  if (!entry) return Failed(entry.error());
  const auto& [child, path] = *entry;
  // Lstat looks at the name itself, so a symbolic link whose target is missing still counts as
  // taken.
  if (fs.Lstat(path)) return Failed(kNfsErrExist);
  if (auto e = CheckParentDirectory(fs, dir->path)) return failedWith(e);
  if (auto made = fs.Symlink(std::string(target), path); !made) {
    return Failed(RpcError::Status(kNfsErrAcces, made.error()));
  }
  return answerMade(r, *dir, *entry, attrs);
}

// Makes sockets and FIFOs only. The type is judged before the attributes are decoded, because what
// follows the type in the request depends on it.
ProcResult procMknod(Request& r) {
  r.reply.formatter = Formatter::kWcc;
  DirOp op;
  std::uint32_t type = 0;
  if (!op.Decode(r.args) || !r.args.U32(type)) return BadArguments();
  auto dir = writableDirectory(r, op.handle);
  if (!dir) return Failed(dir.error());
  FileSystem& fs = *dir->fs;
  // The cast also gives null for a null pointer, so a file system without a Change and one whose
  // Change cannot make nodes are both answered ACCES.
  auto* nodes = dynamic_cast<UnixChange*>(r.handler.ChangeOf(fs));
  if (nodes == nullptr) return Failed(kNfsErrAcces);
  auto entry = newEntry(*dir, op.name);
  if (!entry) return Failed(entry.error());
  const auto& [child, path] = *entry;
  if (fs.Lstat(path)) return Failed(kNfsErrExist);
  auto dirInfo = fs.Stat(JoinPath(dir->path));
  if (!dirInfo) return Failed(RpcError::Status(kNfsErrAcces, dirInfo.error()));
  if (!S_ISDIR(dirInfo->st.st_mode)) return Failed(kNfsErrNotDir);
  // Device nodes would give unauthenticated clients the machine's devices.
  if (type == kTypeBlock || type == kTypeCharacter) return Failed(kNfsErrAcces);
  // The device types have been answered already; what is refused here is regular files,
  // directories, links and unknown numbers.
  if (type != kTypeSocket && type != kTypeFifo) return Failed(kNfsErrBadType);
  SetFileAttributes attrs;
  if (!ReadSetFileAttributes(r.args, attrs)) return BadArguments();
  std::string handle = r.handler.ToHandle(dir->fs, child);
  core::Result<void> made;
  if (type == kTypeSocket) {
    made = nodes->Socket(path);
  } else {
    // Only the permission bits are taken: a requested 04711 makes the FIFO with 0711. With no mode
    // in the request the directory's is used, so one in a 0755 directory gets 0755.
    mode_t mode = attrs.mode ? (*attrs.mode & 0777) : (dirInfo->st.st_mode & 0777);
    made = nodes->Mkfifo(path, mode);
  }
  if (!made) return Failed(RpcError::Status(kNfsErrAcces, made.error()));
  if (auto e = attrs.Apply(nodes, fs, path)) return Failed(kNfsErrServerFault);
  replyNewObject(r, *dir, child, handle);
  return {};
}

// REMOVE and RMDIR: a file, a symbolic link or an empty directory, whichever the name is.
ProcResult procRemove(Request& r) {
  r.reply.formatter = Formatter::kWcc;
  DirOp op;
  if (!op.Decode(r.args)) return BadArguments();
  auto dir = writableDirectory(r, op.handle);
  if (!dir) return Failed(dir.error());
  FileSystem& fs = *dir->fs;
  if (auto e = CheckName(op.name)) return failedWith(e);
  // Taken before the removal, which changes the directory's times; afterwards the "before"
  // attributes could not be had.
  auto before = examineDirectory(fs, dir->path, Failure::kChange);
  if (!before) return Failed(before.error());
  if (auto removed = fs.Remove(JoinPath(Child(dir->path, op.name))); !removed) {
    return Failed(StatusFor(removed.error(), Failure::kChange));
  }
  xdr::Encoder e = r.reply.Body();
  e.U32(kNfsOk);
  WriteWcc(e, *before, tryStat(fs, dir->path));
  return {};
}

// Resolves the source directory before decoding the target, so a bad source handle is answered
// first. Both directories must belong to the same FileSystem object.
ProcResult procRename(Request& r) {
  r.reply.formatter = Formatter::kDoubleWcc;
  DirOp from, to;
  if (!from.Decode(r.args)) return BadArguments();
  auto fromDir = ResolveHandle(r, from.handle);
  if (!fromDir) return Failed(fromDir.error());
  if (!to.Decode(r.args)) return BadArguments();
  auto toDir = ResolveHandle(r, to.handle);
  if (!toDir) return Failed(toDir.error());
  if (fromDir->fs != toDir->fs) return Failed(kNfsErrNotSupp);
  FileSystem& fs = *fromDir->fs;
  if (auto e = CheckWritable(fs)) return failedWith(e);
  // Both lengths are tested ahead of the other name checks, so an overlong target is NAMETOOLONG
  // even when the source name would fail CheckName.
  if (from.name.size() > kMaxNameLength || to.name.size() > kMaxNameLength) {
    return Failed(kNfsErrNameTooLong);
  }
  if (auto e = CheckName(from.name)) return failedWith(e);
  if (auto e = CheckName(to.name)) return failedWith(e);
  auto fromBefore = examineDirectory(fs, fromDir->path, Failure::kExamine);
  if (!fromBefore) return Failed(fromBefore.error());
  // Both "before" states are read ahead of the move. For a rename within one directory they
  // describe the same directory, and the reply carries its wcc_data twice.
  auto toBefore = examineDirectory(fs, toDir->path, Failure::kExamine);
  if (!toBefore) return Failed(toBefore.error());
  if (auto moved = fs.Rename(JoinPath(Child(fromDir->path, from.name)),
                             JoinPath(Child(toDir->path, to.name)));
      !moved) {
    return Failed(StatusFor(moved.error(), Failure::kChange));
  }
  xdr::Encoder e = r.reply.Body();
  e.U32(kNfsOk);
  // The source directory's data goes first, then the target's, as the reply lays them out.
  WriteWcc(e, *fromBefore, tryStat(fs, fromDir->path));
  WriteWcc(e, *toBefore, tryStat(fs, toDir->path));
  return {};
}

ProcResult procLink(Request& r) {
  r.reply.formatter = Formatter::kWcc;
  std::string_view fileHandle;
  DirOp op;
  if (!r.args.Opaque(fileHandle, kMaxHandleSize) || !op.Decode(r.args)) return BadArguments();
  auto file = ResolveHandle(r, fileHandle);
  if (!file) return Failed(file.error());
  auto dir = ResolveHandle(r, op.handle);
  if (!dir) return Failed(dir.error());
  // Compares the FileSystem objects, as RENAME does, but answers XDEV where RENAME answers
  // NOTSUPP.
  if (file->fs != dir->fs) return Failed(kNfsErrXDev);
  FileSystem& fs = *dir->fs;
  if (auto e = CheckWritable(fs)) return failedWith(e);
  auto entry = newEntry(*dir, op.name);
  if (!entry) return Failed(entry.error());
  const auto& [child, path] = *entry;
  if (fs.Lstat(path)) return Failed(kNfsErrExist);
  if (auto e = CheckParentDirectory(fs, dir->path)) return failedWith(e);
  auto* nodes = dynamic_cast<UnixChange*>(r.handler.ChangeOf(fs));
  // Hard links need a UnixChange, as MKNOD does; without one the answer is ACCES.
  if (nodes == nullptr) return Failed(kNfsErrAcces);
  if (auto linked = nodes->Link(JoinPath(file->path), path); !linked) {
    return Failed(RpcError::Status(kNfsErrAcces, linked.error()));
  }
  xdr::Encoder e = r.reply.Body();
  e.U32(kNfsOk);
  // The linked file's attributes come before the directory's and are read after linking, so they
  // include the new link count.
  WritePostOpAttrs(e, tryStat(fs, file->path));
  WriteWcc(e, std::nullopt, tryStat(fs, dir->path));
  return {};
}

// Syncs through a descriptor of its own, since WRITE closes its file before replying and leaves
// none open.
ProcResult procCommit(Request& r) {
  r.reply.formatter = Formatter::kWcc;
  FileRange args;  // the range is not used: the whole file is synced
  if (!args.Decode(r.args)) return BadArguments();
  auto res = ResolveHandle(r, args.handle);
  if (!res) return Failed(res.error());
  FileSystem& fs = *res->fs;
  if (!fs.Writable()) return Failed(kNfsErrServerFault);
  // Data written UNSTABLE reaches the disk here.
  auto file = fs.OpenFile(JoinPath(res->path), O_RDONLY | O_NONBLOCK, 0);
  if (!file) return Failed(StatusFor(file.error(), Failure::kChange));
  // EINVAL is how fsync says that the object does not support syncing; that is answered as
  // success.
  if (::fsync(file->Get()) != 0 && errno != EINVAL) {
    return Failed(RpcError::Status(kNfsErrIO, core::Error::FromErrno(errno, "fsync")));
  }
  xdr::Encoder e = r.reply.Body();
  e.U32(kNfsOk);
  WriteWcc(e, std::nullopt, tryStat(fs, res->path));
  e.Fixed(std::string_view(r.writeVerifier.data(), r.writeVerifier.size()));
  return {};
}

}  // namespace

// Binds the procedures above to their NFS version 3 numbers. 12 and 13 share procRemove, which
// does not look at which of them was called.
void RegisterNfsWrite(Dispatcher& d) {
  (void)d.Register(kProgramNfs, 2, procSetAttr);
  (void)d.Register(kProgramNfs, 7, procWrite);
  (void)d.Register(kProgramNfs, 8, procCreate);
  (void)d.Register(kProgramNfs, 9, procMkdir);
  (void)d.Register(kProgramNfs, 10, procSymlink);
  (void)d.Register(kProgramNfs, 11, procMknod);
  (void)d.Register(kProgramNfs, 12, procRemove);
  (void)d.Register(kProgramNfs, 13, procRemove);
  (void)d.Register(kProgramNfs, 14, procRename);
  (void)d.Register(kProgramNfs, 15, procLink);
  (void)d.Register(kProgramNfs, 21, procCommit);
}

}  // namespace nfs
