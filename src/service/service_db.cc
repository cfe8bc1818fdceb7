#include "service/service_db.h"

#include <optional>
#include <string_view>

#include "core/file_util.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/uuid.h"

namespace service {
namespace {

std::string dbPath(const std::string& dbDir) { return core::JoinPath(dbDir, kServiceDbName); }

// Whether the database file exists; any other failure to query it is fatal.
bool dbFileExists(const std::string& path) {
  auto st = core::StatFile(path);
  if (st) return true;
  // Only a definite "not there" counts as absent. If, say, a permission error did too, writeConf
  // would take an existing database for a first install and replace its machine code.
  if (st.error().Is(core::ErrNotExist)) return false;
  core::Log().Fatal("get database file " + path + " stat error", {{"error", st.error()}});
}

std::unique_ptr<core::KvStore> openDb(const std::string& path) {
  core::Log().Debug("open service database begin");
  core::KvOptions options;
  options.fileMode = 0600;  // it holds every served folder
  options.lockTimeout = kServiceDbLockTimeout;
  auto db = core::KvStore::Open(path, options);
  if (!db) core::Log().Fatal("open service database error", {{"error", db.error()}});
  core::Log().Debug("open service database complete");
  return std::move(*db);
}

// The conf bucket, created when absent; a failure is logged and ends the transaction.
core::Result<core::Bucket> confBucket(core::WriteTx& tx) {
  auto bucket = tx.CreateBucketIfNotExists(BucketConf);
  if (!bucket) core::Log().Error("create bucket error", {{"error", bucket.error()}});
  return bucket;
}

// A non-empty value under conf/key, copied out of the transaction.
core::Result<std::optional<std::string>> readConf(core::KvStore& db, std::string_view key) {
  // Callers can tell three outcomes apart: an error when the transaction fails, an empty optional
  // when the bucket or key is missing or the value is empty, and otherwise the value.
  std::optional<std::string> out;
  auto viewed = db.View([&](core::ReadTx& tx) -> core::Result<void> {
    auto bucket = tx.GetBucket(BucketConf);
    if (!bucket) return {};
    if (auto value = bucket->Get(key); value && !value->empty()) out = std::string(*value);
    return {};
  });
  if (!viewed) return std::unexpected(viewed.error());
  return out;
}

}  // namespace

void writeConf(const std::string& dbDir, const std::string& dataDir) {
  std::string path = dbPath(dbDir);
  // Must be asked before openDb, which creates the file when it is missing.
  bool firstInstall = !dbFileExists(path);
  std::unique_ptr<core::KvStore> db = openDb(path);

  auto updated = db->Update([&](core::WriteTx& tx) -> core::Result<void> {
    auto bucket = confBucket(tx);
    if (!bucket) return std::unexpected(bucket.error());
    if (firstInstall) {
      auto machineId = core::NewUuid();
      if (!machineId) return std::unexpected(machineId.error());
      if (auto put = bucket->Put(kConfMachineId, *machineId); !put) return put;
    }
    // Written on every run, even when empty, so a later set-up can clear the directory; getDataDir
    // then reports ErrNotExist.
    return bucket->Put(kConfDataDir, dataDir);
  });
  // The set-up run exits successfully either way; the log is what tells a failed seeding apart.
  if (!updated) core::Log().Error("write service database error", {{"error", updated.error()}});
}

std::unique_ptr<core::KvStore> openServiceDb(const std::string& dbDir) {
  std::string path = dbPath(dbDir);
  // Checked first because openDb would silently create a missing database, and the daemon would
  // run on one that set-up never seeded.
  if (auto st = core::StatFile(path); !st) {
    core::Log().Fatal("get database file " + path + " stat error", {{"error", st.error()}});
  }
  return openDb(path);
}

core::Result<std::string> getDataDir(core::KvStore& db) {
  auto dataDir = readConf(db, kConfDataDir);
  if (!dataDir) return std::unexpected(dataDir.error());
  if (!*dataDir) return std::unexpected(core::ErrNotExist);
  (void)core::MkdirAll(**dataDir, 0755);
  if (auto limited = core::LimitMode(**dataDir, 0755); !limited) {
    core::Log().Warning("limit data directory mode error", {{"error", limited.error()}});
  }
  return std::move(**dataDir);
}

std::string getMachineCode(core::KvStore& db) {
  // A failed read is handled like a missing value: both fall through to the system's identifier.
  if (auto stored = readConf(db, kConfMachineId); stored && *stored) return std::move(**stored);
  auto machineId = core::MachineId();
  if (!machineId) core::Log().Fatal("get machine code error", {{"error", machineId.error()}});
  return std::move(*machineId);
}

core::Result<std::string> p2pPeerId(core::KvStore& db) {
  // Made up front, even if a stored id later replaces it, so that an id is at hand whatever the
  // transaction does.
  auto fresh = core::NewUuid();
  if (!fresh) return std::unexpected(fresh.error());
  std::string peerId = std::move(*fresh);

  // The outcome is carried by peerId: a failed transaction leaves the fresh id in force.
  (void)db.Update([&](core::WriteTx& tx) -> core::Result<void> {
    auto bucket = confBucket(tx);
    if (!bucket) return std::unexpected(bucket.error());
    // Lookup and store share one write transaction, so the decision to write rests on the state
    // being written to.
    if (auto stored = bucket->Get(kConfP2pPeerId); stored && !stored->empty()) {
      peerId = std::string(*stored);
      return {};
    }
    auto put = bucket->Put(kConfP2pPeerId, peerId);
    if (!put) core::Log().Error("put p2p peer id error", {{"error", put.error()}});
    return put;
  });
  return peerId;
}

}  // namespace service
