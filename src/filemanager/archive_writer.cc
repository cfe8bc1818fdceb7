#include "filemanager/archive_writer.h"

#include <fcntl.h>
#include <locale.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <optional>

#include "core/file_util.h"
#include "core/log.h"
#include "core/unique_fd.h"
#include "filemanager/snappy_frame.h"
#include "fs/root.h"
#include "http_utils/mime.h"

namespace filemanager {
namespace {

using core::Log;

// A piece ends once it holds this many archive bytes ...
constexpr std::size_t kPieceBytes = 256 * 1024;
// ... or once this much file data was read for it (compressors may hold much of it back).
constexpr std::size_t kPieceInput = 1024 * 1024;
constexpr std::size_t kReadSize = 256 * 1024;

// Entries with these extensions are stored in zip archives: compressing them again gains
// nothing.
constexpr std::string_view kStoredExtensions[] = {
    ".7z",   ".avi",  ".br",  ".bz2",  ".cab", ".docx", ".gif",  ".gz",  ".jar",
    ".jpeg", ".jpg",  ".lz",  ".lz4",  ".lzma", ".m4v", ".mov",  ".mp3", ".mp4",
    ".mpeg", ".mpg",  ".png", ".pptx", ".rar", ".sz",   ".tbz2", ".tgz", ".tsz",
    ".txz",  ".xlsx", ".xz",  ".zip",  ".zipx"};

bool alreadyCompressed(std::string_view name) {
  std::string ext(http_utils::Ext(name));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return std::find(std::begin(kStoredExtensions), std::end(kStoredExtensions), ext) !=
         std::end(kStoredExtensions);
}

bool hasDotDot(std::string_view path) {
  auto parts = core::PathComponents(path);
  return std::find(parts.begin(), parts.end(), "..") != parts.end();
}

// Names are written as the bytes the file system holds, which are UTF-8 by convention: the
// archive library reads them in the calling thread's locale, so a UTF-8 one is set around its
// calls, whatever the daemon's own locale is. Without such a locale names go in as they are.
class Utf8Locale {
 public:
  Utf8Locale() {
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (utf8 != static_cast<locale_t>(0)) previous_ = uselocale(utf8);
  }
  ~Utf8Locale() {
    if (previous_ != static_cast<locale_t>(0)) uselocale(previous_);
  }
  Utf8Locale(const Utf8Locale&) = delete;
  Utf8Locale& operator=(const Utf8Locale&) = delete;

 private:
  locale_t previous_ = static_cast<locale_t>(0);
};

// One path still to be written: a listed one, or a member found while walking a folder.
struct Pending {
  std::string path;
  bool member = false;
  bool link = false;  // a member that is a symbolic link
};

}  // namespace

struct ArchiveWriter::State {
  State(ArchiveFormat f, fs::Root v, Checker c)
      : format(f), view(std::move(v)), checker(std::move(c)) {}

  ArchiveFormat format;
  fs::Root view;
  Checker checker;
  std::vector<Pending> stack;  // next path last
  struct archive* a = nullptr;
  bool closed = false;
  std::string* out = nullptr;  // the current piece, during Next
  std::optional<SnappyFramer> snappy;
  core::UniqueFd file;         // the file whose content is being written
  std::int64_t remaining = 0;  // of its size
  std::string fileName;        // its path, for error texts
  std::vector<char> buffer;

  static la_ssize_t onWrite(struct archive*, void* client, const void* data, size_t n) {
    auto* self = static_cast<State*>(client);
    if (self->out == nullptr) return static_cast<la_ssize_t>(n);  // written outside Next: dropped
    std::string_view bytes(static_cast<const char*>(data), n);
    if (self->snappy) {
      self->snappy->Write(bytes, *self->out);
    } else {
      self->out->append(bytes);
    }
    return static_cast<la_ssize_t>(n);
  }

  core::Result<void> fail(std::string_view what) const {
    const char* why = archive_error_string(a);
    return core::Fail(core::ErrorKind::kInternal,
                      std::string(what) + ": " + (why ? why : "archive error"));
  }

  core::Result<void> open() {
    a = archive_write_new();
    if (a == nullptr) return core::Fail(core::ErrorKind::kInternal, "archive_write_new failed");
    int r = ARCHIVE_OK;
    if (format == ArchiveFormat::kZip) {
      r = archive_write_set_format_zip(a);
      if (r == ARCHIVE_OK) r = archive_write_set_format_option(a, "zip", "hdrcharset", "UTF-8");
    } else {
      r = archive_write_set_format_pax_restricted(a);
    }
    // Only a plain tar is padded to whole records; a compressed stream ends where it ends.
    if (r == ARCHIVE_OK && format != ArchiveFormat::kTar) {
      r = archive_write_set_bytes_in_last_block(a, 1);
    }
    switch (format) {
      case ArchiveFormat::kTarGz:
        if (r == ARCHIVE_OK) r = archive_write_add_filter_gzip(a);
        break;
      case ArchiveFormat::kTarBz2:
        if (r == ARCHIVE_OK) r = archive_write_add_filter_bzip2(a);
        if (r == ARCHIVE_OK) r = archive_write_set_filter_option(a, "bzip2", "compression-level", "6");
        break;
      case ArchiveFormat::kTarXz:
        if (r == ARCHIVE_OK) r = archive_write_add_filter_xz(a);
        break;
      case ArchiveFormat::kTarLz4:
        if (r == ARCHIVE_OK) r = archive_write_add_filter_lz4(a);
        if (r == ARCHIVE_OK) r = archive_write_set_filter_option(a, "lz4", "compression-level", "9");
        // Blocks of 256 KiB rather than 4 MiB: the first bytes leave sooner, with less held.
        if (r == ARCHIVE_OK) r = archive_write_set_filter_option(a, "lz4", "block-size", "5");
        break;
      case ArchiveFormat::kTarSz:
        snappy.emplace();
        break;
      default:
        break;
    }
    if (r == ARCHIVE_OK) r = archive_write_open(a, this, nullptr, &State::onWrite, nullptr);
    if (r != ARCHIVE_OK) return fail("create archive");
    return {};
  }

  // Writes the header of path's entry; a folder's members go on the stack.
  core::Result<void> openNext() {
    Pending next = std::move(stack.back());
    stack.pop_back();
    std::string path = next.path;
    std::replace(path.begin(), path.end(), '\\', '/');
    if (hasDotDot(path)) return {};
    path = core::CleanPath("/" + path);
    if (checker && !checker(path)) return {};

    // A member that is not a link is opened without following one, so a walk never leaves
    // through a link swapped in after the folder was read.
    int flags = O_RDONLY | (next.member && !next.link ? O_NOFOLLOW : 0);
    struct stat st {};
    auto fd = view.OpenFile(path, flags, 0, &st);
    if (!fd) {
      if (next.link) return {};  // leads nowhere, or out of the view
      return std::unexpected(fd.error());
    }
    if (next.link && S_ISDIR(st.st_mode)) return {};

    std::string name = path.substr(1);
    if (!name.empty()) {
      if (auto r = writeHeader(name, st); !r) return r;
    }
    if (S_ISDIR(st.st_mode)) {
      auto members = view.ReadDir(path);
      if (!members) return std::unexpected(members.error());
      for (auto it = members->rbegin(); it != members->rend(); ++it) {
        mode_t type = it->st.st_mode & S_IFMT;
        if (type != S_IFREG && type != S_IFDIR && type != S_IFLNK) continue;
        stack.push_back({core::JoinPath(path, it->name), true, type == S_IFLNK});
      }
      return finishEntry(name);
    }
    file = std::move(*fd);
    remaining = st.st_size;
    fileName = path;
    if (remaining == 0) return finishEntry(name);
    return {};
  }

  core::Result<void> writeHeader(const std::string& name, const struct stat& st) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                        &archive_entry_free);
    bool dir = S_ISDIR(st.st_mode);
    archive_entry_copy_pathname(entry.get(), name.c_str());
    archive_entry_set_filetype(entry.get(), dir ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(entry.get(), st.st_mode & 07777);
    archive_entry_set_size(entry.get(), dir ? 0 : st.st_size);
    const struct timespec& modified = fs::ModTimespec(st);
    archive_entry_set_mtime(entry.get(), modified.tv_sec, modified.tv_nsec);
    archive_entry_set_uid(entry.get(), st.st_uid);
    archive_entry_set_gid(entry.get(), st.st_gid);
    if (format == ArchiveFormat::kZip) {
      int r = !dir && alreadyCompressed(name) ? archive_write_zip_set_compression_store(a)
                                              : archive_write_zip_set_compression_deflate(a);
      if (r != ARCHIVE_OK) return fail(name);
    }
    if (archive_write_header(a, entry.get()) < ARCHIVE_WARN) return fail(name);
    return {};
  }

  core::Result<void> finishEntry(std::string_view name) {
    file = core::UniqueFd();
    if (name.empty()) return {};
    if (archive_write_finish_entry(a) < ARCHIVE_WARN) return fail(name);
    return {};
  }

  // Copies the next part of the open file into its entry; how many bytes were read.
  core::Result<std::size_t> copySome() {
    if (buffer.empty()) buffer.resize(kReadSize);
    std::size_t want = static_cast<std::size_t>(
        std::min<std::int64_t>(remaining, static_cast<std::int64_t>(buffer.size())));
    ssize_t n = ::read(file.Get(), buffer.data(), want);
    if (n < 0) {
      if (errno == EINTR) return 0;
      return std::unexpected(core::Error::FromErrno(errno, "read " + fileName));
    }
    if (n == 0) {
      // The file shrank since its header was written: the entry is padded to the size it
      // announced.
      Log().Warning("file shorter than its archive entry", {{"path", fileName}});
      remaining = 0;
    } else if (archive_write_data(a, buffer.data(), static_cast<std::size_t>(n)) < 0) {
      return std::unexpected(fail(fileName.substr(1)).error());
    } else {
      remaining -= n;
    }
    if (remaining == 0) {
      if (auto r = finishEntry(fileName.substr(1)); !r) return std::unexpected(r.error());
    }
    return static_cast<std::size_t>(n);
  }

  // Writes the archive's trailer; nothing follows.
  void close() {
    closed = true;
    file = core::UniqueFd();
    if (archive_write_close(a) != ARCHIVE_OK) {
      Log().Error("archive close failed", {{"error", fail("close archive").error()}});
    }
    if (snappy) snappy->Flush(*out);
  }
};

ArchiveWriter::ArchiveWriter(ArchiveFormat format, fs::Root view, Checker checker,
                             std::vector<std::string> paths)
    : state_(std::make_unique<State>(format, std::move(view), std::move(checker))) {
  for (auto it = paths.rbegin(); it != paths.rend(); ++it) state_->stack.push_back({*it});
}

ArchiveWriter::~ArchiveWriter() {
  if (state_->a == nullptr) return;
  Utf8Locale utf8;
  // An abandoned archive is dropped without writing its trailer to nobody.
  if (!state_->closed) archive_write_fail(state_->a);
  archive_write_free(state_->a);
}

bool ArchiveWriter::Next(std::string& out) {
  Utf8Locale utf8;
  State& s = *state_;
  out.clear();
  s.out = &out;
  if (s.a == nullptr && !s.closed) {
    if (auto opened = s.open(); !opened) {
      Log().Error("create archive failed", {{"error", opened.error()}});
      s.closed = true;
    }
  }
  std::size_t input = 0;
  while (!s.closed && out.size() < kPieceBytes && input < kPieceInput) {
    core::Result<void> step;
    if (s.file) {
      auto n = s.copySome();
      if (n) {
        input += *n;
      } else {
        step = std::unexpected(n.error());
      }
    } else if (!s.stack.empty()) {
      step = s.openNext();
    }
    if (!step) {
      Log().Error("archive ended early", {{"error", step.error()}});
      s.close();
    } else if (!s.file && s.stack.empty()) {
      s.close();
    }
  }
  s.out = nullptr;
  return s.closed;
}

}  // namespace filemanager
