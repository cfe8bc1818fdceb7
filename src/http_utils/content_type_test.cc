#include "http_utils/content_type.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "http_utils/os_file.h"
#include "testing/util.h"

namespace http_utils {
namespace {

constexpr std::string_view kPng = "\x89PNG\r\n\x1a\n";

class FileContentTypeTest : public ::testing::Test {
 protected:
  // Writes name and returns its status as the caller of FileContentType finds it.
  FileInfo write(const std::string& name, std::string_view data) {
    std::ofstream(path(name), std::ios::binary) << data;
    struct stat st;
    EXPECT_EQ(::stat(path(name).c_str(), &st), 0);
    return {name, st};
  }
  std::string path(const std::string& name) const { return dir_.path() + "/" + name; }

  // FileContentType of name with info, counting the opens it asks for.
  core::Result<std::string_view> type(const std::string& name, const FileInfo& info) {
    return FileContentType(name, info, [&]() -> core::Result<File*> {
      ++opens_;
      int fd = ::open(path(name).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return std::unexpected(core::Error::FromErrno(errno, "open " + name));
      file_ = std::make_unique<OsFile>(fd, name);
      return file_.get();
    });
  }

  core::testing::TempDir dir_;
  std::unique_ptr<File> file_;
  int opens_ = 0;
};

TEST_F(FileContentTypeTest, ByExtensionWithoutOpening) {
  FileInfo info = write("page.html", std::string(kPng));
  EXPECT_EQ(type("page.html", info).value(), "text/html; charset=utf-8");
  EXPECT_EQ(opens_, 0);
}

TEST_F(FileContentTypeTest, AJudgedTypeIsKeptOnlyForASettledUnchangedFile) {
  FileInfo settled = write("image", std::string(kPng) + "rest");
  settled.st.st_ctim.tv_sec -= 60;  // changed a minute ago
  EXPECT_EQ(type("image", settled).value(), "image/png");
  EXPECT_EQ(type("image", settled).value(), "image/png");
  EXPECT_EQ(opens_, 1);

  // Rewritten: whatever time stamp or size differs, the file is read again.
  FileInfo rewritten = write("image", "plain words");
  rewritten.st.st_ctim = settled.st.st_ctim;
  rewritten.st.st_ctim.tv_nsec = (rewritten.st.st_ctim.tv_nsec + 1) % 1000000000;
  rewritten.st.st_size = settled.st.st_size;
  rewritten.st.st_mtim = settled.st.st_mtim;
  EXPECT_EQ(type("image", rewritten).value(), "text/plain; charset=utf-8");
  EXPECT_EQ(opens_, 2);

  // Changed just now: within the time stamps' granularity, so read every time.
  FileInfo fresh = write("fresh", std::string(kPng));
  EXPECT_EQ(type("fresh", fresh).value(), "image/png");
  EXPECT_EQ(type("fresh", fresh).value(), "image/png");
  EXPECT_EQ(opens_, 4);
}

TEST_F(FileContentTypeTest, AFailedOpenIsReturned) {
  FileInfo info = write("gone", "x");
  info.st.st_ctim.tv_sec -= 60;
  std::filesystem::remove(path("gone"));
  auto failed = type("gone", info);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(core::ErrNotExist));
}

}  // namespace
}  // namespace http_utils
