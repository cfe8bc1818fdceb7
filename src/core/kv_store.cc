// The key-value store over LMDB: one data file (plus LMDB's "-lock" file beside it), one named
// database per bucket.
//
// Bucket handles (MDB_dbi) are shared by the whole environment and LMDB puts three rules on them:
// a handle opened in a write transaction belongs to it until it commits (and dies if it aborts);
// opening handles must never happen in two transactions at once; a transaction only knows the
// handles that existed when it began. So:
//   - every bucket already in the file gets its handle when the store opens;
//   - only write transactions (one at a time) open new handles; they are published to `dbis`
//     after the commit, under `dbiMu`, and read transactions begin under the same lock (shared:
//     readers begin side by side, only opening and publishing handles excludes them), so a
//     reader never sees a bucket in its snapshot without a handle it may use;
//   - handles are never closed while the store is open (buckets are not deleted).
#include "core/kv_store.h"

#include <fcntl.h>
#include <lmdb.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>

namespace core {
namespace {

using Pending = std::vector<std::pair<std::string, unsigned>>;

constexpr unsigned kMaxBuckets = 256;
constexpr auto kLockPoll = std::chrono::milliseconds(20);

Error lmdbError(int rc, std::string_view context) {
  if (rc > 0) return Error::FromErrno(rc, context);
  ErrorKind kind = ErrorKind::kInternal;
  switch (rc) {
    case MDB_NOTFOUND:
      kind = ErrorKind::kNotExist;
      break;
    case MDB_KEYEXIST:
      kind = ErrorKind::kExist;
      break;
    case MDB_BAD_VALSIZE:
    case MDB_INCOMPATIBLE:
    case MDB_BAD_DBI:
    case MDB_INVALID:
    case MDB_VERSION_MISMATCH:
      kind = ErrorKind::kInvalid;
      break;
    case MDB_READERS_FULL:
      kind = ErrorKind::kUnavailable;
      break;
    default:
      break;
  }
  std::string text(context);
  text.append(": ").append(mdb_strerror(rc));
  return Error(kind, std::move(text));
}

MDB_val toVal(std::string_view s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }
std::string_view fromVal(const MDB_val& v) {
  return {static_cast<const char*>(v.mv_data), v.mv_size};
}
MDB_txn* asTxn(void* txn) { return static_cast<MDB_txn*>(txn); }

bool usableName(std::string_view name) {
  return !name.empty() && name.find('\0') == std::string_view::npos;
}

template <typename F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() { f_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F f_;
};

// The write transaction running on this thread, to refuse nesting (LMDB would deadlock).
thread_local const void* writingStore = nullptr;

}  // namespace

struct KvStore::Impl {
  std::string path;
  int lockFd = -1;
  MDB_env* env = nullptr;
  MDB_dbi mainDbi = 0;
  // Guards dbis, every mdb_dbi_open, the begin of read transactions and the commit or abort of
  // write transactions that opened handles.
  std::shared_mutex dbiMu;
  std::map<std::string, MDB_dbi, std::less<>> dbis;  // handles of committed buckets

  ~Impl() {
    if (env != nullptr) mdb_env_close(env);
    if (lockFd >= 0) ::close(lockFd);  // releases the file lock, after LMDB let go of the file
  }

  // The handle for name: the transaction's own first, then the shared ones.
  std::optional<MDB_dbi> handleOf(const Pending* pending, std::string_view name) {
    if (pending != nullptr) {
      for (const auto& [n, dbi] : *pending) {
        if (n == name) return dbi;
      }
    }
    std::shared_lock lock(dbiMu);
    auto it = dbis.find(name);
    if (it == dbis.end()) return std::nullopt;
    return it->second;
  }

  // The handle of bucket name when the bucket exists in txn's view.
  std::optional<MDB_dbi> liveBucket(MDB_txn* txn, const Pending* pending, std::string_view name) {
    auto dbi = handleOf(pending, name);
    if (!dbi) return std::nullopt;
    MDB_val key = toVal(name), value;
    if (mdb_get(txn, mainDbi, &key, &value) != 0) return std::nullopt;
    return dbi;
  }

  // Opens (creating when absent) the bucket's handle inside write transaction txn.
  Result<MDB_dbi> openHandle(MDB_txn* txn, Pending& pending, std::string_view name) {
    if (auto dbi = handleOf(&pending, name)) return *dbi;
    std::string cname(name);
    MDB_dbi dbi = 0;
    int rc;
    {
      std::lock_guard lock(dbiMu);
      rc = mdb_dbi_open(txn, cname.c_str(), MDB_CREATE, &dbi);
    }
    if (rc != 0) return std::unexpected(lmdbError(rc, "create bucket"));
    pending.emplace_back(std::move(cname), dbi);
    return dbi;
  }

  Result<void> loadBuckets();
};

// Opens the handles of every bucket in the file, in one write transaction (the only kind that may
// open handles).
Result<void> KvStore::Impl::loadBuckets() {
  MDB_txn* txn = nullptr;
  if (int rc = mdb_txn_begin(env, nullptr, 0, &txn); rc != 0) {
    return std::unexpected(lmdbError(rc, "begin transaction"));
  }
  bool done = false;
  ScopeExit abort([&] {
    if (!done) mdb_txn_abort(txn);
  });
  if (int rc = mdb_dbi_open(txn, nullptr, 0, &mainDbi); rc != 0) {
    return std::unexpected(lmdbError(rc, "open main database"));
  }
  std::vector<std::string> names;
  {
    MDB_cursor* cursor = nullptr;
    if (int rc = mdb_cursor_open(txn, mainDbi, &cursor); rc != 0) {
      return std::unexpected(lmdbError(rc, "open cursor"));
    }
    ScopeExit close([&] { mdb_cursor_close(cursor); });
    MDB_val key, value;
    for (int rc = mdb_cursor_get(cursor, &key, &value, MDB_FIRST); rc == 0;
         rc = mdb_cursor_get(cursor, &key, &value, MDB_NEXT)) {
      std::string_view name = fromVal(key);
      if (!name.empty() && name.find('\0') == std::string_view::npos) names.emplace_back(name);
    }
  }
  Pending opened;
  for (const auto& name : names) {
    MDB_dbi dbi = 0;
    int rc = mdb_dbi_open(txn, name.c_str(), 0, &dbi);
    if (rc == MDB_INCOMPATIBLE) continue;  // a plain key, not a bucket
    if (rc != 0) return std::unexpected(lmdbError(rc, "open bucket " + name));
    opened.emplace_back(name, dbi);
  }
  done = true;
  if (int rc = mdb_txn_commit(txn); rc != 0) return std::unexpected(lmdbError(rc, "commit"));
  std::lock_guard lock(dbiMu);
  for (auto& [name, dbi] : opened) dbis.emplace(std::move(name), dbi);
  return {};
}

namespace {

// Takes the exclusive lock on fd, polling until timeout has passed.
Result<void> lockFile(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
    int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) return std::unexpected(Error::FromErrno(err, "flock"));
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return Fail(ErrorKind::kUnavailable, "timeout");
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(deadline - now, kLockPoll));
  }
}

}  // namespace

// ---- Bucket ----

std::optional<std::string_view> Bucket::Get(std::string_view key) const {
  MDB_val k = toVal(key), v;
  if (mdb_get(asTxn(txn_), dbi_, &k, &v) != 0) return std::nullopt;
  return fromVal(v);
}

Result<void> Bucket::ForEach(
    const std::function<bool(std::string_view key, std::string_view value)>& fn,
    std::string_view from) const {
  MDB_cursor* cursor = nullptr;
  if (int rc = mdb_cursor_open(asTxn(txn_), dbi_, &cursor); rc != 0) {
    return std::unexpected(lmdbError(rc, "open cursor"));
  }
  ScopeExit close([&] { mdb_cursor_close(cursor); });
  MDB_val k = toVal(from), v;
  int rc = mdb_cursor_get(cursor, &k, &v, from.empty() ? MDB_FIRST : MDB_SET_RANGE);
  for (; rc == 0; rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT)) {
    if (!fn(fromVal(k), fromVal(v))) return {};
  }
  if (rc != MDB_NOTFOUND) return std::unexpected(lmdbError(rc, "read bucket"));
  return {};
}

Result<void> Bucket::Put(std::string_view key, std::string_view value) {
  if (!writable_) return Fail(ErrorKind::kInvalid, "tx not writable");
  MDB_val k = toVal(key), v = toVal(value);
  if (int rc = mdb_put(asTxn(txn_), dbi_, &k, &v, 0); rc != 0) {
    return std::unexpected(lmdbError(rc, "put"));
  }
  return {};
}

Result<void> Bucket::Delete(std::string_view key) {
  if (!writable_) return Fail(ErrorKind::kInvalid, "tx not writable");
  MDB_val k = toVal(key);
  int rc = mdb_del(asTxn(txn_), dbi_, &k, nullptr);
  if (rc != 0 && rc != MDB_NOTFOUND) return std::unexpected(lmdbError(rc, "delete"));
  return {};
}

// ---- Transactions ----

std::optional<Bucket> ReadTx::GetBucket(std::string_view name) {
  if (!usableName(name)) return std::nullopt;
  const Pending* pending = writable_ ? &static_cast<WriteTx&>(*this).opened_ : nullptr;
  auto dbi = store_.impl_->liveBucket(asTxn(txn_), pending, name);
  if (!dbi) return std::nullopt;
  return Bucket(txn_, *dbi, writable_);
}

Result<Bucket> WriteTx::CreateBucketIfNotExists(std::string_view name) {
  if (!usableName(name)) return Fail(ErrorKind::kInvalid, "invalid bucket name");
  auto& impl = *store_.impl_;
  MDB_txn* txn = asTxn(txn_);
  auto dbi = impl.openHandle(txn, opened_, name);
  if (!dbi) return std::unexpected(dbi.error());
  return Bucket(txn_, *dbi, true);
}

// ---- KvStore ----

KvStore::KvStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
KvStore::~KvStore() = default;

const std::string& KvStore::path() const { return impl_->path; }

Result<std::unique_ptr<KvStore>> KvStore::Open(const std::string& path, KvOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  // The lock is taken on a descriptor of our own before LMDB opens the file: flock locks belong
  // to the open file, so a second store in this process conflicts just like another process.
  impl->lockFd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, options.fileMode);
  if (impl->lockFd < 0) return std::unexpected(Error::FromErrno(errno, "open " + path));
  if (auto r = lockFile(impl->lockFd, options.lockTimeout); !r) {
    return std::unexpected(r.error());
  }
  if (int rc = mdb_env_create(&impl->env); rc != 0) {
    impl->env = nullptr;
    return std::unexpected(lmdbError(rc, "open " + path));
  }
  if (int rc = mdb_env_set_maxdbs(impl->env, kMaxBuckets); rc != 0) {
    return std::unexpected(lmdbError(rc, "open " + path));
  }
  if (int rc = mdb_env_set_mapsize(impl->env, options.maxSize); rc != 0) {
    return std::unexpected(lmdbError(rc, "open " + path));
  }
  if (int rc = mdb_env_open(impl->env, path.c_str(), MDB_NOSUBDIR | MDB_NOTLS,
                            static_cast<mdb_mode_t>(options.fileMode));
      rc != 0) {
    return std::unexpected(lmdbError(rc, "open " + path));
  }
  if (auto r = impl->loadBuckets(); !r) return std::unexpected(r.error().Wrap("open " + path));
  return std::unique_ptr<KvStore>(new KvStore(std::move(impl)));
}

Result<void> KvStore::View(const std::function<Result<void>(ReadTx&)>& fn) {
  MDB_txn* txn = nullptr;
  int rc;
  {
    std::shared_lock lock(impl_->dbiMu);
    rc = mdb_txn_begin(impl_->env, nullptr, MDB_RDONLY, &txn);
  }
  if (rc != 0) return std::unexpected(lmdbError(rc, "begin transaction"));
  ScopeExit end([txn] { mdb_txn_abort(txn); });
  ReadTx tx(*this, txn, false);
  return fn(tx);
}

Result<void> KvStore::Update(const std::function<Result<void>(WriteTx&)>& fn) {
  if (writingStore == this) return Fail(ErrorKind::kInvalid, "nested write transaction");
  MDB_txn* txn = nullptr;
  if (int rc = mdb_txn_begin(impl_->env, nullptr, 0, &txn); rc != 0) {
    return std::unexpected(lmdbError(rc, "begin transaction"));
  }
  WriteTx tx(*this, txn);
  writingStore = this;
  bool finished = false;
  ScopeExit end([&] {
    writingStore = nullptr;
    if (finished) return;
    std::unique_lock lock(impl_->dbiMu, std::defer_lock);
    if (!tx.opened_.empty()) lock.lock();
    mdb_txn_abort(txn);
  });
  Result<void> result = fn(tx);
  if (!result) return result;  // aborted by `end`
  finished = true;
  int rc;
  if (tx.opened_.empty()) {
    rc = mdb_txn_commit(txn);
  } else {
    std::lock_guard lock(impl_->dbiMu);
    rc = mdb_txn_commit(txn);
    if (rc == 0) {
      for (auto& [name, dbi] : tx.opened_) impl_->dbis.insert_or_assign(std::move(name), dbi);
    }
  }
  if (rc != 0) return std::unexpected(lmdbError(rc, "commit"));
  return {};
}

}  // namespace core
