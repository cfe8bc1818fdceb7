/*
 * Runs a table of services results through MonitoredFoldersUpdate and compares both the returned
 * set and the logged lines for each case.
 */
#include "finder/monitor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace finder {
namespace {

using Folders = std::set<std::string>;
using Entries = std::vector<ServiceEntry>;

TEST(MonitoredFoldersUpdate, FollowsTheServicesAndKeepsTheLastSetWhileTheDaemonIsAway) {
  struct Case {
    const char* name;
    Folders current;
    ServicesResult services;
    std::optional<Folders> want;  // nullopt: left as it is
  };
  // In the second case the entries /b, /a, /a collapse into the set {/a, /b}, which equals
  // current, so neither order nor duplicates count as a change.
  const Case cases[] = {
      {"new folders", {}, Entries{{"/a"}, {"/b"}}, Folders{"/a", "/b"}},
      {"the same folders", {"/a", "/b"}, Entries{{"/b"}, {"/a"}, {"/a"}}, std::nullopt},
      {"a folder dropped", {"/a", "/b"}, Entries{{"/a"}}, Folders{"/a"}},
      {"no services", {"/a"}, Entries{}, Folders{}},
      {"no listing", {"/a"}, std::optional<Entries>(), Folders{}},
      {"no listing, nothing watched", {}, std::optional<Entries>(), std::nullopt},
      {"the daemon away", {"/a"}, std::unexpected(core::ErrNotExist), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    auto update = MonitoredFoldersUpdate(c.services, c.current,
                                         [&](const std::string& line) { lines.push_back(line); });
    EXPECT_EQ(update, c.want);
    // Only an error may write a line here; a missing listing changes the set without logging,
    // since getServices has already logged it.
    if (!c.services) {
      EXPECT_THAT(lines, ::testing::ElementsAre(
                             "-[FinderSync monitor] get services with error file does not exist"));
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
}

}  // namespace
}  // namespace finder
