// Status of a folder's members taken together: runs short enough for the caller alone and long
// enough for helpers, members removed since they were listed, and a directory that is not open.
#include "fs/member_status.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/unique_fd.h"
#include "testing/util.h"

namespace fs {
namespace {

TEST(MemberStatus, EachMemberAsTheFolderHasItNow) {
  for (std::size_t count : {0, 5, 200, 1000}) {
    SCOPED_TRACE(count);
    core::testing::TempDir dir;
    std::vector<std::string> names;
    for (std::size_t k = 0; k < count; ++k) {
      names.push_back("m" + std::to_string(k));
      std::ofstream(dir.path() + "/" + names.back()) << std::string(k % 97, 'x');
    }
    // Gone since they were listed: a few spread over the slices.
    for (std::size_t k = 3; k < count; k += 61) ASSERT_EQ(::unlink((dir.path() + "/" + names[k]).c_str()), 0);
    core::UniqueFd fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    MemberStatus status(fd.Get(), count, [&](std::size_t k) { return names[k].c_str(); }, 3);
    for (std::size_t k = 0; k < count; ++k) {
      struct stat now {};
      if (::lstat((dir.path() + "/" + names[k]).c_str(), &now) != 0) {
        EXPECT_EQ(status.Of(k), nullptr) << k;
        EXPECT_EQ(status.ErrorOf(k), ENOENT) << k;
        continue;
      }
      ASSERT_NE(status.Of(k), nullptr) << k;
      EXPECT_EQ(status.ErrorOf(k), 0) << k;
      EXPECT_EQ(status.Of(k)->st_ino, now.st_ino) << k;
      EXPECT_EQ(status.Of(k)->st_size, now.st_size) << k;
    }
  }
}

TEST(MemberStatus, DirectoryNotOpenFailsEveryMember) {
  MemberStatus status(-1, 300, [](std::size_t) { return "x"; }, 3);
  for (std::size_t k : {0, 150, 299}) {
    EXPECT_EQ(status.Of(k), nullptr);
    EXPECT_EQ(status.ErrorOf(k), EBADF);
  }
}

}  // namespace
}  // namespace fs
