#include "core/kv_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "testing/util.h"

namespace core {
namespace {

using namespace std::chrono_literals;

class KvStoreTest : public ::testing::Test {
 protected:
  testing::TempDir tmp_;
  void SetUp() override {
    dir_ = tmp_.path();
    path_ = dir_ + "/store.db";
  }

  // Returns null after recording the failure, so callers must follow with ASSERT_TRUE to stop
  // before dereferencing it. The streamed error() is evaluated only when the expectation fails,
  // which matters because a successful result holds no error to read.
  std::unique_ptr<KvStore> open(KvOptions options = {}) {
    auto store = KvStore::Open(path_, options);
    EXPECT_TRUE(store.has_value()) << store.error().text();
    return store ? std::move(*store) : nullptr;
  }

  // The value under bucket/key in a fresh read transaction; "<no bucket>" or "<no key>" otherwise.
  static std::string read(KvStore& store, std::string_view bucket, std::string_view key) {
    std::string out;
    // An absent bucket or key is reported through out while fn still succeeds, so r can fail only
    // when the transaction itself does.
    auto r = store.View([&](ReadTx& tx) -> Result<void> {
      auto b = tx.GetBucket(bucket);
      if (!b) {
        out = "<no bucket>";
        return {};
      }
      auto v = b->Get(key);
      // The value is copied into a string because the view points into the store's pages and dies
      // with the transaction.
      out = v ? std::string(*v) : "<no key>";
      return {};
    });
    EXPECT_TRUE(r.has_value());
    return out;
  }

  // Both failures are returned from fn, which aborts the transaction, so a refused key also undoes
  // a bucket created for it.
  static Result<void> put(KvStore& store, std::string_view bucket, std::string_view key,
                          std::string_view value) {
    return store.Update([&](WriteTx& tx) -> Result<void> {
      auto b = tx.CreateBucketIfNotExists(bucket);
      if (!b) return std::unexpected(b.error());
      return b->Put(key, value);
    });
  }

  std::string dir_;
  std::string path_;
};

TEST_F(KvStoreTest, BucketsAreCreatedOnceAndMissingOnesAreAbsent) {
  auto store = open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(put(*store, "conf", "machine_id", "m1"));

  auto r = store->Update([](WriteTx& tx) -> Result<void> {
    EXPECT_FALSE(tx.GetBucket("missing"));
    auto again = tx.CreateBucketIfNotExists("conf");
    if (!again) return std::unexpected(again.error());
    EXPECT_EQ(again->Get("machine_id"), "m1");  // creating an existing bucket keeps its keys
    // The explicit length 3 keeps the embedded NUL; built from the bare literal, the view would
    // end there and be the valid name "a".
    for (std::string_view bad : {std::string_view(""), std::string_view("a\0b", 3)}) {
      auto b = tx.CreateBucketIfNotExists(bad);
      EXPECT_FALSE(b);
      if (!b) {
        EXPECT_TRUE(b.error().IsKind(ErrorKind::kInvalid));
      }
    }
    // Succeeding after the two refusals shows that a rejected name leaves the transaction usable
    // and able to commit.
    return {};
  });
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(read(*store, "missing", "x"), "<no bucket>");
  EXPECT_EQ(read(*store, "conf", "machine_id"), "m1");
  EXPECT_EQ(read(*store, "conf", "data_dir"), "<no key>");
}

TEST_F(KvStoreTest, PutGetDeleteAndOrderedIteration) {
  auto store = open();
  ASSERT_TRUE(store);
  // Byte order, not text order: "B" < "a" < "a\0" < "ab" < "b" < "\xff".
  const std::vector<std::string> sorted = {"B", "a", std::string("a\0", 2), "ab", "b", "\xff"};
  auto r = store->Update([&](WriteTx& tx) -> Result<void> {
    auto b = tx.CreateBucketIfNotExists("serve_paths");
    if (!b) return std::unexpected(b.error());
    // Keys go in shuffled so that sorted output has to come from the store. Each value carries its
    // index: "ab" is written as v3 and then replaced, "b" (v4) is deleted, and v0, v1, v2 and v5
    // remain untouched.
    for (int i : {3, 0, 5, 1, 4, 2}) {
      if (auto p = b->Put(sorted[i], "v" + std::to_string(i)); !p) return p;
    }
    if (auto p = b->Put("ab", "replaced"); !p) return p;
    if (auto d = b->Delete("b"); !d) return d;
    return b->Delete("never there");  // not an error
  });
  ASSERT_TRUE(r) << r.error().text();

  r = store->View([&](ReadTx& tx) -> Result<void> {
    auto b = tx.GetBucket("serve_paths");
    EXPECT_TRUE(b);
    if (!b) return {};
    std::vector<std::pair<std::string, std::string>> seen;
    auto each = b->ForEach([&](std::string_view k, std::string_view v) {
      seen.emplace_back(k, v);
      return true;
    });
    EXPECT_TRUE(each);
    std::vector<std::pair<std::string, std::string>> want = {
        {"B", "v0"}, {"a", "v1"}, {std::string("a\0", 2), "v2"}, {"ab", "replaced"}, {"\xff", "v5"}};
    EXPECT_EQ(seen, want);

    int calls = 0;
    // The first call returns 1 < 2, true, and the second 2 < 2, false. Five keys are present, so
    // an ignored result would give 5 calls.
    EXPECT_TRUE(b->ForEach([&](std::string_view, std::string_view) { return ++calls < 2; }));
    EXPECT_EQ(calls, 2);  // stopped when fn returned false

    // The start key is itself absent. It sorts after "a\0", being longer, and before "ab", since
    // NUL is below 'b', so iteration begins at "ab".
    std::vector<std::string> from;  // starts at the first key not below "a\0x"
    EXPECT_TRUE(b->ForEach(
        [&](std::string_view k, std::string_view) {
          from.emplace_back(k);
          return true;
        },
        std::string_view("a\0x", 3)));
    EXPECT_EQ(from, (std::vector<std::string>{"ab", "\xff"}));

    auto put = b->Put("k", "v");  // read transactions cannot write
    EXPECT_FALSE(put);
    if (!put) {
      EXPECT_TRUE(put.error().IsKind(ErrorKind::kInvalid));
    }
    return {};
  });
  ASSERT_TRUE(r);

  // Here put is the fixture helper again; the local of that name existed only inside the lambda
  // above.
  auto empty = put(*store, "serve_paths", "", "v");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().IsKind(ErrorKind::kInvalid));
}

TEST_F(KvStoreTest, FailedUpdateRollsBackEverything) {
  auto store = open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(put(*store, "conf", "data_dir", "/old"));

  auto r = store->Update([](WriteTx& tx) -> Result<void> {
    auto conf = tx.GetBucket("conf");
    EXPECT_TRUE(conf);
    if (conf) {
      EXPECT_TRUE(conf->Put("data_dir", "/new"));
    }
    auto fresh = tx.CreateBucketIfNotExists("listen_addr");
    if (!fresh) return std::unexpected(fresh.error());
    EXPECT_TRUE(fresh->Put("sub", "[::]:8080"));
    // Both writes have succeeded by now, so the abort has to undo a changed value in an old bucket
    // as well as a whole new bucket.
    return Fail(ErrorKind::kInvalid, "stop here");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "stop here");
  EXPECT_EQ(read(*store, "conf", "data_dir"), "/old");
  EXPECT_EQ(read(*store, "listen_addr", "sub"), "<no bucket>");

  // A throwing fn rolls back too, and the bucket whose creation was undone can be created again.
  EXPECT_THROW(store->Update([](WriteTx& tx) -> Result<void> {
    EXPECT_TRUE(tx.CreateBucketIfNotExists("listen_addr"));
    throw std::runtime_error("boom");
  }),
               std::runtime_error);
  EXPECT_EQ(read(*store, "listen_addr", "sub"), "<no bucket>");
  // Catches a bucket handle kept from the aborted transactions: the name must be created anew, not
  // taken as already known.
  ASSERT_TRUE(put(*store, "listen_addr", "sub", "[::]:9090"));
  EXPECT_EQ(read(*store, "listen_addr", "sub"), "[::]:9090");

  // The outer fn returns the inner call's result, so the refusal of the nested Update comes out as
  // the outer error.
  auto nested = store->Update([&](WriteTx&) { return store->Update([](WriteTx&) -> Result<void> {
    return {};
  }); });
  ASSERT_FALSE(nested);
  EXPECT_TRUE(nested.error().IsKind(ErrorKind::kInvalid));
}

// A read transaction keeps the snapshot it began with while writes commit beside it.
TEST_F(KvStoreTest, ReadsSeeCommittedDataOnly) {
  auto store = open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(put(*store, "conf", "machine_id", "old"));

  // Fixes the order of events: the reader signals from inside its transaction, the main thread
  // then commits, and only after writerDone does the reader look at the data.
  std::promise<void> readerStarted, writerDone;
  auto writerDoneFuture = writerDone.get_future();
  std::thread reader([&] {
    auto r = store->View([&](ReadTx& tx) -> Result<void> {
      readerStarted.set_value();
      // The wait is bounded so that a writer blocked by this reader shows up as a failed
      // expectation instead of a hang.
      EXPECT_EQ(writerDoneFuture.wait_for(10s), std::future_status::ready);
      auto conf = tx.GetBucket("conf");
      EXPECT_TRUE(conf);
      if (conf) {
        EXPECT_EQ(conf->Get("machine_id"), "old");
      }
      EXPECT_FALSE(tx.GetBucket("created"));
      return {};
    });
    EXPECT_TRUE(r);
  });
  readerStarted.get_future().wait();

  // Inside a write transaction its uncommitted writes are invisible to a new reader.
  auto r = store->Update([&](WriteTx& tx) -> Result<void> {
    auto conf = tx.GetBucket("conf");
    if (!conf) return Fail(ErrorKind::kInternal, "conf missing");
    if (auto p = conf->Put("machine_id", "new"); !p) return p;
    auto created = tx.CreateBucketIfNotExists("created");
    if (!created) return std::unexpected(created.error());
    if (auto p = created->Put("k", "v"); !p) return p;
    // The read runs on its own thread because this one is inside the write transaction. Joining
    // before fn returns guarantees that it happens before the commit.
    std::thread([&] {
      EXPECT_EQ(read(*store, "conf", "machine_id"), "old");
      EXPECT_EQ(read(*store, "created", "k"), "<no bucket>");
    }).join();
    return {};
  });
  ASSERT_TRUE(r) << r.error().text();
  writerDone.set_value();
  reader.join();

  EXPECT_EQ(read(*store, "conf", "machine_id"), "new");
  EXPECT_EQ(read(*store, "created", "k"), "v");
}

// Readers on several threads while buckets are created: once a reader has seen a bucket, every
// later read transaction sees it with its value.
TEST_F(KvStoreTest, ConcurrentReadersSeeNewBucketsConsistently) {
  auto store = open();
  ASSERT_TRUE(store);
  constexpr int kBuckets = 40;
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      int seen = 0;
      while (seen < kBuckets) {
        std::string name = "b" + std::to_string(seen);
        // Loaded after the read, the flag could mislead: the read misses the bucket, the writer
        // then creates it and finishes, and the flag says everything was written. Loaded first,
        // true means the bucket was committed before the read began.
        const bool allWritten = stop.load();  // taken before the read it judges
        std::string v = read(*store, name, "k");
        if (v == "<no bucket>") {
          if (allWritten) {
            ADD_FAILURE() << name << " missing after all writes";
            return;
          }
          continue;
        }
        // Bucket and key are committed by one Update, so "<no key>" here would mean a reader saw
        // half of a transaction.
        ASSERT_EQ(v, name);
        ++seen;
      }
    });
  }
  for (int i = 0; i < kBuckets; ++i) {
    std::string name = "b" + std::to_string(i);
    EXPECT_TRUE(put(*store, name, "k", name));
  }
  stop = true;
  for (auto& t : readers) t.join();
}

TEST_F(KvStoreTest, SecondOpenWaitsForTheLockAndFailsAfterTimeout) {
  auto first = open();
  ASSERT_TRUE(first);

  const auto timeout = 200ms;
  auto start = std::chrono::steady_clock::now();
  auto second = KvStore::Open(path_, KvOptions{.lockTimeout = timeout});
  ASSERT_FALSE(second);
  // Only the lower bound is checked, so a slow machine cannot fail the test.
  EXPECT_GE(std::chrono::steady_clock::now() - start, timeout);
  EXPECT_TRUE(second.error().IsKind(ErrorKind::kUnavailable));
  EXPECT_EQ(second.error().text(), "timeout");

  auto immediate = KvStore::Open(path_);  // no timeout: fails at once
  ASSERT_FALSE(immediate);
  EXPECT_TRUE(immediate.error().IsKind(ErrorKind::kUnavailable));

  // A waiting opener gets the store once the holder closes it.
  auto waiting = std::async(std::launch::async,
                            [&] { return KvStore::Open(path_, KvOptions{.lockTimeout = 20s}); });
  ASSERT_EQ(waiting.wait_for(50ms), std::future_status::timeout);  // still blocked
  // Must precede get(): while first holds the lock, the waiting opener could only run into its 20
  // second timeout.
  first.reset();
  auto got = waiting.get();
  ASSERT_TRUE(got) << got.error().text();
}

TEST_F(KvStoreTest, DataSurvivesReopen) {
  {
    auto store = open();
    ASSERT_TRUE(store);
    ASSERT_TRUE(put(*store, "conf", "machine_id", "m1"));
    ASSERT_TRUE(put(*store, "serve_paths", "sub", "/srv/a"));
  }
  // The first store has closed at the end of its scope. Were it still open, this call would fail
  // at once, since open() uses a zero lock timeout by default.
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->path(), path_);
  EXPECT_EQ(read(*store, "conf", "machine_id"), "m1");
  EXPECT_EQ(read(*store, "serve_paths", "sub"), "/srv/a");
}

TEST_F(KvStoreTest, OpenFailures) {
  // Open creates the file but not its parent directory.
  auto noDir = KvStore::Open(dir_ + "/missing/store.db");
  ASSERT_FALSE(noDir);
  EXPECT_TRUE(noDir.error().IsKind(ErrorKind::kNotExist));

  {
    FILE* f = fopen(path_.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(std::string(8192, 'x').c_str(), f);
    // Closing flushes the buffered bytes, so Open finds the foreign content on disk and has to
    // refuse it rather than start a new store there.
    fclose(f);
  }
  auto garbage = KvStore::Open(path_);
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().IsKind(ErrorKind::kInvalid)) << garbage.error().text();
}

}  // namespace
}  // namespace core
