/*
 * Checks the path and text helpers against tables of inputs and expected results, and the file
 * helpers against a real temporary directory. The table tests need no set-up and name the failing
 * input in their output. The file tests share a fixture that supplies the directory and counts its
 * entries, which is how leftover temporary files are noticed. Failures are provoked with real
 * obstacles, such as a regular file or a non-empty directory in the way, and judged by error kind
 * or shared identity.
 */
#include "core/file_util.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "testing/util.h"

namespace core {
namespace {

// The longer rows mix both uses of "..": in "abc/def/../../../ghi/jkl/../../../mno" the first two
// remove def and abc, the third has nothing left and stays, and the same happens again after
// ghi/jkl, giving "../../mno". The "..a/.b" row shows that dots at the start of a name are
// ordinary characters.
TEST(CleanPathTest, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      {"/", "/"},
      {"abc/", "abc"},
      {"/abc/def/", "/abc/def"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"///abc", "/abc"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"/../abc", "/abc"},
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
      {"..a/.b", "..a/.b"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(CleanPath(in), want) << "CleanPath(\"" << in << "\")";
  }
}

// The parts are joined before cleaning, so ".." in the second part can remove elements of the
// first: "/srv/x" and "../y" become "/srv/x/../y", then "/srv/y".
TEST(JoinPathTest, Table) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"", "", ""},
      {"a", "", "a"},
      {"", "b", "b"},
      {"/etc/tarnwell", "service.db", "/etc/tarnwell/service.db"},
      {"/etc/tarnwell/", "service.db", "/etc/tarnwell/service.db"},
      {"/", "a", "/a"},
      {"a/", "/b/", "a/b"},
      {"/srv/x", "../y", "/srv/y"},
      {"/srv", "../../..", "/"},
  };
  for (const auto& [a, b, want] : cases) {
    EXPECT_EQ(JoinPath(a, b), want) << "JoinPath(\"" << a << "\", \"" << b << "\")";
  }
}

// Runs the three functions on the same path because they treat it differently. For "a/../b" the
// components keep "..", while the parent "a/.." is cleaned to ".".
TEST(PathPartsTest, Table) {
  struct Case {
    const char* path;
    std::vector<std::string> components;
    const char* base;
    const char* parent;
  };
  const Case cases[] = {
      {"", {}, "", "."},
      {"/", {}, "/", "/"},
      {"x", {"x"}, "x", "."},
      {"/x", {"x"}, "x", "/"},
      {"/a/b/c", {"a", "b", "c"}, "c", "/a/b"},
      {"/a/b/c/", {"a", "b", "c"}, "c", "/a/b"},
      {"a//./b/", {"a", "b"}, "b", "a"},
      {"a/../b", {"a", "..", "b"}, "b", "."},
      {"//x", {"x"}, "x", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(PathComponents(c.path), c.components);
    EXPECT_EQ(BaseName(c.path), c.base);
    EXPECT_EQ(ParentOf(c.path), c.parent);
  }
}

// The row of blanks alone covers the case where no first character is found, and the "abc def" row
// shows that inner spaces stay.
TEST(TrimSpaceTest, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {" 8123\n", "8123"},
      {"\tabc def\r\n", "abc def"},
      {"x", "x"},
      {"\xc2\xa0x", "\xc2\xa0x"},  // only ASCII blanks are trimmed
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(TrimSpace(in), want) << in;
}

class FileUtilTest : public ::testing::Test {
 protected:
  // Declared before dir_, which is initialised from it; members are initialised in declaration
  // order.
  testing::TempDir tmp_;

  // Counts direct children only, names starting with a dot included, so a leftover ".port.tmp-..."
  // file would show.
  size_t entries() const {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir_),
                                             std::filesystem::directory_iterator()));
  }

  const std::string& dir_ = tmp_.path();
};

TEST_F(FileUtilTest, MkdirAllCreatesParentsAndAcceptsExisting) {
  // The trailing slash must not be taken for one more, empty directory level.
  const std::string deep = dir_ + "/a/b/c/";
  ASSERT_TRUE(MkdirAll(deep, 0700));
  EXPECT_TRUE(std::filesystem::is_directory(dir_ + "/a/b/c"));
  EXPECT_TRUE(MkdirAll(dir_ + "/a/b", 0700));  // existing

  ASSERT_TRUE(WriteFileAtomic(dir_ + "/file", "x", 0600));
  // The first path is the obstacle itself; the second has it two levels up, so the recursion has
  // to climb to "/file" before it reports kExist.
  for (const std::string& blocked : {dir_ + "/file", dir_ + "/file/sub/dir"}) {
    auto r = MkdirAll(blocked, 0700);
    ASSERT_FALSE(r) << blocked;
    EXPECT_TRUE(r.error().IsKind(ErrorKind::kExist)) << r.error().text();
  }
}

TEST_F(FileUtilTest, WriteFileAtomicReplacesWholeFileAndLeavesNothingBehind) {
  const std::string path = dir_ + "/port";
  ASSERT_TRUE(WriteFileAtomic(path, "a much longer first content", 0600));
  // Shorter than the first content, so any old bytes left behind would show in the comparison.
  ASSERT_TRUE(WriteFileAtomic(path, "8123", 0600));
  auto content = ReadFile(path);
  ASSERT_TRUE(content);
  EXPECT_EQ(*content, "8123");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(entries(), 1u);  // no temporary file left

  const std::string big(1 << 20, 'z');
  ASSERT_TRUE(WriteFileAtomic(path, big, 0600));
  EXPECT_EQ(ReadFile(path).value_or(""), big);

  // A target that cannot be replaced (a non-empty directory) fails and keeps no temporary file.
  ASSERT_TRUE(MkdirAll(dir_ + "/d/x", 0700));
  // Writing, syncing and closing succeed here and only the rename fails, so this exercises the
  // removal of the temporary file. The two entries counted are "port" and "d".
  auto r = WriteFileAtomic(dir_ + "/d", "x", 0600);
  ASSERT_FALSE(r);
  EXPECT_EQ(entries(), 2u);

  // The temporary file belongs in the missing directory too, so the very first open fails with
  // ENOENT.
  auto missingDir = WriteFileAtomic(dir_ + "/nope/port", "x", 0600);
  ASSERT_FALSE(missingDir);
  EXPECT_TRUE(missingDir.error().Is(ErrNotExist)) << missingDir.error().text();
}

// In the last row 0640 and 0604 share only 0600: the group bit is cleared and the read bit for
// others, allowed by the limit, is not added.
TEST_F(FileUtilTest, LimitModeOnlyClearsBits) {
  const std::string path = dir_ + "/f";
  ASSERT_TRUE(WriteFileAtomic(path, "x", 0600));
  struct Case {
    unsigned mode, max, want;
  } cases[] = {
      {0666, 0600, 0600},
      {0777, 0755, 0755},
      {0700, 0755, 0700},  // narrower already: kept
      {04755, 0755, 0755},
      {0640, 0604, 0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // chmod ignores the process file-creation mask, so each case starts from exactly the mode it
    // lists.
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    ASSERT_TRUE(LimitMode(path, c.max));
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.want);
  }
  // A missing file (ENOENT) counts as success, but a path below a regular file fails with ENOTDIR
  // and is reported.
  EXPECT_TRUE(LimitMode(dir_ + "/missing", 0600));
  EXPECT_FALSE(LimitMode(path + "/below", 0600));
}

TEST_F(FileUtilTest, MissingFilesAreErrNotExist) {
  const std::string missing = dir_ + "/service.db";
  EXPECT_FALSE(Exists(missing));
  auto st = StatFile(missing);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrNotExist));
  EXPECT_EQ(st.error().text(), "stat " + missing + ": No such file or directory");
  auto read = ReadFile(missing);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().Is(ErrNotExist));

  ASSERT_TRUE(WriteFileAtomic(missing, "", 0600));
  EXPECT_TRUE(Exists(missing));
  EXPECT_TRUE(StatFile(missing));
  // The fallback "x" tells a failed read apart from a file that is really empty.
  EXPECT_EQ(ReadFile(missing).value_or("x"), "");

  auto notDir = StatFile(missing + "/x");  // a file in the way is not "does not exist"
  ASSERT_FALSE(notDir);
  // ENOTDIR has the kind kNotExist but not the identity of ErrNotExist, so Is must fail although
  // the kinds match.
  EXPECT_FALSE(notDir.error().Is(ErrNotExist));
}

}  // namespace
}  // namespace core
