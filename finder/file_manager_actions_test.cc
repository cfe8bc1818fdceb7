#include "finder/file_manager_actions.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/file_util.h"
#include "testing/util.h"

namespace finder {
namespace {

using ::testing::HasSubstr;

// The command's path is quoted for each format, whatever it holds.
TEST(FileManagerActions, QuoteTheCommandsPath) {
  struct Case {
    std::string exe;
    std::string scriptLine;
    std::string execLine;
  } cases[] = {
      {"/usr/bin/tarnwell-finder", "exec '/usr/bin/tarnwell-finder' open",
       R"(Exec="/usr/bin/tarnwell-finder" open -- %F)"},
      {"/opt/My Apps/it's/tf", R"(exec '/opt/My Apps/it'\''s/tf' open)",
       R"(Exec="/opt/My Apps/it's/tf" open -- %F)"},
      {R"(/o/$x/"q"/`c`/b\s/50%)", R"(exec '/o/$x/"q"/`c`/b\s/50%' open)",
       R"(Exec="/o/\\$x/\\"q\\"/\\`c\\`/b\\\\s/50%%" open -- %F)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exe);
    EXPECT_THAT(NautilusScript(c.exe), HasSubstr(c.scriptLine + " --folder \"$PWD\" -- \"$@\"\n"));
    EXPECT_THAT(DolphinServiceMenu(c.exe), HasSubstr("\n" + c.execLine + "\n"));
  }
  // The shell reads the script's word back as the path.
  core::testing::TempDir tmp;
  std::string exe = R"(/o/$x/"q"/it's/b\s)";
  ASSERT_TRUE(core::WriteFile(tmp.path() + "/s", NautilusScript(exe), 0755));
  EXPECT_EQ(core::testing::Shell("sed -n 's/^exec \\(.*\\) open .*/printf %s \\1/p' " + tmp.path() +
                                 "/s | sh"),
            exe);
}

TEST(FileManagerActions, InstallsBothEntries) {
  core::testing::TempDir tmp;
  auto written = InstallFileManagerActions(tmp.path() + "/share", "/usr/bin/tarnwell-finder");
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_THAT(*written, ::testing::ElementsAre(
                            tmp.path() + "/share/nautilus/scripts/打开棠盒控制台",
                            tmp.path() + "/share/kio/servicemenus/tarnwell-finder.desktop"));
  for (const std::string& path : *written) {
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_TRUE(st.st_mode & S_IXUSR) << path << " is executable";
  }
  EXPECT_EQ(*core::ReadFile((*written)[0]), NautilusScript("/usr/bin/tarnwell-finder"));
  ASSERT_TRUE(InstallFileManagerActions(tmp.path() + "/share", "/usr/local/bin/tarnwell-finder"));
  EXPECT_EQ(*core::ReadFile((*written)[1]), DolphinServiceMenu("/usr/local/bin/tarnwell-finder"))
      << "installing again replaces the entries";

  auto bad = InstallFileManagerActions(tmp.path() + "/other", "/usr/bin/tarnwell\nfinder");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().IsKind(core::ErrorKind::kInvalid));
  EXPECT_FALSE(core::Exists(tmp.path() + "/other"));
}

}  // namespace
}  // namespace finder
