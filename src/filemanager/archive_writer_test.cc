// The archive writer on a small tree, its output read back by libarchive's own reader.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <archive.h>
#include <archive_entry.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "filemanager/archive_writer.h"
#include "filemanager/snappy_frame.h"
#include "testing/util.h"

namespace filemanager {
namespace {

using core::testing::TempDir;

std::string writeAll(ArchiveWriter& w) {
  std::string out, piece;
  for (;;) {
    bool done = w.Next(piece);
    out += piece;
    if (done) return out;
  }
}

// Entry name -> content ("/" for a folder), read with libarchive.
std::map<std::string, std::string> entriesOf(const std::string& archive, const std::string& root) {
  std::map<std::string, std::string> out;
  struct archive* a = archive_read_new();
  archive_read_support_format_all(a);
  archive_read_support_filter_all(a);
  EXPECT_EQ(archive_read_open_memory(a, archive.data(), archive.size()), ARCHIVE_OK);
  struct archive_entry* entry;
  while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
    std::string content;
    char buf[4096];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) content.append(buf, n);
    std::string name = archive_entry_pathname(entry);
    out[name] = archive_entry_filetype(entry) == AE_IFDIR ? "/" : content;
    // Each entry carries the mode and the modification time of what it was made from.
    struct stat st {};
    EXPECT_EQ(::stat((root + "/" + name).c_str(), &st), 0) << name;
    EXPECT_EQ(archive_entry_perm(entry), st.st_mode & 07777) << name;
    EXPECT_EQ(archive_entry_mtime(entry), st.st_mtim.tv_sec) << name;
  }
  archive_read_free(a);
  return out;
}

TEST(ArchiveWriter, TarOfAFolder) {
  TempDir tmp;
  std::filesystem::create_directories(tmp.path() + "/d/sub");
  std::ofstream(tmp.path() + "/d/a.txt") << "alpha";
  std::filesystem::permissions(tmp.path() + "/d/a.txt", std::filesystem::perms(0640));
  std::ofstream(tmp.path() + "/d/sub/b.txt") << std::string(300000, 'b');
  auto root = fs::Root::Open(tmp.path()).value();
  ArchiveWriter w(ArchiveFormat::kTar, root, nullptr, {"/d"});
  auto entries = entriesOf(writeAll(w), tmp.path());
  EXPECT_EQ(entries, (std::map<std::string, std::string>{
                         {"d/", "/"}, {"d/a.txt", "alpha"}, {"d/sub/", "/"}, {"d/sub/b.txt", std::string(300000, 'b')}}));
}

// The check value of CRC-32C ("123456789").
TEST(SnappyFramer, Crc32c) { EXPECT_EQ(Crc32c("123456789"), 0xE3069283u); }

}  // namespace
}  // namespace filemanager
