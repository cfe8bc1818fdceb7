/*
 * Exercises COS on a real temporary tree, in which an exported folder has a neighbour it must not
 * reach. The fixture builds both, with links that stay inside, lead out or form a loop. The tests
 * act through COS and then look at the disk with std::filesystem, so a wrong answer and a wrong
 * effect both show.
 */
#include "nfs/changeos.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "testing/util.h"

namespace nfs {
namespace {

namespace fs = std::filesystem;

// Gives each test its own tree. "outside" lies beside "root", so a path that climbs one level
// really finds it, and a refusal cannot be mistaken for a missing file.
class CosTest : public ::testing::Test {
 protected:
  // The umask is fixed because the tests compare exact permissions: with 022, a folder asked for
  // with 0755 gets 0755 and the files written here get 0644.
  void SetUp() override {
    ::umask(022);
    root_ = base_.path() + "/root";
    fs::create_directories(root_ + "/in");
    fs::create_directories(base_.path() + "/outside");
    write(root_ + "/in/f", "inside");
    write(base_.path() + "/outside/secret", "secret");
    // Leads to the folder above the root, so "up/outside/secret" names an existing file.
    fs::create_symlink("..", root_ + "/up");
    fs::create_symlink(base_.path() + "/outside", root_ + "/abs_out");
    fs::create_symlink(root_ + "/in", root_ + "/abs_in");
    fs::create_symlink("in/f", root_ + "/rel_in");
    // Enters "in", climbs to the root and then above it: the text starts inside, and only
    // following it step by step shows that it leaves.
    fs::create_symlink("in/../../outside", root_ + "/rel_out");
    // The two links point at each other, so resolving either one does not end at a file.
    fs::create_symlink("loop2", root_ + "/loop1");
    fs::create_symlink("loop1", root_ + "/loop2");
    auto cos = COS::Open(root_);
    ASSERT_TRUE(cos) << cos.error().text();
    cos_ = *cos;
  }

  static void write(const std::string& path, std::string_view data) {
    std::ofstream(path) << data;
  }

  // Declared first and so destroyed last: cos_ lets go of the tree before the temporary directory
  // object goes.
  core::testing::TempDir base_;
  std::string root_;
  std::shared_ptr<COS> cos_;
};

// Paths that leave the folder, lexically or through links on the way, are refused with a
// permission error; links that stay inside work.
TEST_F(CosTest, ConfinesEveryPathToTheFolder) {
  // `follow` picks Stat over Lstat, and `allowed` means that the path is not refused with a
  // permission error. The same link can appear with both: "up" may be examined itself but not
  // followed.
  struct Case {
    const char* path;
    bool follow;
    bool allowed;
  };
  const Case cases[] = {
      {"in/f", true, true},
      {"../outside/secret", true, false},
      {"in/../../outside/secret", true, false},
      {"/../outside/secret", true, true},  // rooted paths are relative to the folder: not found
      {"up/outside/secret", true, false},
      {"up", true, false},
      {"up", false, true},  // the link itself is inside
      {"abs_out/secret", true, false},
      {"abs_out", true, false},
      {"abs_out", false, true},
      {"abs_in/f", true, true},
      {"rel_in", true, true},
      {"rel_out/secret", true, false},
      {"rel_out", false, true},
  };
  for (const auto& c : cases) {
    auto info = c.follow ? cos_->Stat(c.path) : cos_->Lstat(c.path);
    if (c.allowed) {
      // This path cleans to "/outside/secret" and is looked up below the root, where no such file
      // exists. Not found, rather than a permission error, proves that it was taken as relative to
      // the folder.
      if (std::string(c.path).starts_with("/..")) {
        ASSERT_FALSE(info) << c.path;
        EXPECT_TRUE(info.error().IsKind(core::ErrorKind::kNotExist)) << c.path;
      } else {
        EXPECT_TRUE(info) << c.path << ": " << info.error().text();
      }
    } else {
      ASSERT_FALSE(info) << c.path;
      EXPECT_TRUE(info.error().IsKind(core::ErrorKind::kPermission))
          << c.path << ": " << info.error().text();
    }
  }
  // A loop must fail, but not as an escape, since it does not lead out of the folder.
  auto loop = cos_->Stat("loop1");
  ASSERT_FALSE(loop);
  EXPECT_FALSE(loop.error().IsKind(core::ErrorKind::kPermission));
}

// Writing operations refuse the same paths and touch nothing outside.
TEST_F(CosTest, WritesNothingOutsideTheFolder) {
  // Creating also makes parents, so this covers the refusal both there and in the open itself.
  EXPECT_FALSE(cos_->OpenFile("up/outside/new", O_WRONLY | O_CREAT, 0644));
  EXPECT_FALSE(cos_->OpenFile("abs_out/secret", O_WRONLY | O_TRUNC, 0));
  EXPECT_FALSE(cos_->Chmod("../outside", 0777));
  EXPECT_FALSE(cos_->Chmod("abs_out/secret", 0777));
  EXPECT_FALSE(cos_->MkdirAll("rel_out/made", 0755));
  EXPECT_FALSE(cos_->Remove("abs_out/secret"));
  EXPECT_FALSE(cos_->Rename("in/f", "up/outside/moved"));
  EXPECT_FALSE(cos_->Link("in/f", "abs_out/linked"));
  EXPECT_FALSE(cos_->Chtimes("abs_out/secret", {}, {}));
  // Failed results alone would not show that nothing happened first, so the disk is checked as
  // well.
  EXPECT_FALSE(fs::exists(base_.path() + "/outside/new"));
  EXPECT_FALSE(fs::exists(base_.path() + "/outside/made"));
  EXPECT_FALSE(fs::exists(base_.path() + "/outside/moved"));
  EXPECT_TRUE(fs::exists(base_.path() + "/outside/secret"));
  // The file started at 0644; a chmod to 0777 that got through would have set this bit.
  EXPECT_EQ(fs::status(base_.path() + "/outside/secret").permissions() & fs::perms::others_write,
            fs::perms::none);
  // Creating through a link that stays inside writes at its target.
  ASSERT_TRUE(cos_->OpenFile("abs_in/g", O_WRONLY | O_CREAT, 0644));
  EXPECT_TRUE(fs::exists(root_ + "/in/g"));
}

TEST_F(CosTest, SymlinkTextsPointInside) {
  // Neither "docs" nor "docs/a" exists yet: a link may be made before its target, which is created
  // at the end of the test.
  ASSERT_TRUE(cos_->Symlink("/docs/a", "l"));
  EXPECT_EQ(fs::read_symlink(root_ + "/l").string(), root_ + "/docs/a");
  EXPECT_EQ(*cos_->Readlink("l"), "/docs/a");
  ASSERT_TRUE(cos_->Symlink("../x", "l2"));
  EXPECT_EQ(fs::read_symlink(root_ + "/l2").string(), "../x");
  EXPECT_EQ(*cos_->Readlink("l2"), "../x");
  // Cleaning a rooted target drops the leading "..", leaving "/etc/passwd", which is then joined
  // to the root's path.
  ASSERT_TRUE(cos_->Symlink("/../../etc/passwd", "l3"));
  EXPECT_EQ(fs::read_symlink(root_ + "/l3").string(), root_ + "/etc/passwd");
  // The stored absolute text resolves inside the folder.
  ASSERT_TRUE(cos_->MkdirAll("docs", 0755));
  write(root_ + "/docs/a", "doc");
  EXPECT_TRUE(cos_->Stat("l"));
}

TEST_F(CosTest, CreatesParentsAndNodes) {
  auto file = cos_->OpenFile("a/b/c.txt", O_RDWR | O_CREAT | O_TRUNC, 0666);
  ASSERT_TRUE(file) << file.error().text();
  EXPECT_EQ(fs::status(root_ + "/a/b").permissions(), fs::perms(0755));
  // Asks for 0700 on purpose, to show that the requested mode is ignored.
  ASSERT_TRUE(cos_->MkdirAll("m/n", 0700));
  EXPECT_EQ(fs::status(root_ + "/m/n").permissions(), fs::perms(0755));
  EXPECT_FALSE(cos_->MkdirAll("in/f", 0755));  // a file is in the way

  // Each count includes the descriptor that the iterator itself holds, so only the comparison
  // means anything. Equal counts show that Socket closed both its socket and the directory it
  // located.
  auto fds = [] { return std::distance(fs::directory_iterator("/proc/self/fd"), {}); };
  auto before = fds();
  ASSERT_TRUE(cos_->Socket("in/s"));
  EXPECT_EQ(fds(), before);
  EXPECT_TRUE(fs::is_socket(root_ + "/in/s"));
  ASSERT_TRUE(cos_->Mkfifo("in/p", 0640));
  EXPECT_TRUE(fs::is_fifo(root_ + "/in/p"));

  ASSERT_TRUE(cos_->Link("in/f", "in/f2"));
  EXPECT_TRUE(fs::equivalent(root_ + "/in/f", root_ + "/in/f2"));
  // "in/p" is the FIFO made above, so finding a regular file there afterwards proves the
  // replacement.
  ASSERT_TRUE(cos_->Rename("in/f2", "in/p"));  // an existing target is replaced
  EXPECT_TRUE(fs::is_regular_file(root_ + "/in/p"));

  // "in" still holds files, so removing it must fail, and with an error other than not found.
  auto notEmpty = cos_->Remove("in");
  ASSERT_FALSE(notEmpty);
  EXPECT_FALSE(notEmpty.error().IsKind(core::ErrorKind::kNotExist));
  // An empty folder goes through the second attempt in Remove, the one for directories.
  ASSERT_TRUE(cos_->Remove("m/n"));
  ASSERT_TRUE(cos_->Remove("up"));  // the link, not what it points to
  EXPECT_TRUE(fs::exists(base_.path()));

  // "" names the root. "abs_out" must be listed as a link, which shows that entries are examined
  // without following them, even when the target lies outside.
  auto listing = cos_->ReadDir("");
  ASSERT_TRUE(listing);
  bool sawLink = false;
  for (const auto& e : *listing) {
    if (e.name == "abs_out") sawLink = S_ISLNK(e.st.st_mode);
  }
  EXPECT_TRUE(sawLink);
}

}  // namespace
}  // namespace nfs
