/*
 * Checks the platform functions against what the running Linux system itself reports:
 * /proc/self/exe, /etc/machine-id and getrlimit. The tests are independent, but the limit test
 * changes a process-wide setting and puts it back at its end.
 */
#include "core/platform.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>

#include "core/file_util.h"

namespace core {
namespace {

TEST(PlatformTest, HostnameWithoutLocal) {
  const std::pair<const char*, const char*> cases[] = {
      {"studio.local", "studio"},
      {".local", ""},
      {"local", "local"},
      {"studio.localdomain", "studio.localdomain"},
      {"studio", "studio"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(HostnameWithoutLocal(in), want) << in;
  EXPECT_FALSE(Hostname().ends_with(".local"));
}

TEST(PlatformTest, ExecutablePathIsThisTestBinary) {
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe) << exe.error().text();
  ASSERT_TRUE(exe->starts_with('/')) << *exe;
  // Compares the files behind the two paths, not their text, so a different spelling of the same
  // file passes.
  EXPECT_TRUE(std::filesystem::equivalent(*exe, "/proc/self/exe"));
}

TEST(PlatformTest, MachineIdIsTheTrimmedMachineIdFile) {
  auto file = ReadFile("/etc/machine-id");
  auto id = MachineId();
  // A machine with no usable identifier file is a valid place to run: the expected result is then
  // kNotExist.
  if (!file || TrimSpace(*file).empty()) {
    ASSERT_FALSE(id);
    EXPECT_TRUE(id.error().IsKind(ErrorKind::kNotExist));
    return;
  }
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(*id, TrimSpace(*file));
}

TEST(PlatformTest, NamesForLinux) {
  EXPECT_EQ(GoosName(), "linux");
  EXPECT_EQ(DefaultDbDir(), "/etc/tarnwell");
}

TEST(PlatformTest, RaiseOpenFileLimitRaisesWithinTheHardLimitAndNeverLowers) {
  struct rlimit before, after;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  // Start from a low soft limit so the raise is visible.
  struct rlimit low = before;
  low.rlim_cur = std::min<rlim_t>(before.rlim_cur, 256);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  RaiseOpenFileLimit();
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_GE(after.rlim_max, before.rlim_max);
  // The soft limit ends at 65535 or at the hard limit if that is lower: a hard limit of 4096 that
  // cannot be raised gives 4096.
  EXPECT_EQ(after.rlim_cur, std::min<rlim_t>(65535, after.rlim_max));
  setrlimit(RLIMIT_NOFILE, &before);
}

}  // namespace
}  // namespace core
