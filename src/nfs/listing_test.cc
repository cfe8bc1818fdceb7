// The listing cache, and directory listings as READDIRPLUS answers them through it on a real
// folder.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>

#include "nfs/changeos.h"
#include "nfs/handler.h"
#include "nfs/rpc.h"
#include "testing/nfs_calls.h"
#include "testing/util.h"

namespace nfs {
namespace {

// A folder whose change times read as `age` older than they are, and that counts how often a
// directory of it is read. A listing is kept for other readers only once its directory's last
// change is a moment old; an aged folder's listings are, without waiting.
class AgedFolder : public FileSystem {
 public:
  AgedFolder(std::shared_ptr<COS> inner, std::chrono::seconds age)
      : inner_(std::move(inner)), age_(age) {}
  int reads() const { return reads_; }

  core::Result<FileInfo> Stat(const std::string& path) override {
    auto info = inner_->Stat(path);
    if (info) info->st.st_ctim.tv_sec -= age_.count();
    return info;
  }
  core::Result<std::vector<FileInfo>> ReadDir(const std::string& path) override {
    ++reads_;
    return inner_->ReadDir(path);
  }
  core::Result<File> OpenFile(const std::string& path, int flags, mode_t perm) override {
    return inner_->OpenFile(path, flags, perm);
  }
  core::Result<FileInfo> Lstat(const std::string& path) override { return inner_->Lstat(path); }
  core::Result<File> OpenDir(const std::string& path) override { return inner_->OpenDir(path); }
  core::Result<void> MkdirAll(const std::string& path, mode_t perm) override {
    return inner_->MkdirAll(path, perm);
  }
  core::Result<void> Rename(const std::string& from, const std::string& to) override {
    return inner_->Rename(from, to);
  }
  core::Result<void> Remove(const std::string& path) override { return inner_->Remove(path); }
  core::Result<void> Symlink(const std::string& target, const std::string& link) override {
    return inner_->Symlink(target, link);
  }
  core::Result<std::string> Readlink(const std::string& path) override {
    return inner_->Readlink(path);
  }
  bool Writable() const override { return true; }
  bool Symlinks() const override { return true; }
  Change* AsChange() override { return inner_.get(); }

 private:
  std::shared_ptr<COS> inner_;
  std::chrono::seconds age_;
  std::atomic<int> reads_{0};
};

// The names and sizes of a whole READDIRPLUS listing from cookie 0, and its verifier.
struct Listed {
  std::map<std::string, std::uint64_t> sizes;
  std::uint64_t verifier = 0;
};

Listed listWhole(Handler& handler, const std::string& dir) {
  std::string args;
  xdr::Encoder e(args);
  e.Opaque(dir);
  e.U64(0);
  e.U64(0);
  e.U32(8192);
  e.U32(65536);
  std::string record = testing::CallRecord(1, 0, kProgramNfs, 17, args);
  Call call = *ParseCall(record);
  std::array<char, 8> id{};
  (void)registeredHandlers().Where(call, handler);
  auto reply = testing::ParseReply(registeredHandlers().Dispatch(call, handler, id, "peer").bytes);
  xdr::Decoder d(reply.body);
  Listed out;
  std::uint32_t status = 1;
  bool present = false, next = false, eof = false;
  std::string_view field;
  d.U32(status);
  EXPECT_EQ(status, 0u);
  d.Bool(present);
  if (present) d.Fixed(field, 84);
  d.U64(out.verifier);
  while (d.Bool(next) && next) {
    std::uint64_t id = 0, cookie = 0;
    std::string_view name;
    d.U64(id);
    d.Opaque(name);
    d.U64(cookie);
    d.Bool(present);
    std::uint64_t size = ~0ull;
    if (present && d.Fixed(field, 84)) size = xdr::GetU64(field.data() + 20);
    d.Bool(present);
    if (present) d.Opaque(field);
    if (name != "." && name != "..") out.sizes[std::string(name)] = size;
  }
  d.Bool(eof);
  EXPECT_TRUE(d.ok() && eof);
  return out;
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

void writeFile(const std::string& path, std::string_view data) {
  std::ofstream(path, std::ios::binary) << data;
}

// An unchanged directory is read once for every client and every handle of it; a change of its
// entries is read again, and an entry's own change shows without one.
TEST(Listing, UnchangedDirectoryIsReadOnceForEveryHandle) {
  core::testing::TempDir dir;
  for (const char* name : {"a", "b", "c"}) writeFile(dir.path() + "/" + name, "x");
  auto aged = std::make_shared<AgedFolder>(*COS::Open(dir.path()), std::chrono::hours(1));
  CachingHandler handler(std::make_unique<NullAuthHandler>(aged), 1024, 1024);
  std::string one = handler.ToHandle(aged, {}), two = handler.ToHandle(aged, {});

  Listed first = listWhole(handler, one);
  EXPECT_EQ(first.sizes, (std::map<std::string, std::uint64_t>{{"a", 1}, {"b", 1}, {"c", 1}}));
  EXPECT_EQ(listWhole(handler, two).verifier, first.verifier);
  EXPECT_EQ(aged->reads(), 1);

  writeFile(dir.path() + "/b", "grown");  // the directory itself is unchanged
  EXPECT_EQ(listWhole(handler, two).sizes.at("b"), 5u);
  EXPECT_EQ(aged->reads(), 1);

  writeFile(dir.path() + "/d", "");
  Listed changed = listWhole(handler, one);
  EXPECT_EQ(aged->reads(), 2);
  EXPECT_EQ(changed.sizes.count("d"), 1u);
  EXPECT_NE(changed.verifier, first.verifier);
  std::filesystem::remove(dir.path() + "/a");
  EXPECT_EQ(listWhole(handler, two).sizes.count("a"), 0u);
  EXPECT_EQ(aged->reads(), 3);
}

// A directory changed a moment before it is examined may change again within its file system's
// timestamp granularity without its change time moving: its listing is read afresh for each new
// reader. (Its change time reads as later than the examination, which counts as recent too and
// keeps the test apart from how fast it runs.)
TEST(Listing, RecentlyChangedDirectoryIsReadForEachReader) {
  core::testing::TempDir dir;
  writeFile(dir.path() + "/a", "");
  auto fresh = std::make_shared<AgedFolder>(*COS::Open(dir.path()), -std::chrono::hours(1));
  CachingHandler handler(std::make_unique<NullAuthHandler>(fresh), 1024, 1024);
  std::string root = handler.ToHandle(fresh, {});
  listWhole(handler, root);
  listWhole(handler, root);
  EXPECT_EQ(fresh->reads(), 2);
}

}  // namespace
}  // namespace nfs
