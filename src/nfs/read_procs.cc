// The NFS version 3 procedures that only look at the export: NULL, GETATTR, LOOKUP, ACCESS,
// READLINK, READ, READDIR, READDIRPLUS, FSSTAT, FSINFO and PATHCONF.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "nfs/cached_read.h"
#include "nfs/entry_status.h"
#include "nfs/log.h"
#include "nfs/procedure_util.h"

namespace nfs {
namespace {

// The largest READ and WRITE (FSINFO's rtmax and wtmax): READ answers at most this many bytes,
// and the server's records (ServerOptions::maxRecordSize) hold a WRITE of this size with its
// call header.
constexpr std::uint32_t kTransferMax = 16 * 1024 * 1024;
// The size FSINFO suggests for READ and WRITE (rtpref, wtpref): what common clients use at most.
// Copies in with 8 WRITEs in flight ran as fast at 256 KiB as at 1 MiB and a third slower at
// 64 KiB (bench/README.md); 1 MiB takes the fewest calls.
constexpr std::uint32_t kTransferPreferred = 1024 * 1024;
// The listing reply size FSINFO suggests (dtpref). A 10,000-entry listing took 0.056-0.060 s
// with 8 KiB replies, 0.039-0.041 s with 32 KiB and 0.035-0.036 s with 64 KiB; 128 KiB replies
// were no faster, though then a reply held at most 512 entries (half the handles kept).
constexpr std::uint32_t kListPreferred = 64 * 1024;
// READ examines the file first only above this many bytes.
constexpr std::uint32_t kReadExamine = 32 * 1024;
// READs up to this many bytes start inline (see readPlacement).
constexpr std::uint32_t kReadInlineMax = 1024 * 1024;
// Sizes reported by FSSTAT and FSINFO.
constexpr std::uint64_t kHuge = std::uint64_t{1} << 62;
// The most a READDIRPLUS reply reserves up front.
constexpr std::size_t kListReplyReserve = 64 * 1024;

// The first 8 bytes of a handle as a big-endian number (file ids of READDIRPLUS entries).
std::uint64_t handlePrefix(std::string_view handle) {
  char b[8] = {};
  std::copy_n(handle.data(), std::min<std::size_t>(8, handle.size()), b);
  return xdr::GetU64(b);
}

ProcResult procNull(Request& r) {
  r.reply.Body();
  return {};
}

ProcResult procGetAttr(Request& r) {
  auto res = ResolveHandleArgument(r);
  if (!res) return Failed(res.error());
  auto info = res->fs->Stat(JoinPath(res->path));
  if (!info) return Failed(StatusFor(info.error(), Failure::kExamine));
  xdr::Encoder e = r.reply.Body();
  e.U32(kNfsOk);
  ToFileAttribute(*info).Encode(e);
  return {};
}

ProcResult procAccess(Request& r) {
  auto res = ResolveHandleArgument(r);
  if (!res) return Failed(res.error());
  std::uint32_t access = 0;
  if (!r.args.U32(access)) return BadArguments();
  xdr::Encoder e = r.reply.Body();
  e.U32(kNfsOk);
  WritePostOpAttrs(e, tryStat(*res->fs, res->path));
  // READ, LOOKUP and EXECUTE only on a file system that may not be written.
  e.U32(res->fs->Writable() ? access : access & 0x23);
  return {};
}

ProcResult procLookup(Request& r) {
  r.reply.formatter = Formatter::kOpAttr;
  DirOp op;
  if (!op.Decode(r.args)) return BadArguments();
  auto dir = ResolveHandle(r, op.handle);
  if (!dir) return Failed(dir.error());
  FileSystem& fs = *dir->fs;
  auto dirInfo = fs.Stat(JoinPath(dir->path));
  if (!dirInfo || !S_ISDIR(dirInfo->st.st_mode)) {
    return Failed(RpcError::Status(kNfsErrNotDir, dirInfo ? std::nullopt
                                                          : std::optional(dirInfo.error())));
  }
  std::optional<FileAttribute> dirAttrs = ToFileAttribute(*dirInfo);

  std::string handle;
  std::optional<FileAttribute> objAttrs;
  if (op.name == ".") {
    handle = op.handle;
    objAttrs = dirAttrs;
  } else if (op.name == "..") {
    if (dir->path.empty()) return Failed(kNfsErrAcces);
    Path parent(dir->path.begin(), dir->path.end() - 1);
    handle = r.handler.ToHandle(dir->fs, parent);
    objAttrs = tryStat(fs, parent);
  } else {
    // Only a name that is an entry of the directory, byte for byte.
    Path child = Child(dir->path, op.name);
    bool entryName = !op.name.empty() &&
                     op.name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
    auto info = entryName ? fs.Lstat(JoinPath(child))
                          : core::Result<FileInfo>(std::unexpected(core::ErrNotExist));
    if (!info) {
      Log().Debug("No file for lookup of " + std::string(op.name));
      return Failed(kNfsErrNoEnt);
    }
    handle = r.handler.ToHandle(dir->fs, child);
    objAttrs = S_ISLNK(info->st.st_mode) ? tryStat(fs, child) : ToFileAttribute(*info);
  }
  xdr::Encoder e = r.reply.Body();
  e.U32(kNfsOk);
  e.Opaque(handle);
  WritePostOpAttrs(e, objAttrs);
  WritePostOpAttrs(e, dirAttrs);
  return {};
}

ProcResult procReadLink(Request& r) {
  r.reply.formatter = Formatter::kOpAttr;
  auto res = ResolveHandleArgument(r);
  if (!res) return Failed(res.error());
  std::string path = JoinPath(res->path);
  auto text = res->fs->Readlink(path);
  if (!text) {
    auto info = res->fs->Lstat(path);
    if (info && !S_ISLNK(info->st.st_mode)) return Failed(kNfsErrInval);
    return Failed(StatusFor(text.error(), Failure::kUse));
  }
  xdr::Encoder e = r.reply.Body();
  e.U32(kNfsOk);
  WritePostOpAttrs(e, tryStat(*res->fs, res->path));
  e.Opaque(*text);
  return {};
}

ProcResult procRead(Request& r) {
  r.reply.formatter = Formatter::kOpAttr;
  auto args = ArgumentsOf<FileRange>(r);
  if (!args) return BadArguments();
  std::uint64_t offset = args->offset;
  std::uint32_t count = args->count;
  auto res = ResolveHandle(r, args->handle);
  if (!res) return Failed(res.error());
  // O_NONBLOCK: a FIFO must not stall the server; only regular files are read.
  auto file = res->fs->OpenFile(JoinPath(res->path), O_RDONLY | O_NONBLOCK, 0);
  if (!file) return Failed(StatusFor(file.error(), Failure::kUse));
  FileInfo info;
  if (::fstat(file->Get(), &info.st) != 0) return Failed(kNfsErrAcces);
  if (!S_ISREG(info.st.st_mode)) return Failed(kNfsErrInval);
  auto size = static_cast<std::uint64_t>(info.st.st_size);
  if (count > kReadExamine) count = static_cast<std::uint32_t>(
                                std::min<std::uint64_t>(count, offset < size ? size - offset : 0));
  count = std::min(count, kTransferMax);

  xdr::Encoder e = r.reply.Body();
  e.U32(kNfsOk);
  WritePostOpAttrs(e, ToFileAttribute(info));
  if (r.sendsFiles && !r.mayBlock && count > kReadExamine) {
    // Sent from the page cache after the reply's head, without a copy here. Inline only when the
    // range's first and last bytes are in memory (what a sequential reader's readahead leaves);
    // otherwise the read runs on the pool.
    char probe;
    for (std::uint64_t at : {offset, offset + count - 1}) {
      if (ReadCached(file->Get(), &probe, 1, static_cast<off_t>(at)) != 1) {
        r.reply.Discard();
        return Failed(RpcError::WouldBlock());
      }
    }
    e.U32(count);
    e.Bool(offset + count >= size);
    e.U32(count);
    r.reply.EndWithFile(std::move(*file), offset, count);
    return {};
  }
  // The data goes straight from the file into the reply.
  std::string& out = e.out();
  std::size_t head = out.size();
  std::size_t got = 0;
  int readError = 0;
  bool wouldBlock = false;
  // Read straight into the reply's storage, without clearing it first. Inline, only what the
  // page cache holds: anything else (the disk, a file system that cannot tell) is left to the
  // blocking pool.
  out.resize_and_overwrite(head + 12 + count, [&](char* data, std::size_t) {
    while (got < count) {
      char* to = data + head + 12 + got;
      auto at = static_cast<off_t>(offset + got);
      ssize_t n = r.mayBlock ? ::pread(file->Get(), to, count - got, at)
                             : ReadCached(file->Get(), to, count - got, at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && !r.mayBlock) wouldBlock = true;
      if (n < 0) readError = errno;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    return head + 12 + got;
  });
  if (wouldBlock) {
    r.reply.Discard();
    return Failed(RpcError::WouldBlock());
  }
  if (readError != 0) {
    r.reply.Discard();
    return Failed(RpcError::Status(kNfsErrIO, core::Error::FromErrno(readError, "read")));
  }
  xdr::PutU32(out.data() + head, static_cast<std::uint32_t>(got));
  xdr::PutU32(out.data() + head + 4, offset + got >= size ? 1 : 0);
  xdr::PutU32(out.data() + head + 8, static_cast<std::uint32_t>(got));
  out.append(xdr::Pad(got), '\0');
  return {};
}

// The entries in byte-wise order of their names. The order is found on their positions, then the
// entries are moved into place one cycle of the permutation at a time: an entry is large (its name
// and a struct stat), a position is not, and a large directory's listing is not copied.
std::vector<FileInfo> sortedByName(std::vector<FileInfo> entries) {
  std::vector<std::uint32_t> order(entries.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](std::uint32_t a, std::uint32_t b) { return entries[a].name < entries[b].name; });
  // Position i takes the entry at order[i]; a settled position gets order[i] == i.
  for (std::uint32_t i = 0; i < order.size(); ++i) {
    if (order[i] == i) continue;
    FileInfo first = std::move(entries[i]);
    std::uint32_t at = i;
    while (order[at] != i) {
      std::uint32_t from = order[at];
      entries[at] = std::move(entries[from]);
      order[at] = at;
      at = from;
    }
    entries[at] = std::move(first);
    order[at] = at;
  }
  return entries;
}

// A directory changed this recently may change again without its change time moving: file
// systems stamp changes with a coarse clock (Linux's ticks every few milliseconds, FAT's every
// 2 s). Its listing is not kept for other readers under that change time.
constexpr auto kSettled = std::chrono::seconds(2);

// The listing of the directory and its verifier: the one remembered under the client's verifier
// (a client paging through a listing), else the one remembered for the directory as it is now
// (dirInfo, examined before anything is read), else the directory read and sorted afresh.
std::expected<VerifiedListing, RpcError> listDirectory(Request& r, const Resolved& dir,
                                                       const core::Result<FileInfo>& dirInfo,
                                                       TimePoint examined,
                                                       std::uint64_t clientVerifier) {
  std::string path = JoinPath(dir.path);
  ListingCache* cache = r.handler.Listings();
  std::optional<DirectoryKey> key;
  if (dirInfo) key = DirectoryKey::Of(dirInfo->st);
  if (cache != nullptr) {
    if (clientVerifier != 0) {
      if (Listing remembered = cache->DataForVerifier(path, clientVerifier)) {
        return VerifiedListing{std::move(remembered), clientVerifier};
      }
    }
    if (key) {
      if (auto remembered = cache->ForDirectory(path, *key)) return std::move(*remembered);
    }
  }
  auto entries = dir.fs->ReadDir(path);
  if (!entries) return Failed(StatusFor(entries.error(), Failure::kList));
  auto listing = std::make_shared<const std::vector<FileInfo>>(sortedByName(std::move(*entries)));
  if (cache == nullptr) return VerifiedListing{listing, PlainListingVerifier(path, *listing)};
  if (key) {
    TimePoint changed = TimePoint(std::chrono::duration_cast<TimePoint::duration>(
        std::chrono::seconds(key->ctimeSec) + std::chrono::nanoseconds(key->ctimeNsec)));
    if (examined - changed < kSettled) key.reset();
  }
  return VerifiedListing{listing, cache->VerifierFor(path, listing, key)};
}

// A page of a directory listing, as READDIR and READDIRPLUS share it.
struct DirPage {
  Resolved dir;
  std::optional<FileAttribute> dirAttrs;  // examined before the listing was looked up
  VerifiedListing listing;
};

std::expected<DirPage, RpcError> startPage(Request& r, const ReadDirArgs& args) {
  auto dir = ResolveHandle(r, args.handle);
  if (!dir) return Failed(dir.error());
  DirPage page{std::move(*dir), std::nullopt, {}};
  TimePoint examined = std::chrono::system_clock::now();
  auto dirInfo = page.dir.fs->Stat(JoinPath(page.dir.path));
  if (dirInfo) page.dirAttrs = ToFileAttribute(*dirInfo);
  auto listing = listDirectory(r, page.dir, dirInfo, examined, args.verifier);
  if (!listing) return Failed(listing.error());
  page.listing = std::move(*listing);
  if (args.cookie != 0 && args.verifier != 0 && args.verifier != page.listing.verifier) {
    return Failed(kNfsErrBadCookie);
  }
  return page;
}

// Writes the reply up to the entry list; returns the index of the first listing entry.
std::size_t beginEntries(Request& r, const ReadDirArgs& args, DirPage& page, xdr::Encoder& e,
                         bool plus, std::size_t& entries) {
  e.U32(kNfsOk);
  WritePostOpAttrs(e, page.dirAttrs);
  e.U64(page.listing.verifier);
  auto dot = [&](std::uint64_t fileid, std::string_view name, std::uint64_t cookie) {
    e.Bool(true);
    e.U64(fileid);
    e.Opaque(name);
    e.U64(cookie);
    if (plus) {
      e.Bool(false);  // no attributes
      e.Bool(false);  // no handle
    }
    ++entries;
  };
  std::size_t size = page.listing.listing->size();
  if (args.cookie == 0) {
    dot(handlePrefix(args.handle), ".", 0);
    std::uint64_t parent = 0;
    if (!page.dir.path.empty()) {
      Path up(page.dir.path.begin(), page.dir.path.end() - 1);
      parent = handlePrefix(r.handler.ToHandle(page.dir.fs, up));
    }
    dot(parent, "..", 1);
    return 0;
  }
  // Entry i has cookie i + 2; go on after the entry with the client's cookie.
  return static_cast<std::size_t>(std::min<std::uint64_t>(args.cookie - 1, size));
}

// The end of an entry list: no further entry, and eof.
constexpr std::size_t kListEnd = 8;

// The encoded size of a READDIR entry with a name of that length: the flag that it follows, the
// file id, the name and the cookie.
std::size_t dirEntrySize(std::size_t nameLength) { return 4 + 8 + 4 + (nameLength + 3) / 4 * 4 + 8; }

// The encoded size of a READDIRPLUS entry with attributes and a handle of that length.
std::size_t plusEntrySize(std::size_t nameLength, std::size_t handleLength) {
  return dirEntrySize(nameLength) + 4 + FileAttribute::kEncodedSize + 4 + 4 +
         (handleLength + 3) / 4 * 4;
}

// Whether one more entry fits the handler's limit (half the handles it keeps alive).
bool withinHandleLimit(Request& r, std::size_t entries) {
  int limit = r.handler.HandleLimit();
  return limit < 0 || entries <= static_cast<std::size_t>(limit / 2);
}

ProcResult procReadDir(Request& r) {
  r.reply.formatter = Formatter::kOpAttr;
  auto args = ArgumentsOf<ReadDirArgs>(r);
  if (!args) return BadArguments();
  if (args->count < 1024) return Failed(kNfsErrTooSmall);
  auto started = startPage(r, *args);
  if (!started) return Failed(started.error());
  DirPage& p = *started;
  const auto& listing = *p.listing.listing;

  xdr::Encoder e = r.reply.Body();
  const std::size_t start = e.out().size();
  std::size_t entries = 0;
  std::size_t i = beginEntries(r, *args, p, e, false, entries);
  // Entries are added while the whole reply, with the end of the list, stays within count.
  for (; i < listing.size() && withinHandleLimit(r, entries); ++i) {
    std::size_t before = e.out().size();
    e.Bool(true);
    e.U64(listing[i].st.st_ino);
    e.Opaque(listing[i].name);
    e.U64(i + 2);
    if (e.out().size() - start + kListEnd > args->count) {
      e.out().resize(before);
      break;
    }
    ++entries;
  }
  e.Bool(false);
  e.Bool(i == listing.size());
  return {};
}

ProcResult procReadDirPlus(Request& r) {
  r.reply.formatter = Formatter::kOpAttr;
  auto args = ArgumentsOf<ReadDirPlusArgs>(r);
  if (!args) return BadArguments();
  if (args->count < 512 || args->maxCount < 4096) return Failed(kNfsErrTooSmall);
  auto started = startPage(r, *args);
  if (!started) return Failed(started.error());
  DirPage& p = *started;
  const auto& listing = *p.listing.listing;

  xdr::Encoder e = r.reply.Body();
  // The reply stays within maxcount: room at once.
  e.out().reserve(e.out().size() + std::min<std::size_t>(args->maxCount, kListReplyReserve));
  const std::size_t start = e.out().size();
  std::size_t entries = 0;
  const std::size_t first = beginEntries(r, *args, p, e, true, entries);
  // Entries are added while the whole reply, with the end of the list, stays within maxcount and
  // their directory information (what READDIR would answer for them) within dircount.
  std::size_t dirInfo = 2 * dirEntrySize(1);  // "." and ".."
  // A listing may be older than its entries' attributes (a file written or touched changes its
  // own status, not its directory's), so each entry answered is examined again. The entries the
  // reply will hold, reckoned with attributes and a handle as long as the directory's for each,
  // are examined together first; one that still fits after them is examined on its own.
  std::size_t last = first;
  for (std::size_t names = dirInfo, bytes = e.out().size() - start + kListEnd;
       last < listing.size() && withinHandleLimit(r, entries + last - first); ++last) {
    names += dirEntrySize(listing[last].name.size());
    bytes += plusEntrySize(listing[last].name.size(), args->handle.size());
    if (names > args->count || bytes > args->maxCount) break;
  }
  auto dir = p.dir.fs->OpenDir(JoinPath(p.dir.path));
  EntryStatus current(dir ? std::move(*dir) : File(), p.listing.listing, first, last);
  std::size_t i = first;
  for (; i < listing.size() && withinHandleLimit(r, entries); ++i) {
    const FileInfo& entry = listing[i];
    std::size_t info = dirEntrySize(entry.name.size());
    if (dirInfo + info > args->count) break;
    std::size_t before = e.out().size();
    // An entry gone since the listing was read is answered without attributes.
    std::optional<FileAttribute> attrs;
    if (const struct stat* now = current.Of(i)) attrs = ToFileAttribute(*now);
    std::string handle;
    std::uint64_t fileid = entry.st.st_ino;
    if (attrs) {
      handle = r.handler.ToHandle(p.dir.fs, Child(p.dir.path, entry.name));
      fileid = attrs->fileid = handlePrefix(handle);
    }
    e.Bool(true);
    e.U64(fileid);
    e.Opaque(entry.name);
    e.U64(i + 2);
    WritePostOpAttrs(e, attrs);
    if (attrs) {
      WriteHandle(e, handle);
    } else {
      e.Bool(false);  // no handle
    }
    if (e.out().size() - start + kListEnd > args->maxCount) {
      e.out().resize(before);
      break;
    }
    dirInfo += info;
    ++entries;
  }
  e.Bool(false);
  e.Bool(i == listing.size());
  return {};
}

ProcResult procFSStat(Request& r) {
  auto res = ResolveHandleArgument(r);
  if (!res) return Failed(res.error());
  FSStat stat{kHuge, kHuge, kHuge, kHuge, kHuge, kHuge, std::chrono::seconds(0)};
  if (!res->fs->Writable()) stat.availableSize = stat.availableFiles = 0;
  if (auto ok = r.handler.Stat(*res->fs, stat); !ok) {
    return Failed(RpcError::Status(kNfsErrServerFault, ok.error()));
  }
  xdr::Encoder e = r.reply.Body();
  e.U32(kNfsOk);
  WritePostOpAttrs(e, tryStat(*res->fs, res->path));
  for (std::uint64_t v : {stat.totalSize, stat.freeSize, stat.availableSize, stat.totalFiles,
                          stat.freeFiles, stat.availableFiles}) {
    e.U64(v);
  }
  e.U32(static_cast<std::uint32_t>(stat.cacheHint.count()));
  return {};
}

// Answers a procedure whose one argument is a handle with status OK, the object's attributes and
// then what `rest` writes about its file system.
template <typename Rest>
ProcResult answerObject(Request& r, Rest rest) {
  auto res = ResolveHandleArgument(r);
  if (!res) return Failed(res.error());
  xdr::Encoder e = r.reply.Body();
  e.U32(kNfsOk);
  WritePostOpAttrs(e, tryStat(*res->fs, res->path));
  rest(e, *res->fs);
  return {};
}

ProcResult procFSInfo(Request& r) {
  return answerObject(r, [](xdr::Encoder& e, FileSystem& fs) {
    for (std::uint32_t v : {kTransferMax, kTransferPreferred, 4096u, kTransferMax,
                            kTransferPreferred, 4096u, kListPreferred}) {
      e.U32(v);
    }
    e.U64(kHuge);
    e.U32(0);  // time_delta: 1 ns
    e.U32(1);
    std::uint32_t properties = 0x08;  // HOMOGENEOUS
    if (fs.Symlinks()) properties |= 0x01 | 0x02;  // LINK, SYMLINK
    if (fs.Writable()) properties |= 0x10;  // CANSETTIME
    e.U32(properties);
  });
}

ProcResult procPathConf(Request& r) {
  return answerObject(r, [](xdr::Encoder& e, FileSystem&) {
    e.U32(1);    // linkmax
    e.U32(255);  // name_max
    e.Bool(true);   // no_trunc
    e.Bool(false);  // chown_restricted
    e.Bool(false);  // case_insensitive
    e.Bool(true);   // case_preserving
  });
}

// READs of up to 1 MiB (what clients ask for) start inline: the file's pages are mostly in
// memory, and when they are not the read gives up and runs on the pool.
Runs readPlacement(Call& call, Handler&) {
  const FileRange* args = DecodeForPlacement<FileRange>(call);
  return args != nullptr && args->count <= kReadInlineMax ? Runs::kInline : Runs::kBlocking;
}

// A page of a listing the handler remembers is answered inline; listing a directory blocks.
template <typename Args>
Runs rememberedListing(Call& call, Handler& handler) {
  const Args* args = DecodeForPlacement<Args>(call);
  if (args == nullptr) return Runs::kInline;
  ListingCache* cache = handler.Listings();
  // The listing may be evicted before the call runs; it is then listed again, inline this once.
  bool remembered = args->cookie != 0 && args->verifier != 0 && cache != nullptr &&
                    cache->DataForVerifier({}, args->verifier) != nullptr;
  return remembered ? Runs::kInline : Runs::kBlocking;
}

}  // namespace

void RegisterNfsRead(Dispatcher& d) {
  (void)d.Register(kProgramNfs, 0, procNull, RunsInline);
  (void)d.Register(kProgramNfs, 1, procGetAttr, RunsInline);
  (void)d.Register(kProgramNfs, 3, procLookup, RunsInline);
  (void)d.Register(kProgramNfs, 4, procAccess, RunsInline);
  (void)d.Register(kProgramNfs, 5, procReadLink, RunsInline);
  (void)d.Register(kProgramNfs, 6, procRead, readPlacement);
  (void)d.Register(kProgramNfs, 16, procReadDir, rememberedListing<ReadDirArgs>);
  (void)d.Register(kProgramNfs, 17, procReadDirPlus, rememberedListing<ReadDirPlusArgs>);
  (void)d.Register(kProgramNfs, 18, procFSStat, RunsInline);
  (void)d.Register(kProgramNfs, 19, procFSInfo, RunsInline);
  (void)d.Register(kProgramNfs, 20, procPathConf, RunsInline);
}

}  // namespace nfs
