/*
 * Exercises Root, which opens, lists, renames, replaces and removes files below one folder,
 * against a real temporary directory. The RootTest cases run twice, once for each value handed to
 * WalkOnlyForTesting, so both ways of resolving a name must give the same results. The fixtures
 * lay out files and links with ordinary library calls, act through Root, then check the disk again
 * from outside it. ReplacementTest covers files that appear only on Commit, and the clearing of
 * temporaries left behind. One case races a second thread that keeps swapping a folder with a
 * link.
 */
#include "fs/root.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/file_util.h"
#include "fs/beneath.h"
#include "testing/util.h"

namespace fs {
namespace {

namespace stdfs = std::filesystem;
using core::testing::TempDir;

// The served folder "served" with links that stay inside and links that lead out, beside an
// outside folder holding "secret".
class RootTest : public ::testing::TestWithParam<bool> {
 protected:
  // The switch is set before Root::Open, so the root is opened and used under the same setting.
  RootTest() {
    platform::WalkOnlyForTesting(GetParam());
    served_ = tmp_.path() + "/served";
    stdfs::create_directories(served_ + "/dir/sub");
    stdfs::create_directories(tmp_.path() + "/outside");
    write(served_ + "/dir/sub/f.txt", "inside");
    write(tmp_.path() + "/outside/secret", "secret");
    // A relative target counts from the folder holding the link, so rel means dir/sub.
    stdfs::create_directory_symlink("dir/sub", served_ + "/rel");
    // An absolute target that names a place inside the served folder has to work as well:
    // abs/sub/f.txt reads dir/sub/f.txt.
    stdfs::create_directory_symlink(served_ + "/dir", served_ + "/abs");
    stdfs::create_symlink("../sub/f.txt", served_ + "/dir/sub/up");
    stdfs::create_directory_symlink("../outside", served_ + "/out");
    stdfs::create_directory_symlink(tmp_.path() + "/outside", served_ + "/absout");
    // From dir/sub the three steps up pass dir and served and end in the temporary folder, so this
    // relative link reaches outside/secret.
    stdfs::create_symlink("../../../outside/secret", served_ + "/dir/sub/deep");
    stdfs::create_symlink("nowhere", served_ + "/dangling");
    stdfs::create_symlink("loop", served_ + "/loop");
    root_ = Root::Open(served_).value();
  }
  // Put back for the tests that never set the switch themselves, such as ReplacementTest.
  ~RootTest() override { platform::WalkOnlyForTesting(false); }

  // Writes by full path rather than through root_, so the setup does not depend on the code being
  // tested. The stream is a temporary, closed before write returns.
  static void write(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
  }
  // Gives the content, or the error's text in angle brackets so that a failed comparison shows the
  // reason. A single read of at most 64 bytes is enough for the short contents used here.
  std::string read(std::string_view name) {
    auto fd = root_->OpenFile(name, O_RDONLY);
    if (!fd) return "<" + fd.error().text() + ">";
    char buf[64];
    ssize_t n = ::read(fd->Get(), buf, sizeof buf);
    return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  }

  TempDir tmp_;
  std::string served_;
  // Optional because the root can be opened only in the constructor's body, once the folder
  // exists.
  std::optional<Root> root_;
};

TEST_P(RootTest, LinksAreFollowedOnlyWhileTheyStayInside) {
  // Extra ".." steps stop at the root, so "../../dir/sub/f.txt" is dir/sub/f.txt.
  // "rel/../rel/f.txt" works only if ".." is taken out of the text first: followed through the
  // link, rel/.. would be dir, which has no rel.
  const std::pair<const char*, const char*> inside[] = {
      {"dir/sub/f.txt", "inside"},  {"/rel/f.txt", "inside"},    {"abs/sub/f.txt", "inside"},
      {"dir/sub/up", "inside"},     {"../../dir/sub/f.txt", "inside"}, {"rel/../rel/f.txt", "inside"},
  };
  for (const auto& [name, want] : inside) {
    SCOPED_TRACE(name);
    EXPECT_EQ(read(name), want);
    auto st = root_->Stat(name);
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_TRUE(S_ISREG(st->st_mode));
  }
  for (const char* name : {"out/secret", "absout/secret", "dir/sub/deep", "out", "rel/../../../outside/secret"}) {
    SCOPED_TRACE(name);
    auto fd = root_->OpenFile(name, O_RDONLY);
    auto st = root_->Stat(name);
    bool lexicallyInside = std::string_view(name).starts_with("rel/..");
    if (lexicallyInside) {  // cleaned before use: "rel/../../../x" is "/x" at the root
      // The cleaned name is /outside/secret, and the served folder has no "outside", so the answer
      // is not found rather than a refusal.
      EXPECT_TRUE(!fd && fd.error().Is(core::ErrNotExist));
      continue;
    }
    ASSERT_FALSE(fd);
    EXPECT_TRUE(fd.error().IsKind(core::ErrorKind::kPermission)) << fd.error().text();
    // The message must not give away where on disk the served folder lies.
    EXPECT_EQ(fd.error().text().find(tmp_.path()), std::string::npos) << fd.error().text();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().IsKind(core::ErrorKind::kPermission)) << st.error().text();
  }
  // The target would lie inside but is missing, so this is not found and not a permission error.
  EXPECT_TRUE(root_->Stat("dangling").error().Is(core::ErrNotExist));
  EXPECT_FALSE(root_->Stat("loop"));
  // Lstat looks at the link itself, so it succeeds even where Stat is refused.
  auto link = root_->Lstat("out");
  ASSERT_TRUE(link);
  EXPECT_TRUE(S_ISLNK(link->st_mode));

  // Nothing is created, renamed or removed through a link that leads out.
  EXPECT_FALSE(root_->OpenFile("out/new", O_WRONLY | O_CREAT, 0644));
  EXPECT_FALSE(root_->Mkdir("absout/made", 0755));
  EXPECT_FALSE(root_->Rename("dir/sub/f.txt", "out/moved"));
  EXPECT_FALSE(root_->RemoveAll("out/secret"));
  EXPECT_FALSE(root_->Replace("out/secret", 0644));
  // The one entry left is "secret": neither "new", "made" nor "moved" was created.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(tmp_.path() + "/outside"), {}), 1);
  EXPECT_EQ(core::ReadFile(tmp_.path() + "/outside/secret").value(), "secret");
  // A link leading out is itself removed, never what it leads to.
  EXPECT_TRUE(root_->RemoveAll("out"));
  EXPECT_TRUE(stdfs::exists(tmp_.path() + "/outside/secret"));
}

TEST_P(RootTest, FolderOperations) {
  ASSERT_TRUE(root_->MkdirAll("/a/b/c", 0755));
  // MkdirAll accepts folders that already exist, while Mkdir on the same kind of name reports
  // ErrExist.
  EXPECT_TRUE(root_->MkdirAll("a/b", 0755));
  EXPECT_TRUE(root_->Mkdir("a", 0755).error().Is(core::ErrExist));
  write(served_ + "/a/file", "x");
  // A regular file in the middle of the path cannot become a folder.
  EXPECT_TRUE(root_->MkdirAll("a/file/d", 0755).error().Is(core::ErrExist));
  // The target's parent is the link rel, so the file lands in dir/sub.
  ASSERT_TRUE(root_->Rename("a/file", "rel/moved"));
  EXPECT_EQ(read("dir/sub/moved"), "x");
  write(served_ + "/a/other", "y");
  // With false as the last argument an existing target is kept; both files must come through with
  // their content unchanged.
  EXPECT_TRUE(root_->Rename("a/other", "rel/moved", false).error().Is(core::ErrExist));
  EXPECT_EQ(read("dir/sub/moved"), "x");
  EXPECT_EQ(read("a/other"), "y");
  ASSERT_TRUE(root_->RemoveAll("a/other"));
  // The root itself can be neither renamed nor, as with the empty name below, removed.
  EXPECT_TRUE(root_->Rename("/", "x").error().IsKind(core::ErrorKind::kInvalid));
  auto entries = root_->ReadDir("a");
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].name, "b");
  EXPECT_TRUE(S_ISDIR((*entries)[0].st.st_mode));
  EXPECT_TRUE(root_->RemoveAll("a"));
  EXPECT_FALSE(stdfs::exists(served_ + "/a"));
  EXPECT_TRUE(root_->RemoveAll("a"));  // missing is fine
  EXPECT_TRUE(root_->RemoveAll("").error().IsKind(core::ErrorKind::kInvalid));
  // The length is given because the literal alone would end at its NUL byte.
  EXPECT_TRUE(root_->OpenFile(std::string("a\0b", 3), O_RDONLY).error().Is(core::ErrNotExist));
}

// The kinds of a folder's members, links not followed, with nothing else of their status.
TEST_P(RootTest, ReadDirKinds) {
  ASSERT_TRUE(root_->MkdirAll("k/dir", 0755));
  write(served_ + "/k/file", "x");
  ASSERT_EQ(::mkfifo((served_ + "/k/fifo").c_str(), 0644), 0);
  stdfs::create_symlink("dir", served_ + "/k/link");
  auto entries = root_->ReadDirKinds("k");
  ASSERT_TRUE(entries);
  // A sorted map makes the comparison independent of the order of the listing.
  std::map<std::string, mode_t> kinds;
  for (const Entry& e : *entries) {
    // The whole mode is stored, so a stray permission bit would break the comparison with the bare
    // type bits below.
    kinds[e.name] = e.st.st_mode;
    // "file" holds one byte, so a zero size shows that its full status was not filled in.
    EXPECT_EQ(e.st.st_size, 0);
  }
  EXPECT_EQ(kinds, (std::map<std::string, mode_t>{
                       {"dir", S_IFDIR}, {"fifo", S_IFIFO}, {"file", S_IFREG}, {"link", S_IFLNK}}));
}

// A named pipe, a socket and a device answer at once with ErrNotRegular; none is ever opened in
// a way that waits for another process.
TEST_P(RootTest, OnlyRegularFilesHoldContent) {
  ASSERT_EQ(::mkfifo((served_ + "/fifo").c_str(), 0644), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sockPath = served_ + "/sock";
  // Strictly less, because strcpy also writes the terminating NUL.
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, sockPath.c_str());
  // bind creates the socket's name in the folder, and the name stays after the descriptor is
  // closed.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(sock);
  stdfs::create_symlink("/dev/null", served_ + "/null");  // leads out: refused before its type
  for (const char* name : {"fifo", "sock"}) {
    // A plain open of a pipe waits for the other end, for a writer with O_RDONLY and for a reader
    // with O_WRONLY, so a blocking open would hang the test here.
    for (int flags : {O_RDONLY, O_WRONLY, O_RDWR, O_WRONLY | O_TRUNC}) {
      SCOPED_TRACE(std::string(name) + " " + std::to_string(flags));
      auto fd = root_->OpenFile(name, flags);
      ASSERT_FALSE(fd);
      EXPECT_TRUE(fd.error().Is(ErrNotRegular) || fd.error().IsKind(core::ErrorKind::kInternal)) << fd.error().text();
    }
    auto st = root_->Stat(name);
    ASSERT_TRUE(st);
  }
  EXPECT_TRUE(root_->OpenFile("fifo", O_RDONLY).error().Is(ErrNotRegular));
  EXPECT_FALSE(root_->OpenFile("null", O_RDONLY));
  // A folder is not refused when opened for reading.
  EXPECT_TRUE(root_->OpenFile("dir", O_RDONLY));
}

// The quick form of a name already clean gives exactly what cleaning gives.
TEST(CleanNameTest, MatchesCleanPath) {
  // Names such as "...", "a/.b" and ".hidden/x" contain dots that are not path steps and must
  // survive, unlike those in "/./a" or "a/../b".
  for (std::string name : {"", "/", "a", "/a/b", "a/b/", "//a", "/./a", "a/../b", "/..", "..", "a/.b", "...", "a//b",
                           "/a/b/.", "/a/b/..", ".hidden/x"}) {
    EXPECT_EQ(CleanName(name), core::CleanPath("/" + name)) << name;
  }
  EXPECT_FALSE(CleanName(std::string("a\0b", 3)));
}

// The parameter is what the fixture passes to WalkOnlyForTesting: false here, true for Walk.
INSTANTIATE_TEST_SUITE_P(Kernel, RootTest, ::testing::Values(false));
INSTANTIATE_TEST_SUITE_P(Walk, RootTest, ::testing::Values(true));

// Works in an otherwise empty folder, so names() can be compared with the complete list of
// expected files.
class ReplacementTest : public ::testing::Test {
 protected:
  ReplacementTest() : root_(Root::Open(tmp_.path()).value()) {}
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(tmp_.path())) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  // A failed ASSERT returns from put only; the calling test goes on.
  static void put(int fd, std::string_view data) { ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size())); }

  // Declared before root_, since members are initialized in this order and Root::Open needs the
  // folder to exist.
  TempDir tmp_;
  Root root_;
};

TEST_F(ReplacementTest, ReplacesOnlyOnCommitAndKeepsTheMode) {
  std::ofstream(tmp_.path() + "/t.txt") << "old";
  ::chmod((tmp_.path() + "/t.txt").c_str(), 0640);
  {
    // r goes out of scope without Commit, so what was written is discarded and the old file stays.
    auto r = root_.Replace("t.txt", 0666);
    ASSERT_TRUE(r) << r.error().text();
    put(r->Fd(), "dropped");
  }
  EXPECT_EQ(core::ReadFile(tmp_.path() + "/t.txt").value(), "old");
  EXPECT_EQ(names(), std::vector<std::string>{"t.txt"});

  auto r = root_.Replace("/t.txt", 0666);
  ASSERT_TRUE(r);
  put(r->Fd(), "new");
  EXPECT_EQ(core::ReadFile(tmp_.path() + "/t.txt").value(), "old");
  ASSERT_TRUE(r->Commit());
  EXPECT_EQ(core::ReadFile(tmp_.path() + "/t.txt").value(), "new");
  struct stat st;
  ASSERT_EQ(::stat((tmp_.path() + "/t.txt").c_str(), &st), 0);
  // The mode of the file being replaced wins over the 0666 passed to Replace.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(names(), std::vector<std::string>{"t.txt"});
  // A replacement can be committed only once.
  EXPECT_FALSE(r->Commit());

  ::mkdir((tmp_.path() + "/d").c_str(), 0755);
  EXPECT_FALSE(root_.Replace("d", 0666));
}

// Where the file system has unnamed files, a write in progress shows no name at all; the named
// temporary elsewhere matches the pattern RemoveTemporaries clears.
TEST_F(ReplacementTest, TemporariesLeaveNoTrace) {
  auto r = root_.Replace("n.bin", 0644);
  ASSERT_TRUE(r);
  put(r->Fd(), "partial");
  auto during = names();
  if (!during.empty()) {  // a file system without O_TMPFILE
    ASSERT_EQ(during.size(), 1u);
    EXPECT_TRUE(IsTemporaryName(during[0])) << during[0];
  }
  ASSERT_TRUE(r->Commit());
  EXPECT_EQ(names(), std::vector<std::string>{"n.bin"});

  // The pattern is a dot, a name, a dot, sixteen lowercase hex digits and ".part". The refused
  // names lack the leading dot, use capitals, have fifteen digits, have no name before the digits,
  // or have no digits at all.
  const std::pair<const char*, bool> cases[] = {
      {".n.bin.0123456789abcdef.part", true}, {".x.00000000000000ff.part", true},
      {"n.bin.0123456789abcdef.part", false}, {".n.bin.0123456789ABCDEF.part", false},
      {".n.bin.0123456789abcde.part", false}, {".0123456789abcdef.part", false},
      {".n.bin.part", false},                 {"draft.part", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(IsTemporaryName(name), want) << name;

  stdfs::create_directories(tmp_.path() + "/deep/er");
  // This folder lies beside the temporary one, outside the root, so the test removes it itself at
  // the end.
  stdfs::create_directories(tmp_.path() + "/../elsewhere");
  for (const char* name : {"/.a.txt.0123456789abcdef.part", "/deep/er/.b.0123456789abcdef.part", "/keep.part",
                           "/../elsewhere/.c.0123456789abcdef.part"}) {
    std::ofstream(tmp_.path() + name) << "x";
  }
  stdfs::create_directory_symlink(tmp_.path() + "/../elsewhere", tmp_.path() + "/link");
  auto now = std::chrono::system_clock::now();
  // The second argument is a cutoff: files changed after it are spared, as they may still be in
  // use.
  EXPECT_EQ(RemoveTemporaries(root_, now - std::chrono::hours(1)), 0u);  // too recent
  // A cutoff in the future makes every file old enough. The two removed are .a.txt's and .b's
  // temporaries; keep.part does not match the pattern, and the one in elsewhere is reachable only
  // through a link.
  EXPECT_EQ(RemoveTemporaries(root_, now + std::chrono::seconds(2)), 2u);
  EXPECT_FALSE(stdfs::exists(tmp_.path() + "/deep/er/.b.0123456789abcdef.part"));
  EXPECT_TRUE(stdfs::exists(tmp_.path() + "/keep.part"));
  EXPECT_TRUE(stdfs::exists(tmp_.path() + "/../elsewhere/.c.0123456789abcdef.part"));
  stdfs::remove_all(tmp_.path() + "/../elsewhere");
}

// How long a race test runs: TARNWELL_RACE_SECONDS when set (bench/race_soak.sh), else the
// suite's short default.
std::chrono::milliseconds raceTime(std::chrono::milliseconds fallback) {
  const char* s = std::getenv("TARNWELL_RACE_SECONDS");
  // atoi gives 0 for text that is not a number, so such a value, like zero or a negative one,
  // means the fallback.
  return s != nullptr && std::atoi(s) > 0 ? std::chrono::seconds(std::atoi(s)) : fallback;
}

// A folder inside swapped in a loop with a link to an outside folder: no open, stat or listing
// through it ever reaches the outside.
TEST_P(RootTest, SwappedFolderNeverLeadsOut) {
  std::string outside = tmp_.path() + "/outside";
  stdfs::create_directories(served_ + "/swap");
  write(served_ + "/swap/mine", "mine");
  stdfs::create_directory_symlink(outside, served_ + "/other");
  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    while (!stop) {
      // RENAME_EXCHANGE trades the two names in one step, so "swap" is at each moment either the
      // real folder or the link. Each success adds 1.
      swaps += ::renameat2(AT_FDCWD, (served_ + "/swap").c_str(), AT_FDCWD, (served_ + "/other").c_str(),
                           RENAME_EXCHANGE) == 0;
    }
  });
  int leaks = 0;
  auto end = std::chrono::steady_clock::now() + raceTime(std::chrono::milliseconds(500));
  while (std::chrono::steady_clock::now() < end) {
    // The real folder holds only "mine", so a "secret" seen under swap can come only from outside.
    // Failed calls are expected while the link is in place and are not counted.
    if (read("swap/secret") == "secret") ++leaks;
    if (auto entries = root_->ReadDir("swap"); entries) {
      for (const Entry& e : *entries) leaks += e.name == "secret";
    }
    if (root_->Stat("swap/secret")) ++leaks;
  }
  // Must come before join, or the swapper's loop would never end.
  stop = true;
  swapper.join();
  // Without a single swap the absence of leaks would prove nothing.
  EXPECT_GT(swaps, 0);
  EXPECT_EQ(leaks, 0);
}

}  // namespace
}  // namespace fs
