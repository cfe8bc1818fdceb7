#include "service/service_db.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "core/platform.h"
#include "testing/util.h"

namespace service {
namespace {

namespace fs = std::filesystem;

// Checks only the shape, lower-case hex digits in groups of 8-4-4-4-12, not the UUID version.
const char* const kUuidPattern = "^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$";

class ServiceDbTest : public ::testing::Test {
 protected:
  std::string dbFile() const { return dir_ + "/" + kServiceDbName; }

  // The raw value under conf/key, nullopt when the bucket or the key is absent.
  std::optional<std::string> confValue(core::KvStore& db, const std::string& key) {
    // Unlike the getters, this keeps a stored empty value ("") apart from a missing one (nullopt),
    // which the tests below depend on.
    std::optional<std::string> out;
    auto viewed = db.View([&](core::ReadTx& tx) -> core::Result<void> {
      if (auto bucket = tx.GetBucket(BucketConf)) {
        if (auto v = bucket->Get(key)) out = std::string(*v);
      }
      return {};
    });
    EXPECT_TRUE(viewed);
    return out;
  }

  core::testing::TempDir tmp_;
  // Refers into tmp_, so tmp_ must stay declared before it.
  const std::string& dir_ = tmp_.path();
};

TEST_F(ServiceDbTest, SetUpKeepsMachineCodeAndReplacesDataDir) {
  const std::string data1 = dir_ + "/data/one";
  const std::string data2 = dir_ + "/data/two";

  writeConf(dir_, data1);
  std::string machineCode;
  {
    // The store closes at the end of this block. Left open, it would make the next writeConf wait
    // for the file lock, up to kServiceDbLockTimeout.
    auto db = openServiceDb(dir_);
    machineCode = getMachineCode(*db);
    EXPECT_THAT(machineCode, ::testing::MatchesRegex(kUuidPattern));
    EXPECT_EQ(confValue(*db, kConfMachineId), machineCode);
    auto dataDir = getDataDir(*db);
    ASSERT_TRUE(dataDir) << dataDir.error().text();
    EXPECT_EQ(*dataDir, data1);
    EXPECT_TRUE(fs::is_directory(data1)) << "getDataDir creates the directory";
  }

  writeConf(dir_, data2);
  {
    auto db = openServiceDb(dir_);
    EXPECT_EQ(getMachineCode(*db), machineCode);
    auto dataDir = getDataDir(*db);
    ASSERT_TRUE(dataDir) << dataDir.error().text();
    EXPECT_EQ(*dataDir, data2);
  }

  // An empty directory is stored too and replaces data2; the raw value is then "", while
  // getDataDir reports that none is set.
  writeConf(dir_, "");
  {
    auto db = openServiceDb(dir_);
    EXPECT_EQ(getMachineCode(*db), machineCode);
    EXPECT_EQ(confValue(*db, kConfDataDir), "");
    auto dataDir = getDataDir(*db);
    ASSERT_FALSE(dataDir);
    EXPECT_TRUE(dataDir.error().Is(core::ErrNotExist)) << dataDir.error().text();
  }
}

// A database written by something other than set-up: no machine_id, and in one case no conf
// bucket at all.
TEST_F(ServiceDbTest, MachineCodeFallsBackToSystemIdWithoutStoringIt) {
  auto systemId = core::MachineId();
  ASSERT_TRUE(systemId) << systemId.error().text();
  for (bool withConf : {false, true}) {
    SCOPED_TRACE(withConf ? "conf without machine_id" : "no conf bucket");
    // Each round starts without a database file; in the first round there is nothing to remove,
    // which is no error.
    fs::remove(dbFile());
    {
      auto db = core::KvStore::Open(dbFile());
      ASSERT_TRUE(db) << db.error().text();
      if (withConf) {
        ASSERT_TRUE((*db)->Update([](core::WriteTx& tx) -> core::Result<void> {
          auto bucket = tx.CreateBucketIfNotExists(BucketConf);
          if (!bucket) return std::unexpected(bucket.error());
          // Stores an empty machine_id, so this round also shows that an empty value leads to the
          // fallback.
          return bucket->Put(kConfMachineId, "");
        }));
      }
    }
    auto db = openServiceDb(dir_);
    EXPECT_EQ(getMachineCode(*db), *systemId);
    // The second call would show a different source if the first had stored something; the raw
    // value below confirms that conf was left as it was.
    EXPECT_EQ(getMachineCode(*db), *systemId);
    EXPECT_EQ(confValue(*db, kConfMachineId), withConf ? std::optional<std::string>("")
                                                       : std::nullopt);
    auto dataDir = getDataDir(*db);
    ASSERT_FALSE(dataDir);
    EXPECT_TRUE(dataDir.error().Is(core::ErrNotExist)) << dataDir.error().text();
  }
}

TEST_F(ServiceDbTest, StoredPeerIdWins) {
  // Set-up has to run first, since openServiceDb ends the process when the file is missing.
  writeConf(dir_, dir_);
  std::string peerId;
  {
    auto db = openServiceDb(dir_);
    auto first = p2pPeerId(*db);
    ASSERT_TRUE(first) << first.error().text();
    peerId = *first;
    EXPECT_THAT(peerId, ::testing::MatchesRegex(kUuidPattern));
    EXPECT_EQ(confValue(*db, kConfP2pPeerId), peerId);
  }
  // A new handle shows that the id comes from the file and not from memory.
  auto db = openServiceDb(dir_);
  auto again = p2pPeerId(*db);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, peerId);
  EXPECT_EQ(confValue(*db, kConfP2pPeerId), peerId);
}

TEST_F(ServiceDbTest, DaemonOpenOfMissingDatabaseIsFatal) {
  // EXPECT_EXIT runs the call in a child process, so the fatal exit doesn't end the test program,
  // and matches the message against the child's error output.
  EXPECT_EXIT(openServiceDb(dir_), ::testing::ExitedWithCode(1),
              "get database file " + dbFile() + " stat error");
  EXPECT_FALSE(fs::exists(dbFile())) << "the daemon must not create the database";
}

}  // namespace
}  // namespace service
