#include "nfs/handler.h"

#include <gtest/gtest.h>

namespace nfs {
namespace {

std::unique_ptr<CachingHandler> caching(int handles, int verifiers) {
  return NewCachingHandlerWithVerifierLimit(std::make_unique<NullAuthHandler>(nullptr), handles,
                                            verifiers);
}

TEST(CachingHandler, HandlesAreRandomVersion4Uuids) {
  auto h = caching(1024, 1024);
  std::string a = h->ToHandle(nullptr, {"x"});
  std::string b = h->ToHandle(nullptr, {"x"});
  ASSERT_EQ(a.size(), 16u);
  EXPECT_NE(a, b);  // every call makes a new handle; both stay usable
  EXPECT_EQ(static_cast<unsigned char>(a[6]) >> 4, 4);
  EXPECT_EQ(static_cast<unsigned char>(a[8]) & 0xc0, 0x80);
  EXPECT_EQ(h->FromHandle(a)->path, Path{"x"});
  EXPECT_EQ(h->FromHandle(b)->path, Path{"x"});
  EXPECT_EQ(h->HandleLimit(), 1024);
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
  std::string first = h->ToHandle(nullptr, {"d", "f"});
  std::string second = h->ToHandle(nullptr, {"d", "f"});
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(h->FromHandle(second));
    h->ToHandle(nullptr, {"other" + std::to_string(i)});
  }
  EXPECT_FALSE(h->FromHandle(sibling));
  for (const std::string& kept : {root, dir, first, second}) EXPECT_TRUE(h->FromHandle(kept));
  EXPECT_EQ(h->FromHandle(first)->path, (Path{"d", "f"}));
}

TEST(ListingCache, RemembersListingsUnderTheirVerifiers) {
  ListingCache cache(2, 1 << 20);
  auto empty = std::make_shared<const std::vector<FileInfo>>();
  std::uint64_t a = cache.VerifierFor("a", empty);
  std::uint64_t b = cache.VerifierFor("b", empty);
  EXPECT_NE(a, b);
  EXPECT_EQ(cache.DataForVerifier("a", a), empty);
  std::vector<FileInfo> one(1);
  one[0].name = "x";
  auto listing = std::make_shared<const std::vector<FileInfo>>(one);
  std::uint64_t c = cache.VerifierFor("a", listing);
  EXPECT_NE(c, a);
  EXPECT_EQ(c, hashPathAndContents("a", one));
  EXPECT_EQ(cache.DataForVerifier("b", b), nullptr);  // the least recent, evicted: two at most
  EXPECT_EQ(cache.DataForVerifier("whatever", c), listing);
}

Listing namedListing(int entries, const std::string& prefix) {
  std::vector<FileInfo> listing(static_cast<std::size_t>(entries));
  for (int i = 0; i < entries; ++i) listing[static_cast<std::size_t>(i)].name = prefix + std::to_string(i);
  return std::make_shared<const std::vector<FileInfo>>(std::move(listing));
}

// A directory's listing is found by its identity and change: another change time, inode or path
// finds nothing, and a newer reading with the same names takes the key over.
TEST(ListingCache, FindsListingsByDirectoryKey) {
  ListingCache cache(8, 1 << 20);
  DirectoryKey key{1, 42, 1000, 5};
  Listing listing = namedListing(3, "f");
  std::uint64_t verifier = cache.VerifierFor("d", listing, key);
  auto found = cache.ForDirectory("d", key);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->listing, listing);
  EXPECT_EQ(found->verifier, verifier);
  for (const DirectoryKey& other : {DirectoryKey{1, 42, 1000, 6}, DirectoryKey{1, 43, 1000, 5},
                                    DirectoryKey{2, 42, 1000, 5}}) {
    EXPECT_FALSE(cache.ForDirectory("d", other));
  }
  EXPECT_FALSE(cache.ForDirectory("elsewhere", key));

  DirectoryKey touched{1, 42, 2000, 0};
  EXPECT_EQ(cache.VerifierFor("d", namedListing(3, "f"), touched), verifier);
  EXPECT_FALSE(cache.ForDirectory("d", key));
  EXPECT_TRUE(cache.ForDirectory("d", touched));
  // A reading kept without a key leaves the keyed one in place.
  cache.VerifierFor("d", namedListing(4, "f"));
  EXPECT_TRUE(cache.ForDirectory("d", touched));
}

// The byte budget evicts the least recent listings first, but keeps the newest whatever its size.
TEST(ListingCache, KeepsWithinItsByteBudget) {
  Listing small = namedListing(10, "s");
  ListingCache cache(100, 40 * sizeof(FileInfo));
  std::uint64_t first = cache.VerifierFor("a", small, DirectoryKey{1, 1, 1, 1});
  std::uint64_t second = cache.VerifierFor("b", namedListing(10, "t"));
  EXPECT_TRUE(cache.DataForVerifier({}, first));
  EXPECT_TRUE(cache.DataForVerifier({}, second));
  std::uint64_t huge = cache.VerifierFor("c", namedListing(100, "h"));
  EXPECT_FALSE(cache.DataForVerifier({}, first));
  EXPECT_FALSE(cache.ForDirectory("a", DirectoryKey{1, 1, 1, 1}));
  EXPECT_FALSE(cache.DataForVerifier({}, second));
  EXPECT_TRUE(cache.DataForVerifier({}, huge));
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
