// An embedded transactional key-value store with named buckets, in one file.
//
// Keys and values are raw bytes, kept in key order per bucket. Read transactions run beside the
// single write transaction. The file is locked exclusively while a store has it open: a second
// opener, in this process or another, waits up to its timeout and then fails with kUnavailable.
// Thread-safe; a transaction belongs to the thread that runs it. No transaction may wait on the
// network or on another lock.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace core {

class KvStore;

// A bucket inside a transaction; valid until the transaction ends. Views returned by Get point
// into the store's pages and are valid only until the transaction ends.
class Bucket {
 public:
  // The value under key, or nullopt.
  std::optional<std::string_view> Get(std::string_view key) const;
  // Calls fn for each key in order, starting at the first key not below from (empty: the
  // first key); stops early when fn returns false.
  Result<void> ForEach(const std::function<bool(std::string_view key, std::string_view value)>& fn,
                       std::string_view from = {}) const;
  // Write transactions only.
  Result<void> Put(std::string_view key, std::string_view value);
  Result<void> Delete(std::string_view key);  // deleting an absent key is not an error

 private:
  friend class ReadTx;
  friend class WriteTx;
  Bucket(void* txn, unsigned dbi, bool writable) : txn_(txn), dbi_(dbi), writable_(writable) {}
  void* txn_;
  unsigned dbi_;
  bool writable_;
};

class ReadTx {
 public:
  // The named bucket, or nullopt when it does not exist.
  std::optional<Bucket> GetBucket(std::string_view name);

 protected:
  friend class KvStore;
  ReadTx(KvStore& store, void* txn, bool writable) : store_(store), txn_(txn), writable_(writable) {}
  KvStore& store_;
  void* txn_;
  bool writable_;
};

class WriteTx : public ReadTx {
 public:
  // Creates the bucket when absent (empty names and names holding a NUL byte are kInvalid).
  Result<Bucket> CreateBucketIfNotExists(std::string_view name);

 private:
  friend class KvStore;
  friend class ReadTx;
  WriteTx(KvStore& store, void* txn) : ReadTx(store, txn, true) {}
  // Bucket handles opened by this transaction; they become shared only when it commits.
  std::vector<std::pair<std::string, unsigned>> opened_;
};

struct KvOptions {
  unsigned fileMode = 0666;
  std::chrono::milliseconds lockTimeout{0};  // 0: fail at once when the file is locked
  std::size_t maxSize = std::size_t{1} << 30;  // the largest the file may grow
};

class KvStore {
 public:
  // Opens the store file at path, creating it when absent.
  static Result<std::unique_ptr<KvStore>> Open(const std::string& path, KvOptions options = {});
  ~KvStore();  // closes the file and releases its lock

  const std::string& path() const;

  // Runs fn in a read transaction.
  Result<void> View(const std::function<Result<void>(ReadTx&)>& fn);
  // Runs fn in the write transaction; commits when fn succeeds, aborts when it fails (its error is
  // returned) or throws. Write transactions wait for each other; fn must not start another Update
  // on the same thread (that fails with kInvalid instead of deadlocking).
  Result<void> Update(const std::function<Result<void>(WriteTx&)>& fn);

 private:
  struct Impl;
  explicit KvStore(std::unique_ptr<Impl> impl);
  friend class ReadTx;
  friend class WriteTx;
  std::unique_ptr<Impl> impl_;
};

}  // namespace core
