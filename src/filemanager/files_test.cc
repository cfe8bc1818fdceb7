/*
 * Checks how files are described, classified, listed, digested, sorted and copied. FilesTest works
 * on real files in a home folder one level below a temporary folder, which leaves room beside it
 * for link targets outside the view. Tests of the fixture write files with write(), call the
 * functions with view_, and look at the result or read the disk back through root_. The tables for
 * isBinary, naturalLess and ApplySort run on values alone.
 */
#include "filemanager/files.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/serialize.hpp>

#include <fstream>

#include "core/file_util.h"
#include "filemanager/errors.h"
#include "testing/util.h"

namespace filemanager {
namespace {

using core::testing::TempDir;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The last part of the path matters: the listing test expects "/" to be named "served".
    root_ = dir_.path() + "/served";
    ASSERT_TRUE(core::MkdirAll(root_, 0777));
    view_.Home = root_;
  }

  // A file of size bytes that starts with head (the rest reads as zeros).
  void write(const std::string& path, std::string_view head, off_t size = -1) {
    std::string full = root_ + "/" + path;
    // Parent folders come first: for "sub/inner.txt" the text before the last slash is root_ +
    // "/sub".
    ASSERT_TRUE(core::MkdirAll(full.substr(0, full.rfind('/')), 0777));
    int fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    // The default of -1 keeps the length of head. A larger size extends the file without writing
    // the data, which makes the 20 MiB cases cheap.
    if (size >= 0) {
      ASSERT_EQ(::ftruncate(fd, size), 0);
    }
    ::close(fd);
  }

  std::string read(const std::string& path) { return *core::ReadFile(root_ + "/" + path); }

  TempDir dir_;
  std::string root_;
  User view_;
};

// Several samples sit close to a limit: 0x08 is binary while 0x0E is not, and a character cut at
// the very end passes while \xFF followed by "abc" does not. The nul case gives its length of 10
// because a plain literal would end at the \0.
TEST(IsBinaryTest, Table) {
  struct Case {
    std::string sample;
    bool binary;
  } cases[] = {
      {"", false},
      {"plain text\n\twith tabs", false},
      {"caf\xC3\xA9 \xE2\x82\xAC", false},
      {std::string("nul\0inside", 10), true},
      {"bell\x07", true},
      {"backspace\x08", true},
      {"\x0e shift out is tolerated", false},
      {"bad \xFF in the middle of the text", true},
      {"text cut in a character: \xE2\x82", false},  // the last code points are replacements
      {"cut at the end \xF0\x9F\x98", false},  // three bytes, three replacements
      {"four from the end \xFF" "abc", true},     // tolerated place, but text follows
      {"five from the end \xFF" "abcd", true},
      {"\xFF\xFF", false},  // a short sample may be cut anywhere
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sample);
    EXPECT_EQ(isBinary(c.sample), c.binary);
  }
}

// The files separate the clues a type can come from. photo.dat has a PNG signature under an
// extension that does not suggest a picture, the two .iso files differ in size but not in expected
// type, and movie.mp4 has a .vtt file of the same base name beside it while clip.m4v has none.
TEST_F(FilesTest, DetectTypeTable) {
  // 2 MiB is below the kMaxContentSize of 10 MiB, so the whole text is expected back as content.
  std::string text(2 * 1024 * 1024, 'x');
  write("two.log", text);
  write("big.txt.log", std::string(600, 'y'), 20 * 1024 * 1024);  // text head, 20 MiB
  write("big.iso", "", 20 * 1024 * 1024);
  write("small.iso", "disc");
  write("notes.TXT", "hello \xFF");
  write("photo.dat", "\x89PNG\r\n\x1a\n rest");
  write("song.mp3", "ID3");
  write("movie.mp4", "....");
  write("movie.vtt", "WEBVTT");
  write("clip.m4v", "....");
  // The length of 3 is needed because the data begins with a nul byte.
  write("raw.bin2", std::string("\0\1\2", 3));

  // contentSize counts the bytes of Content, not of the file: notes.TXT has 7 bytes on disk, and 6
  // + 3 = 9 once the bad one is replaced. big.iso is over the content limit and yields 0,
  // small.iso yields its 4 bytes.
  struct Case {
    std::string path;
    std::string type;
    std::size_t contentSize;
    std::vector<std::string> subtitles;
  } cases[] = {
      {"/two.log", "", text.size(), {}},
      {"/big.txt.log", "blob", 0, {}},
      {"/big.iso", "mirror", 0, {}},
      {"/small.iso", "mirror", 4, {}},
      {"/notes.TXT", "text", 9, {}},  // the bad byte becomes U+FFFD (3 bytes)
      {"/photo.dat", "image", 0, {}},  // sniffed
      {"/song.mp3", "audio", 0, {}},
      {"/movie.mp4", "video", 0, {"/movie.vtt"}},
      {"/clip.m4v", "video", 0, {}},
      {"/raw.bin2", "blob", 0, {}},
      {"/missing", "", 0, {}},  // an error from the stat
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // A null checker becomes an empty Checker, which lets every path through; expand makes
    // NewFileInfo call detectType with content.
    auto info = NewFileInfo(view_, c.path, true, true, nullptr);
    if (c.path == "/missing") {
      ASSERT_FALSE(info);
      EXPECT_TRUE(info.error().Is(core::ErrNotExist));
      // There is no FileInfo to look at after an error, so the checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(info) << info.error().text();
    EXPECT_EQ(info->Type, c.type);
    EXPECT_EQ(info->Content.size(), c.contentSize);
    EXPECT_EQ(info->Subtitles, c.subtitles);
  }
  auto notes = NewFileInfo(view_, "/notes.TXT", true, true, nullptr);
  EXPECT_EQ(notes->Content, "hello \xEF\xBF\xBD");
  // Without content (a listing entry) the text stays unread.
  FileInfo entry = *NewFileInfo(view_, "/two.log", true, false, nullptr);
  // The record was made without expand, so this direct call is the first to classify it.
  ASSERT_TRUE(detectType(entry, false));
  EXPECT_EQ(entry.Type, "");
  EXPECT_TRUE(entry.Content.empty());
}

TEST_F(FilesTest, ListingFiltersLinksAndJson) {
  write("a.txt", "a");
  write("sub/inner.txt", "in");
  write("hidden.txt", "h");
  ASSERT_TRUE(core::MkdirAll(dir_.path() + "/outside", 0777));
  ASSERT_EQ(::symlink("sub", (root_ + "/link-in").c_str()), 0);
  // A relative target counts from the link's own folder, so "../outside" leads to the folder
  // beside root_, out of the view.
  ASSERT_EQ(::symlink("../outside", (root_ + "/link-out").c_str()), 0);
  // Compares the full path, so it also depends on readListing joining "/" and the name to
  // "/hidden.txt".
  Checker checker = [](std::string_view path) { return path != "/hidden.txt"; };

  auto info = NewFileInfo(view_, "/", true, true, checker);
  ASSERT_TRUE(info) << info.error().text();
  ASSERT_TRUE(info->listing);
  const Listing& l = *info->listing;
  std::vector<std::string> names;
  for (const FileInfo& f : l.Items) names.push_back(f.Path);
  // Name order, with hidden.txt missing between a.txt and link-in. The indexes used below rely on
  // it: Items[1] is link-in and Items[2] is link-out.
  EXPECT_EQ(names, (std::vector<std::string>{"/a.txt", "/link-in", "/link-out", "/sub"}));
  EXPECT_EQ(l.NumDirs, 2);   // sub and the link to it
  EXPECT_EQ(l.NumFiles, 2);  // a.txt and the link leading outside, described as a link
  // link-in shows the folder flag because its stat was replaced by that of sub; the stat through
  // link-out failed, so its own link mode remained.
  EXPECT_EQ(l.Items[1].Mode & kModeDir, kModeDir);
  EXPECT_EQ(l.Items[2].Mode & kModeSymlink, kModeSymlink);
  EXPECT_EQ(info->Name, "served");

  boost::json::object js = ToJson(*info);
  std::vector<std::string> keys;
  // Keys come out in insertion order, so the comparison fixes their order as well as their
  // presence.
  for (const auto& kv : js) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"items", "numDirs", "numFiles", "sorting", "path",
                                            "name", "size", "extension", "modified", "mode",
                                            "isDir", "type"}));
  // Bit 31 makes the value at least 2147483648, more than a signed 32-bit integer holds, so it is
  // read as 64 bits.
  EXPECT_EQ(js.at("mode").to_number<std::uint64_t>() & kModeDir, kModeDir);
  boost::json::object file = ToJson(l.Items[0]);
  EXPECT_FALSE(file.contains("items"));
  EXPECT_EQ(file.at("extension"), ".txt");

  EXPECT_TRUE(NewFileInfo(view_, "/hidden.txt", true, false, checker)
                  .error()
                  .IsKind(core::ErrorKind::kPermission));
  // No checker is given, so this refusal comes from the stat below the root. The listing could
  // still show the link because readListing falls back to the link itself, which NewFileInfo does
  // not do.
  EXPECT_TRUE(NewFileInfo(view_, "/link-out", true, false, nullptr)
                  .error()
                  .IsKind(core::ErrorKind::kPermission));
}

TEST_F(FilesTest, ChecksumAlgorithms) {
  write("f", "hello");
  auto info = NewFileInfo(view_, "/f", true, false, nullptr);
  ASSERT_TRUE(info);
  ASSERT_TRUE(Checksum(*info, "md5"));
  // Uses the same record again: the md5 entry must still be there afterwards.
  ASSERT_TRUE(Checksum(*info, "sha256"));
  EXPECT_EQ(info->Checksums.at("md5"), "5d41402abc4b2a76b9719d911017c592");
  EXPECT_EQ(info->Checksums.at("sha256"),
            "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
  EXPECT_TRUE(Checksum(*info, "crc32").error().Is(ErrInvalidOption));
  // A known algorithm is used on purpose, so that the error can only be about the folder.
  auto dir = NewFileInfo(view_, "/", true, false, nullptr);
  EXPECT_TRUE(Checksum(*dir, "md5").error().Is(ErrIsDirectory));
}

// "file9" precedes "file10" because 9 < 10, although '1' sorts before '9' as a character. "file01"
// and "file1" are tested both ways and neither is less, so they tie. The two long numbers are too
// large for 64 bits, so converting digit runs to such integers would not do.
TEST(NaturalSortTest, Table) {
  struct Case {
    const char* a;
    const char* b;
    bool less;
  } cases[] = {
      {"file9", "file10", true},  {"file10", "file9", false}, {"a", "b", true},
      {"a", "a1", true},          {"file01", "file1", false}, {"file1", "file01", false},
      {"x2y10", "x2y9", false},   {"99999999999999999999", "100000000000000000000", true},
      {"photo 2", "photo 10", true},       {"", "a", true},            {"a", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " < " + c.b);
    EXPECT_EQ(naturalLess(c.a, c.b), c.less);
  }
}

TEST(ApplySortTest, OrdersOfTheTable) {
  auto item = [](std::string name, bool dir, std::int64_t size, int modified) {
    FileInfo f;
    f.Name = std::move(name);
    f.IsDir = dir;
    f.Size = size;
    f.ModTime = std::chrono::system_clock::time_point(std::chrono::seconds(modified));
    return f;
  };
  // Sizes and times give different orders, and the times place dirB and dirA among the files,
  // which shows that "modified" does not group folders.
  std::vector<FileInfo> items = {item("file9", false, 30, 3), item("File10", false, 10, 1),
                                 item("dirB", true, 4096, 2), item("dirA", true, 4096, 4),
                                 item("apple", false, 20, 5)};
  // In the name rows File10 stands next to file9 and counts as the larger, which takes both number
  // order and ignoring case: by bytes, 'F' would come before the 'a' of apple.
  struct Case {
    std::string by;
    bool asc;
    std::vector<std::string> want;
  } cases[] = {
      {"name", true, {"dirB", "dirA", "File10", "file9", "apple"}},  // Z to A, folders first
      {"name", false, {"apple", "file9", "File10", "dirA", "dirB"}},
      {"size", true, {"", "", "File10", "apple", "file9"}},  // folders first
      {"size", false, {"file9", "apple", "File10", "", ""}},
      {"modified", true, {"File10", "dirB", "file9", "dirA", "apple"}},
      {"modified", false, {"apple", "dirA", "file9", "dirB", "File10"}},
      {"whatever", true, {"dirB", "dirA", "File10", "file9", "apple"}},
      {"whatever", false, {"file9", "File10", "dirB", "dirA", "apple"}},  // directory order
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.by + (c.asc ? " asc" : " desc"));
    Listing l;
    // Every case starts from a fresh copy, because the last row expects the starting order
    // unchanged.
    l.Items = items;
    l.Sorting = {c.by, c.asc};
    ApplySort(l);
    std::vector<std::string> got;
    // Both folders have size 4096, so their order among themselves is left open: blank names check
    // only where folders stand.
    for (const FileInfo& f : l.Items) got.push_back(f.IsDir && c.by == "size" ? "" : f.Name);
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(FilesTest, CopyFilesAndFolders) {
  write("src/a.txt", "A");
  write("src/deep/b.txt", "B");
  // Differs from the 0644 that write() asks for, so finding 0640 on the copy shows that the mode
  // was carried over.
  ASSERT_EQ(::chmod((root_ + "/src/a.txt").c_str(), 0640), 0);

  ASSERT_TRUE(Copy(view_, "src/a.txt", "new/folder/a.txt"));
  EXPECT_EQ(read("new/folder/a.txt"), "A");
  struct stat st;
  ASSERT_EQ(::stat((root_ + "/new/folder").c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);  // a usable folder: 0777 under the mask, not 0666
  ASSERT_EQ(::stat((root_ + "/new/folder/a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  ASSERT_TRUE(Copy(view_, "/src", "/copy"));
  EXPECT_EQ(read("copy/deep/b.txt"), "B");

  // The third pair spells one folder in two ways, so it is caught only if paths are normalised
  // before they are compared.
  for (auto [from, to] : {std::pair{"/", "/x"}, {"/src", "/"}, {"src", "/src/"}}) {
    SCOPED_TRACE(std::string(from) + " -> " + to);
    auto r = Copy(view_, from, to);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "invalid argument");
  }
  // Into itself, also through a link: refused before anything is made; onto itself through a
  // link: refused before the file is truncated.
  ASSERT_EQ(::symlink("src", (root_ + "/alias").c_str()), 0);
  // The link is on neither side in the first pair, on the source in the second and on the
  // destination in the third.
  for (auto [from, to] : {std::pair{"/src", "/src/deep/again"}, {"/alias", "/src/again"},
                          {"/src", "/alias/again"}}) {
    SCOPED_TRACE(std::string(from) + " -> " + to);
    auto self = Copy(view_, from, to);
    ASSERT_FALSE(self);
    EXPECT_TRUE(self.error().IsKind(core::ErrorKind::kPermission)) << self.error().text();
    // "/alias/again" and "/src/again" are the same place, so these two checks cover all three
    // destinations.
    EXPECT_FALSE(core::Exists(root_ + "/src/deep/again"));
    EXPECT_FALSE(core::Exists(root_ + "/src/again"));
  }
  EXPECT_EQ(Copy(view_, "/alias/a.txt", "/src/a.txt").error().text(), "invalid argument");
  EXPECT_EQ(read("src/a.txt"), "A");
  EXPECT_TRUE(Copy(view_, "/nothing", "/x").error().Is(core::ErrNotExist));
}

// In name order the two failing links lie between a.txt and z.txt, so finding both files copied
// shows that an error does not end the copy.
TEST_F(FilesTest, CopyDirGoesOnAndJoinsErrors) {
  write("src/a.txt", "A");
  write("src/z.txt", "Z");
  ASSERT_TRUE(core::MkdirAll(dir_.path() + "/outside", 0777));
  // From root_/src two steps up reach dir_, so the target lies in the outside folder; secret
  // itself is not created by the test.
  ASSERT_EQ(::symlink("../../outside/secret", (root_ + "/src/leak").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", (root_ + "/src/dangling").c_str()), 0);

  auto r = Copy(view_, "/src", "/dst");
  ASSERT_FALSE(r);
  std::string text = r.error().text();
  // Each failed entry adds one line with its own newline: two links, two newlines.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  EXPECT_TRUE(text.ends_with("\n"));
  EXPECT_NE(text.find("/src/leak"), std::string::npos) << text;
  EXPECT_NE(text.find("/src/dangling"), std::string::npos) << text;
  EXPECT_EQ(read("dst/a.txt"), "A");
  EXPECT_EQ(read("dst/z.txt"), "Z");
  EXPECT_FALSE(core::Exists(dir_.path() + "/outside/secret"));
}

}  // namespace
}  // namespace filemanager
