#include "proxy/hip_addrs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace proxy {
namespace {

using ::testing::ElementsAreArray;

TEST(HipAddrsTest, PeerListsLoseRepeatsAndAreCapped) {
  std::vector<std::string> many;
  for (int i = 0; i < 40; ++i) many.push_back("10.0.0." + std::to_string(i) + ":7000");
  struct Case {
    const char* name;
    AddrList addrs;
    std::string addr;
    std::size_t limit;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"main address last", std::vector<std::string>{"a:1", "b:2"}, "c:3", 16, {"a:1", "b:2", "c:3"}},
      {"repeats and empties dropped", std::vector<std::string>{"a:1", "", "a:1", "c:3", "b:2"}, "c:3", 16,
       {"a:1", "b:2", "c:3"}},
      {"never filled", std::nullopt, "c:3", 16, {"c:3"}},
      {"no main address", std::vector<std::string>{"a:1", "a:1"}, "", 16, {"a:1"}},
      {"capped, the main address kept", many, "c:3", 4, {many[0], many[1], many[2], "c:3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(peerAddrs(c.addrs, c.addr, c.limit), ElementsAreArray(c.want));
  }
  EXPECT_EQ(peerAddrs(many, "", 16).size(), 16u);
}

TEST(HipAddrsTest, HostAndPortJoinWithBracketsForIPv6) {
  EXPECT_EQ(joinHostPort("192.0.2.1", "7000"), "192.0.2.1:7000");
  EXPECT_EQ(joinHostPort("::1", "7000"), "[::1]:7000");
  EXPECT_THAT(interfaceAddrs(), ::testing::Contains("127.0.0.1"));
}

}  // namespace
}  // namespace proxy
