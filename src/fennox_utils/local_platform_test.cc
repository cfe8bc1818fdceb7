/*
 * Runs the file-backed platform provider against a file in a temporary directory and checks what
 * it publishes, stores and refuses. The first test carries one file through adding, starting,
 * reopening, renaming and stopping, so each step relies on the state left by the previous ones.
 * The others feed it blank and truncated files, and check how names become subdomain labels.
 */
#include "fennox_utils/local_platform.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/file_util.h"
#include "testing/util.h"

namespace fennox_utils {
namespace {

class LocalPlatformTest : public ::testing::Test {
 protected:
  core::testing::TempDir dir;
  // Members initialise in declaration order: dir must exist before path is built, and path before
  // local takes it.
  std::string path = dir.path() + "/" + kLocalServicesFile;
  LocalPlatform local{path};
  Cookie none;
};

TEST_F(LocalPlatformTest, PublishingIsStartingAndSurvivesANewProvider) {
  EXPECT_TRUE(local.PostResourceServices("M", "linux", "", "h")->empty()) << "no file yet";
  auto photos = local.AddService("My Photos", "linux");
  ASSERT_TRUE(photos);
  EXPECT_EQ(photos->Subdomain, "my-photos");
  EXPECT_EQ(photos->Id, 1);
  // This name reduces to the same label, my-photos, so the second service gets the suffix -2 and
  // its subdomain stays a unique key.
  auto again = local.AddService("my photos!", "linux");
  EXPECT_EQ(again->Subdomain, "my-photos-2");
  EXPECT_EQ(again->Id, 2);
  EXPECT_TRUE(local.PostResourceServices("M", "linux", "", "h")->empty()) << "added stopped";

  auto started = local.StartService("M", 2, none);
  ASSERT_TRUE(started);
  EXPECT_EQ(started->Started, 1);
  // A second provider on the same path shares no object with the first, so the started state it
  // lists must have come from the file.
  LocalPlatform reopened(path);
  auto listed = reopened.PostResourceServices("M", "linux", "", "h");
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->at(0).Subdomain, "my-photos-2");

  EXPECT_TRUE(reopened.UpdateService("M", 2, "Renamed", none));
  EXPECT_EQ(reopened.GetServiceDetail("M", 2)->Name, "Renamed");
  EXPECT_TRUE(reopened.StopService("M", 2, none));
  EXPECT_TRUE(reopened.PostResourceServices("M", "linux", "", "h")->empty());
  EXPECT_EQ(reopened.AllServices()->size(), 2u);

  auto unknown = reopened.StartService("M", 99, none);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "Not Found");
}

TEST_F(LocalPlatformTest, EmptyAndGarbageFiles) {
  // The temporary stream closes at the end of the statement, so the bytes are on disk before the
  // next call reads them.
  std::ofstream(path) << "  \n";
  EXPECT_TRUE(local.PostResourceServices("M", "linux", "", "h")->empty());

  std::ofstream(path) << R"([{"id":1,"subdomain":"a","started":1},)";  // cut short
  auto cut = local.PostResourceServices("M", "linux", "", "h");
  ASSERT_FALSE(cut);
  // rfind with position 0 can match only at the start, which makes this a prefix check that leaves
  // the parser's own wording open.
  EXPECT_EQ(cut.error().text().rfind("parse " + path + ": ", 0), 0u) << cut.error().text();
  EXPECT_FALSE(local.AddService("x", "linux"));
  EXPECT_EQ(*core::ReadFile(path), R"([{"id":1,"subdomain":"a","started":1},)")
      << "a file that does not parse is never overwritten";
}

TEST(SubdomainFromName, Labels) {
  EXPECT_EQ(SubdomainFromName("Tax 2024 / Q1"), "tax-2024-q1");
  EXPECT_EQ(SubdomainFromName(".."), "folder");
  EXPECT_EQ(SubdomainFromName("---"), "folder");
  EXPECT_EQ(SubdomainFromName(std::string(100, 'a')).size(), 63u);
  // The bytes are UTF-8 for accented letters; only the validity of the label is required, not its
  // spelling.
  EXPECT_TRUE(IsDnsLabel(SubdomainFromName("\xc3\xa9t\xc3\xa9 photos")));
}

}  // namespace
}  // namespace fennox_utils
