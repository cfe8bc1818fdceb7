#include "nfs/handler.h"

#include <gtest/gtest.h>

namespace nfs {
namespace {

std::unique_ptr<CachingHandler> caching(int handles, int verifiers) {
  return NewCachingHandlerWithVerifierLimit(std::make_unique<NullAuthHandler>(nullptr), handles,
                                            verifiers);
}

TEST(CachingHandler, HandlesAreRandomVersion4UuidsOnePerPath) {
  auto h = caching(1024, 1024);
  std::string a = h->ToHandle(nullptr, {"x"});
  std::string b = h->ToHandle(nullptr, {"y"});
  ASSERT_EQ(a.size(), 16u);
  EXPECT_NE(a, b);
  EXPECT_EQ(h->ToHandle(nullptr, {"x"}), a);  // the path keeps its handle
  EXPECT_EQ(static_cast<unsigned char>(a[6]) >> 4, 4);
  EXPECT_EQ(static_cast<unsigned char>(a[8]) & 0xc0, 0x80);
  EXPECT_EQ(h->FromHandle(a)->path, Path{"x"});
  EXPECT_EQ(h->FromHandle(b)->path, Path{"y"});
  EXPECT_EQ(h->HandleLimit(), 1024);
}

// Every client mounts the root and uses it: a handle given out a moment ago stays valid however
// many clients mount after it.
TEST(CachingHandler, HandleJustGivenOutSurvivesManyMounts) {
  auto h = caching(8, 8);
  for (int i = 0; i < 50; ++i) {
    std::string file = h->ToHandle(nullptr, {"f" + std::to_string(i)});
    for (int client = 0; client < 4; ++client) ASSERT_TRUE(h->FromHandle(h->ToHandle(nullptr, {})));
    EXPECT_TRUE(h->FromHandle(file)) << i;
  }
}

TEST(CachingHandler, UnknownAndMisSizedHandlesAreStale) {
  auto h = caching(1024, 1024);
  std::string good = h->ToHandle(nullptr, {});
  for (const std::string& bad : {good.substr(0, 15), good + "x", std::string(16, '\0'),
                                 std::string()}) {
    EXPECT_FALSE(h->FromHandle(bad)) << bad.size();
  }
}

// Handles not used while more than the limit of newer ones are made go stale, except the
// ancestors of a handle in use.
TEST(CachingHandler, EvictsLeastRecentButKeepsAncestorsOfUsedHandles) {
  auto h = caching(8, 8);
  std::string idle = h->ToHandle(nullptr, {"idle"});
  std::string dir = h->ToHandle(nullptr, {"d"});
  std::string child = h->ToHandle(nullptr, {"d", "f"});
  for (int i = 0; i < 20; ++i) {
    h->ToHandle(nullptr, {"other" + std::to_string(i)});
    ASSERT_TRUE(h->FromHandle(child));  // refreshes "d" too
  }
  EXPECT_FALSE(h->FromHandle(idle));
  EXPECT_TRUE(h->FromHandle(dir));
}

// Resolving a handle refreshes the handles of its path and of its ancestors, not those of a
// path that only shares the first letters of a name.
TEST(CachingHandler, RefreshesOnlyThePathAndItsAncestors) {
  auto h = caching(5, 8);
  std::string root = h->ToHandle(nullptr, {});
  std::string dir = h->ToHandle(nullptr, {"d"});
  std::string sibling = h->ToHandle(nullptr, {"dx"});
  std::string file = h->ToHandle(nullptr, {"d", "f"});
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(h->FromHandle(file));
    h->ToHandle(nullptr, {"other" + std::to_string(i)});
  }
  EXPECT_FALSE(h->FromHandle(sibling));
  for (const std::string& kept : {root, dir, file}) EXPECT_TRUE(h->FromHandle(kept));
  EXPECT_EQ(h->FromHandle(file)->path, (Path{"d", "f"}));
}

TEST(CachingHandler, WorksWithLimitsTooSmallForListings) {
  auto h = caching(1, 1);
  std::string a = h->ToHandle(nullptr, {"a"});
  EXPECT_TRUE(h->FromHandle(a));
  h->ToHandle(nullptr, {"b"});
  EXPECT_FALSE(h->FromHandle(a));
}

}  // namespace
}  // namespace nfs
