#include "http_utils/content_type.h"

#include <array>
#include <chrono>
#include <cstdint>

#include "http_utils/mime.h"
#include "http_utils/sniff.h"

namespace http_utils {

namespace {

constexpr std::size_t kSniffLen = 512;
constexpr std::chrono::seconds kSettled{2};

// A judged type and the status of the file it was judged for.
struct Judged {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  struct timespec mtime {}, ctime {};
  std::string_view type;  // a view of the sniffing table; empty: no entry

  bool describes(const struct stat& st) const {
    const struct timespec& m = fs::ModTimespec(st);
    const struct timespec& c = fs::ChangeTimespec(st);
    return !type.empty() && dev == st.st_dev && ino == st.st_ino && size == st.st_size &&
           mtime.tv_sec == m.tv_sec && mtime.tv_nsec == m.tv_nsec && ctime.tv_sec == c.tv_sec &&
           ctime.tv_nsec == c.tv_nsec;
  }
};

// The entry a file's judged type is kept in on this thread: one place per file, by its inode.
Judged& place(const struct stat& st) {
  thread_local std::array<Judged, 256> judged;
  auto key = static_cast<std::uint64_t>(st.st_ino) * 0x9E3779B97F4A7C15ull ^ static_cast<std::uint64_t>(st.st_dev);
  return judged[(key >> 32) % judged.size()];
}

bool settled(const struct stat& st) { return fs::ChangeTime(st) + kSettled < std::chrono::system_clock::now(); }

}  // namespace

core::Result<std::string_view> FileContentType(std::string_view name, const FileInfo& info, const OpenForSniff& open) {
  if (std::string_view type = TypeByExtensionView(Ext(name)); !type.empty()) return type;
  Judged& kept = place(info.st);
  if (kept.describes(info.st)) return kept.type;
  auto file = open();
  if (!file) return std::unexpected(file.error());
  char buf[kSniffLen];
  std::size_t have = 0;
  while (have < sizeof buf) {
    auto n = (*file)->Read({buf + have, sizeof buf - have});
    if (!n) {
      if (n.error().Is(core::ErrEOF)) break;
      return std::unexpected(n.error());
    }
    have += *n;
  }
  std::string_view type = DetectContentType({buf, have});
  if (settled(info.st)) {
    kept = {info.st.st_dev, info.st.st_ino, info.st.st_size, fs::ModTimespec(info.st), fs::ChangeTimespec(info.st), type};
  }
  return type;
}

}  // namespace http_utils
