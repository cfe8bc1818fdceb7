// Examining a listing's entries at answer time, on a real folder: runs long enough for the
// blocking pool to help, entries gone since the listing was read, and entries outside the run.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <fstream>

#include "nfs/entry_status.h"
#include "testing/util.h"

namespace nfs {
namespace {

TEST(EntryStatus, AnswersEachEntryAsTheFolderHasItNow) {
  core::testing::TempDir dir;
  auto listing = std::make_shared<std::vector<FileInfo>>();
  for (int i = 0; i < 500; ++i) {
    std::string name = "f" + std::to_string(1000 + i);
    std::ofstream(dir.path() + "/" + name) << std::string(static_cast<std::size_t>(i), 'x');
    listing->push_back(FileInfo{name, {}});
  }
  // Gone since the listing was read: one in a slice of its own and a run of them.
  for (int i : {7, 300, 301, 302, 499}) {
    ASSERT_EQ(::unlink((dir.path() + "/" + (*listing)[i].name).c_str()), 0);
  }

  struct Case {
    std::size_t begin, end;  // the run examined together
  };
  for (Case c : {Case{0, 500}, Case{0, 20}, Case{290, 480}, Case{10, 10}}) {
    SCOPED_TRACE(std::to_string(c.begin) + "-" + std::to_string(c.end));
    File opened(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(opened);
    EntryStatus status(std::move(opened), listing, c.begin, c.end);
    // Every entry, inside the run and outside it.
    for (std::size_t i = 0; i < listing->size(); ++i) {
      struct stat now {};
      bool present = ::lstat((dir.path() + "/" + (*listing)[i].name).c_str(), &now) == 0;
      const struct stat* got = status.Of(i);
      ASSERT_EQ(got != nullptr, present) << i;
      if (present) {
        EXPECT_EQ(got->st_ino, now.st_ino) << i;
        EXPECT_EQ(got->st_size, now.st_size) << i;
      }
    }
  }
}

TEST(EntryStatus, FolderThatCannotBeOpenedAnswersNoEntry) {
  auto listing = std::make_shared<std::vector<FileInfo>>(200, FileInfo{"x", {}});
  EntryStatus status(File(), listing, 0, 200);
  EXPECT_EQ(status.Of(0), nullptr);
  EXPECT_EQ(status.Of(199), nullptr);
}

}  // namespace
}  // namespace nfs
