/*
 * Copies, moves, walks and hashes resources of a FileSystem, reporting copy and move results as an
 * HTTP status with an optional error. A move tries a rename first and falls back to the recursive
 * copy when source and destination lie on different devices. The walk keeps a stack of open
 * directory listings and advances one resource per Next() call, so name(), info() and
 * OpenCurrent() describe the latest step. The hashing at the end stands apart and reads its file
 * afresh on each call.
 */
#include "webdav/tree.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <memory>
#include <vector>

#include "core/file_util.h"
#include "http_utils/hex.h"
#include "http_utils/range.h"
#include "webdav/dead_props.h"
#include "webdav/dir.h"

namespace webdav {

namespace {

// Its value is not read here; its address is what ErrNotImplemented is built with.
const char kNotImplementedId = 0;

Outcome fail(int status, core::Error err) { return {status, std::move(err)}; }

// Adds a slash only where dir lacks one: "/a" and "b" give "/a/b", "/" and "b" give "/b".
std::string joinName(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out += name;
  return out;
}

}  // namespace

const core::Error ErrNotImplemented =
    core::Error::Shared(core::ErrorKind::kUnavailable, "not implemented", &kNotImplementedId);

Outcome copyFiles(http_utils::FileSystem& fs, std::string_view src, std::string_view dst,
                  bool overwrite, int depth, int recursion) {
  // Counts nested calls, not depth: a copy started at 0 handles levels 0 to 999 and fails here
  // before opening anything at 1000.
  if (recursion == 1000) {
    return fail(500, core::Error(core::ErrorKind::kInvalid, "webdav: recursion too deep"));
  }
  // The source is opened and stated before dst is touched, so a missing source cannot cost the
  // caller an existing destination.
  auto srcFile = fs.OpenFile(src, O_RDONLY, 0);
  if (!srcFile) return fail(IsMissing(srcFile.error()) ? 404 : 500, srcFile.error());
  auto srcInfo = (*srcFile)->Stat();
  if (!srcInfo) return fail(IsMissing(srcInfo.error()) ? 404 : 500, srcInfo.error());
  unsigned perm = srcInfo->mode() & 0777;

  bool created = true;
  if (auto dstInfo = fs.Stat(dst); dstInfo) {
    if (!overwrite) return fail(412, core::ErrExist);
    // A dst that vanished after the Stat is as good as removed, so a missing error is let through.
    if (auto rm = fs.RemoveAll(dst); !rm && !IsMissing(rm.error())) {
      return fail(403, rm.error());
    }
    created = false;
  } else if (!IsMissing(dstInfo.error())) {
    return fail(403, dstInfo.error());
  }

  if (srcInfo->isDir()) {
    if (auto mk = fs.Mkdir(dst, perm); !mk) return fail(403, mk.error());
    if (depth == kInfiniteDepth) {
      auto children = (*srcFile)->Readdir(0);
      if (!children) return fail(403, children.error());
      for (const auto& child : *children) {
        // Depth is consulted only for directories: a link that opens as a directory gives an empty
        // one, while a link that opens as a file still has its bytes copied.
        bool linked = S_ISLNK(child.mode());
        Outcome o = copyFiles(fs, joinName(src, child.name), joinName(dst, child.name), overwrite,
                             linked ? 0 : kInfiniteDepth, recursion + 1);
        if (o.err) return o;
      }
    }
  } else {
    auto dstFile = fs.OpenFile(dst, O_RDWR | O_CREAT | O_TRUNC, perm);
    // The source is already open, so a missing path here concerns dst, whose parent does not
    // exist: 409.
    if (!dstFile) return fail(IsMissing(dstFile.error()) ? 409 : 403, dstFile.error());
    std::vector<char> buf(128 * 1024);
    std::optional<core::Error> copyErr;
    for (;;) {
      auto n = (*srcFile)->Read(buf);
      if (!n) {
        // The end of the file arrives as an error too; it ends the loop without counting as a
        // failure.
        if (!n.error().Is(core::ErrEOF)) copyErr = n.error();
        break;
      }
      if (auto w = (*dstFile)->Write({buf.data(), *n}); !w) {
        copyErr = w.error();
        break;
      }
    }
    // Closed before either error is examined, so both paths release the file and a write error
    // that surfaces only on closing still fails the copy.
    auto closed = (*dstFile)->Close();
    if (copyErr) return fail(500, *copyErr);
    if (!closed) return fail(500, closed.error());
  }
  copyDeadProps(fs, src, dst);
  return {created ? 201 : 204, std::nullopt};
}

Outcome moveFiles(http_utils::FileSystem& fs, std::string_view src, std::string_view dst,
                  bool overwrite, bool intoBin) {
  bool created = true;
  if (auto dstInfo = fs.Stat(dst); dstInfo) {
    if (!overwrite) return fail(412, core::ErrExist);
    if (auto rm = fs.RemoveAll(dst); !rm) return fail(403, rm.error());
    created = false;
  } else if (!IsMissing(dstInfo.error())) {
    return fail(403, dstInfo.error());
  }
  if (auto renamed = fs.Rename(src, dst); !renamed) {
    if (!fs.IsCrossDeviceRenameErr(renamed.error())) return fail(403, renamed.error());
    // An old dst is already gone, so copyFiles would answer 201 even for a replacement; its status
    // is used only on failure, and created decides the rest.
    Outcome copied = copyFiles(fs, src, dst, overwrite, kInfiniteDepth, 0);
    if (copied.err) {
      (void)fs.RemoveAll(dst);
      return copied;
    }
    if (auto rm = fs.RemoveAll(src); !rm) {
      (void)fs.RemoveAll(dst);
      return fail(500, rm.error());
    }
  }
  return {created && !intoBin ? 201 : 204, std::nullopt};
}

TreeWalk::TreeWalk(http_utils::FileSystem& fs, int depth, std::string name, std::string binName,
                   http_utils::FileInfo info)
    : fs_(fs), binName_(std::move(binName)), name_(std::move(name)), info_(std::move(info)), depth_(depth) {}

// Listing is put off until the call after a directory is returned, which gives the caller the
// chance to cancel it with SkipDir().
bool TreeWalk::Next() {
  if (!started_) {
    started_ = true;
    descend_ = info_->isDir() && depth_ != 0;
    return true;
  }
  if (descend_) {
    descend_ = false;
    auto listing = fs_.ListDir(name_);
    if (!listing) {
      // The name stays that of the directory and descend_ is already cleared, so the next call
      // goes on with its siblings instead of listing it again.
      info_ = std::unexpected(listing.error());
      atStart_ = stack_.empty();
      return true;
    }
    // Depth 1 leaves 0 for the members, which are then visited but not listed; kInfiniteDepth is
    // handed down unchanged and never runs out.
    stack_.push_back({std::move(*listing), name_, depth_ == 1 ? 0 : depth_});
  }
  atStart_ = false;
  while (!stack_.empty()) {
    Level& top = stack_.back();
    auto more = top.listing->Next(entry_);
    if (!more) {
      // Reading broke off part way: the directory itself is reported again with the error, and its
      // level is dropped so that the walk resumes in the parent.
      name_ = std::move(top.name);
      info_ = std::unexpected(more.error());
      atStart_ = stack_.size() == 1;
      stack_.pop_back();
      return true;
    }
    if (!*more) {
      stack_.pop_back();
      continue;
    }
    if (!binName_.empty() && entry_.name == binName_) continue;
    // Rebuilt from the level's own name, since name_ may still hold a path from deeper in the
    // tree.
    name_.assign(top.name);
    if (name_.empty() || name_.back() != '/') name_.push_back('/');
    name_ += entry_.name;
    info_ = entry_.info;  // entry_ stays whole for OpenCurrent
    depth_ = entry_.link ? 0 : top.depth;
    descend_ = info_ && info_->isDir() && depth_ != 0;
    return true;
  }
  return false;
}

core::Result<core::UniqueFd> TreeWalk::OpenCurrent() {
  // The current member's listing is on top of the stack, because its own members are pushed only
  // by the next Next().
  if (!atStart_ && !stack_.empty()) return stack_.back().listing->OpenMember(entry_);
  return openResource(fs_, name_);
}

core::Result<std::string> EtagFileInfo::ETag(std::string_view etagType, std::string_view rangeHeader) const {
  if (info.isDir()) return std::unexpected(ErrNotImplemented);
  const EVP_MD* md = etagType == "md5"      ? EVP_md5()
                     : etagType == "sha1"   ? EVP_sha1()
                     : etagType == "sha256" ? EVP_sha256()
                     : etagType == "sha512" ? EVP_sha512()
                                            : nullptr;
  if (md == nullptr) return std::unexpected(ErrNotImplemented);
  auto file = fs->OpenFile(path, O_RDONLY, 0);
  if (!file) return std::unexpected(file.error());

  std::int64_t start = 0, length = info.size();
  // Only the first range counts; a header that gives none leaves the whole file selected. For a
  // 10-byte file "bytes=0-3" sets start 0 and length 4.
  if (auto ranges = http_utils::parseRange(rangeHeader, info.size()); ranges && !ranges->empty()) {
    start = ranges->front().start;
    length = ranges->front().length;
  }
  if (auto pos = (*file)->Seek(start, SEEK_SET); !pos) return std::unexpected(pos.error());

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) {
    return std::unexpected(core::Error(core::ErrorKind::kInternal, "digest init failed"));
  }
  std::vector<char> buf(64 * 1024);
  // Short reads are fine, as length falls by what was really read: 100000 bytes take at least two
  // rounds, 65536 and 34464. Reaching the end early means the file is shorter than info says, and
  // is an error.
  while (length > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(length, buf.size()));
    auto n = (*file)->Read({buf.data(), want});
    if (!n) return std::unexpected(n.error().Is(core::ErrEOF) ? core::ErrUnexpectedEOF : n.error());
    EVP_DigestUpdate(ctx.get(), buf.data(), *n);
    length -= static_cast<std::int64_t>(*n);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &size);
  return http_utils::LowerHex({digest, size});
}

}  // namespace webdav
