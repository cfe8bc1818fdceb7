#include "webdav/dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <vector>
#include <fstream>

#include "testing/util.h"
#include "webdav/tree.h"

namespace webdav {
namespace {

namespace fs = std::filesystem;

std::string readAll(http_utils::File& f) {
  std::string out;
  char buf[4096];
  while (auto n = f.Read(buf)) out.append(buf, *n);
  return out;
}

class DirTest : public ::testing::Test {
 protected:
  DirTest()
      : root_(tmp_.path() + "/root"),
        dir_(root_, ".RecycleTrashBin", [](std::string_view name) {
          // Stand-ins for the skip table's rules: a whole name and a suffix rule.
          return name == ".DS_Store" || name == ".RecycleTrashBin" || name.ends_with(".part");
        }) {
    fs::create_directories(root_ + "/sub");
    put(root_ + "/a.txt", "inside");
    put(tmp_.path() + "/secret", "outside");
    fs::create_symlink("../secret", root_ + "/out");
    fs::create_symlink(tmp_.path(), root_ + "/outdir");
    fs::create_symlink("sub", root_ + "/in");
    fs::create_symlink("/etc/passwd", root_ + "/abs");
  }
  static void put(const std::string& path, const std::string& data) { std::ofstream(path) << data; }

  core::testing::TempDir tmp_;
  std::string root_;
  Dir dir_;
};

TEST_F(DirTest, ConfinementTable) {
  using namespace std::string_literals;
  const struct {
    std::string name;
    bool opens;
    std::string content;  // when it opens
  } cases[] = {
      {"a.txt", true, "inside"},
      {"/a.txt", true, "inside"},
      {"/../../a.txt", true, "inside"},       // ".." never climbs above the root
      {"sub/../../secret", false, ""},        // resolves to /secret inside the root: missing
      {"out", false, ""},                     // a link leading out
      {"outdir/secret", false, ""},           // through a linked folder leading out
      {"abs", false, ""},                     // an absolute link
      {"in/../a.txt", true, "inside"},        // lexically /a.txt
      {"a.txt\0x"s, false, ""},               // NUL
  };
  for (const auto& c : cases) {
    auto f = dir_.OpenFile(c.name, O_RDONLY, 0);
    EXPECT_EQ(f.has_value(), c.opens) << c.name;
    if (f) {
      EXPECT_EQ(readAll(**f), c.content) << c.name;
    } else {
      EXPECT_EQ(f.error().text().find(tmp_.path()), std::string::npos) << f.error().text();
    }
  }
  // A link that stays inside keeps working.
  put(root_ + "/sub/b.txt", "b");
  auto viaLink = dir_.OpenFile("in/b.txt", O_RDONLY, 0);
  ASSERT_TRUE(viaLink);
  EXPECT_EQ(readAll(**viaLink), "b");
  EXPECT_FALSE(dir_.Stat("out"));
  EXPECT_TRUE(dir_.Stat("in")->isDir());
  // Creating through a link out is refused too, and leaves nothing outside.
  EXPECT_FALSE(dir_.OpenFile("outdir/new", O_RDWR | O_CREAT, 0666));
  EXPECT_FALSE(dir_.Mkdir("outdir/newdir", 0777));
  EXPECT_FALSE(fs::exists(tmp_.path() + "/new"));
  EXPECT_FALSE(fs::exists(tmp_.path() + "/newdir"));
}

TEST_F(DirTest, SkipRulesBinAndRoot) {
  put(root_ + "/.DS_Store", "x");
  EXPECT_TRUE(dir_.Stat("/sub/../.DS_Store").error().Is(ErrSkipDir));
  EXPECT_TRUE(dir_.OpenFile("x.part", O_RDWR | O_CREAT, 0666).error().Is(ErrSkipDir));
  EXPECT_TRUE(dir_.OpenFile("sub/x.part", O_RDWR | O_CREAT, 0666).error().Is(ErrSkipDir));
  // The bin is exempt.
  ASSERT_TRUE(dir_.Mkdir(".RecycleTrashBin", 0777));
  EXPECT_TRUE(dir_.Stat(".RecycleTrashBin")->isDir());
  // The root itself may not be removed or renamed.
  EXPECT_TRUE(dir_.RemoveAll("/").error().IsKind(core::ErrorKind::kInvalid));
  EXPECT_TRUE(dir_.Rename("/..", "/x").error().IsKind(core::ErrorKind::kInvalid));
  EXPECT_TRUE(fs::exists(root_ + "/a.txt"));
  // Hiding renames to a leading dot, once.
  ASSERT_TRUE(dir_.HideFile("sub"));
  EXPECT_TRUE(fs::is_directory(root_ + "/.sub"));
  ASSERT_TRUE(dir_.HideFile(".sub"));
  EXPECT_TRUE(fs::is_directory(root_ + "/.sub"));
}

TEST_F(DirTest, RemoveAllDoesNotFollowLinks) {
  fs::create_directories(root_ + "/tree/deep");
  fs::create_symlink(tmp_.path(), root_ + "/tree/deep/escape");
  ASSERT_TRUE(dir_.RemoveAll("tree"));
  EXPECT_FALSE(fs::exists(root_ + "/tree"));
  EXPECT_TRUE(fs::exists(tmp_.path() + "/secret"));
  EXPECT_TRUE(dir_.RemoveAll("missing"));
}

TEST_F(DirTest, CopyMoveAndWalk) {
  fs::create_directories(root_ + "/src/inner");
  put(root_ + "/src/inner/f.txt", "data");
  ::chmod((root_ + "/src/inner/f.txt").c_str(), 0640);

  Outcome o = copyFiles(dir_, "src", "copy", false, kInfiniteDepth, 0);
  EXPECT_EQ(o.status, 201);
  EXPECT_EQ(fs::status(root_ + "/copy/inner/f.txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(copyFiles(dir_, "src", "copy", false, kInfiniteDepth, 0).status, 412);
  EXPECT_EQ(copyFiles(dir_, "src", "copy", true, 0, 0).status, 204);  // replaced, not descended
  EXPECT_FALSE(fs::exists(root_ + "/copy/inner"));
  EXPECT_EQ(copyFiles(dir_, "nothing", "x", false, 0, 0).status, 404);
  EXPECT_EQ(copyFiles(dir_, "a.txt", "no/parent", false, 0, 0).status, 409);
  Outcome deep = copyFiles(dir_, "a.txt", "b.txt", false, 0, 1000);
  EXPECT_EQ(deep.status, 500);
  EXPECT_EQ(deep.err->text(), "webdav: recursion too deep");

  EXPECT_EQ(moveFiles(dir_, "copy", "moved", false, false).status, 201);
  EXPECT_EQ(moveFiles(dir_, "a.txt", "moved", false, false).status, 412);
  EXPECT_EQ(moveFiles(dir_, "a.txt", "moved", true, false).status, 204);
  EXPECT_EQ(moveFiles(dir_, "moved", "sub/m", false, true).status, 204);  // into the bin: 204

  std::vector<std::string> seen;
  auto info = dir_.Stat("/");
  ASSERT_TRUE(info);
  put(root_ + "/.DS_Store", "x");
  ASSERT_TRUE(dir_.Mkdir(".RecycleTrashBin", 0777));
  TreeWalk walk(dir_, kInfiniteDepth, "/", ".RecycleTrashBin", *info);
  while (walk.Next()) {
    if (walk.info()) seen.push_back(walk.name());
  }
  std::sort(seen.begin(), seen.end());
  // Links are listed with their targets' information; the one to a folder is not entered, and
  // links leading out cannot be read.
  EXPECT_EQ(seen, (std::vector<std::string>{"/", "/in", "/src", "/src/inner", "/src/inner/f.txt", "/sub",
                                            "/sub/m"}));
}

TEST_F(DirTest, ContentHashETag) {
  put(root_ + "/h.txt", "abcdefgh");
  auto info = dir_.Stat("h.txt");
  ASSERT_TRUE(info);
  EtagFileInfo e{"h.txt", *info, &dir_};
  EXPECT_EQ(e.ETag("md5", "bytes=0-3").value(), "e2fc714c4727ee9395f324cd2e7f331f");  // md5("abcd")
  EXPECT_EQ(e.ETag("sha1", "").value(), "425af12a0743502b322e93a015bcf868e324d56a");   // sha1("abcdefgh")
  EXPECT_TRUE(e.ETag("crc32", "").error().Is(ErrNotImplemented));
  EXPECT_EQ(e.ETag("md5", "garbage").value(), e.ETag("md5", "").value());
  EtagFileInfo d{"sub", *dir_.Stat("sub"), &dir_};
  EXPECT_TRUE(d.ETag("md5", "").error().Is(ErrNotImplemented));
}

}  // namespace
}  // namespace webdav

namespace webdav {
namespace {

// The served folder is kept open between operations, but a folder put in its place is the one
// served from then on.
// A large folder is read in batches whose members are stated on two threads: every member comes
// once, with its own status (each file's size tells its number), and skipped names stay out.
TEST_F(DirTest, LargeListingGivesEachMemberItsOwnStatus) {
  fs::create_directories(root_ + "/many");
  const int files = 1000;
  for (int i = 0; i < files; ++i) put(root_ + "/many/" + std::to_string(i), std::string(i, 'x'));
  put(root_ + "/many/.DS_Store", "");
  auto listing = dir_.ListDir("/many");
  ASSERT_TRUE(listing);
  std::vector<int> seen(files, 0);
  http_utils::DirEntry entry;
  int members = 0;
  while (true) {
    auto more = (*listing)->Next(entry);
    ASSERT_TRUE(more) << more.error().text();
    if (!*more) break;
    ++members;
    ASSERT_TRUE(entry.info) << entry.name;
    int number = std::stoi(entry.name);
    EXPECT_EQ(entry.info->size(), number) << entry.name;
    ++seen[number];
  }
  EXPECT_EQ(members, files);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), files);
}

TEST_F(DirTest, ReplacedFolderIsServed) {
  auto before = dir_.OpenFile("a.txt", O_RDONLY, 0);
  ASSERT_TRUE(before);
  EXPECT_EQ(readAll(**before), "inside");
  fs::rename(root_, tmp_.path() + "/old");
  fs::create_directories(root_);
  put(root_ + "/a.txt", "replaced");
  auto after = dir_.OpenFile("a.txt", O_RDONLY, 0);
  ASSERT_TRUE(after);
  EXPECT_EQ(readAll(**after), "replaced");
  fs::remove_all(root_);
  EXPECT_FALSE(dir_.Stat("a.txt"));
}

}  // namespace
}  // namespace webdav
