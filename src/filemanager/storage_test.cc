/*
 * Checks the JSON form of the records and the rules of the four stores against a real database
 * file. The record and error tests work on plain values; the others use a fixture that opens a new
 * database in a temporary folder and builds the stores over it, so every such test starts without
 * records and its user ids begin at 1. Changes go in through the stores' public calls and are read
 * back the same way, which covers the record rules and the object store underneath together.
 */
#include "filemanager/storage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/file_util.h"
#include "testing/util.h"

namespace filemanager {
namespace {

namespace json = boost::json;
using core::testing::TempDir;

// Whole seconds since the epoch, the unit of a link's Expire, with the fraction cut off.
std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The set-up sits in SetUp and not in a constructor because a failed ASSERT there keeps the test
// body from running on null pointers. storage_ is declared after db_ and so destroyed before it,
// as NewStorage demands that the database outlive the stores.
class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = OpenDatabase(dir_.path() + "/svc.db");
    ASSERT_TRUE(db) << db.error().text();
    db_ = std::move(*db);
    auto s = NewStorage(*db_);
    ASSERT_TRUE(s) << s.error().text();
    storage_ = std::move(*s);
  }

  // A record that passes Clean: name and password are not empty. The relative Scope "." makes Home
  // equal to the base scope, and since no ID is set, Save assigns the next one.
  User user(std::string name) {
    User u;
    u.Username = std::move(name);
    u.Password = "hash";
    u.Scope = ".";
    return u;
  }

  TempDir dir_;
  std::unique_ptr<core::KvStore> db_;
  std::unique_ptr<Storage> storage_;
};

// Errors are compared by identity, not by kind or text. The package's ErrNotExist differs from the
// core one, so a store has to return its own for the callers' checks to match.
TEST(ErrorsTest, TextsAndIdentity) {
  EXPECT_EQ(ErrEmptyKey.text(), "empty key");
  EXPECT_EQ(ErrExist.text(), "the resource already exists");
  EXPECT_EQ(ErrNotExist.text(), "the resource does not exist");
  EXPECT_EQ(ErrInvalidAuthMethod.text(), "invalid auth method");
  EXPECT_FALSE(ErrEmptyPassword.Is(ErrEmptyUsername));  // same kind, different values
  EXPECT_FALSE(core::ErrNotExist.Is(ErrNotExist));
}

// The objects are compared as serialized text, so the order of the keys counts and not just their
// presence. The trip back must then give an equal record.
TEST(RecordsTest, JsonKeysInOrderAndRoundTrip) {
  User u;
  u.ID = 7;
  u.Username = "ann";
  u.Perm.Admin = true;
  u.Rules = {{true, false, "", "\\.secret$"}};
  EXPECT_EQ(json::serialize(ToJson(u)),
            R"({"id":7,"username":"ann","password":"","scope":"","locale":"","lockPassword":false,)"
            R"("viewMode":"","perm":{"admin":true,"execute":false,"create":false,"rename":false,)"
            R"("modify":false,"delete":false,"share":false,"download":false},"commands":[],)"
            R"("sorting":{"by":"","asc":false},"rules":[{"regex":true,"allow":false,"path":"",)"
            R"("regexp":{"raw":"\\.secret$"}}]})");
  auto back = UserFromJson(ToJson(u));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, u);

  Settings s;
  // The key is raw bytes, NUL included, hence the explicit length 3. JSON carries it as base64: 00
  // FF 10 splits into the six-bit values 0, 15, 60 and 16, which are "A", "P", "8" and "Q".
  s.Key = std::string("\0\xff\x10", 3);
  s.Commands["after_copy"] = {"echo hi"};
  json::object js = ToJson(s);
  EXPECT_EQ(json::serialize(js.at("key")), R"("AP8Q")");
  auto settings = SettingsFromJson(js);
  ASSERT_TRUE(settings) << settings.error().text();
  EXPECT_EQ(*settings, s);

  FennoxSettings f;
  // An absent share map is written as null, which is distinct from an empty map.
  EXPECT_EQ(json::serialize(ToJson(f)),
            R"({"webdav_username":"","webdav_password":"","enable_webdav":false,)"
            R"("p2p_webdav_username":"","p2p_webdav_password":"","p2p_share_user_pass":null})");
  // The time is 1,700,000,000 seconds plus 123,450,000 nanoseconds. The text form drops the
  // trailing zeros of the fraction, giving ".12345".
  ShareUserPass share{"u", "p",
                      std::chrono::system_clock::time_point(std::chrono::nanoseconds(
                          1'700'000'000'123'450'000)),
                      json::object{{"note", json::array{1, "x"}}}};
  f.P2pShareUserPass = ShareUserPassMap{{"a/", {share}}};
  json::object fj = ToJson(f);
  EXPECT_EQ(json::serialize(fj.at("p2p_share_user_pass")),
            R"({"a/":[{"username":"u","password":"p","expired_at":"2023-11-14T22:13:20.12345Z",)"
            R"("meta_data":{"note":[1,"x"]}}]})");
  auto fennox = FennoxSettingsFromJson(fj);
  ASSERT_TRUE(fennox) << fennox.error().text();
  EXPECT_EQ(*fennox, f);

  // 06:13:20.5 at +08:00 is 22:13:20.5 UTC on the day before, the same second as above plus half a
  // second. The object has no other key, so missing fields are accepted.
  auto offset = ShareUserPassFromJson(json::object{{"expired_at", "2023-11-15T06:13:20.5+08:00"}});
  ASSERT_TRUE(offset) << offset.error().text();
  EXPECT_EQ(offset->ExpiredAt.time_since_epoch(),
            std::chrono::milliseconds(1'700'000'000'500));
}

// A message names the innermost field: the bad value inside "perm" is reported as "admin". A
// negative id counts as a wrong type, and a wrong outermost value is reported under the record's
// own name, "user".
TEST(RecordsTest, WrongTypesAreErrors) {
  struct Case {
    const char* json;
    const char* text;
  } cases[] = {
      {R"({"id":-1})", "json: cannot unmarshal number into field id of type uint"},
      {R"({"username":5})", "json: cannot unmarshal number into field username of type string"},
      {R"({"perm":{"admin":"yes"}})", "json: cannot unmarshal string into field admin of type bool"},
      {R"({"commands":"ls"})", "json: cannot unmarshal string into field commands of type array"},
      {R"([])", "json: cannot unmarshal array into field user of type object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto u = UserFromJson(json::parse(c.json));
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().text(), c.text);
  }
  // Here the JSON type is right but the text is not: one is no timestamp, the other no base64.
  EXPECT_FALSE(ShareUserPassFromJson(json::object{{"expired_at", "yesterday"}}));
  EXPECT_FALSE(SettingsFromJson(json::object{{"key", "!!"}}));
}

TEST_F(StorageTest, DatabaseFileIsPrivateAndLockWaitIsBounded) {
  struct stat st;
  ASSERT_EQ(::stat((dir_.path() + "/svc.db").c_str(), &st), 0);
  // The mask removes the file type bits, leaving the permissions alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The fixture's db_ still holds the lock, so this call waits out its limit of one second and
  // then fails instead of hanging.
  auto second = OpenDatabase(dir_.path() + "/svc.db");
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().IsKind(core::ErrorKind::kUnavailable)) << second.error().text();
}

TEST_F(StorageTest, UsersIdsAreNeverReusedAndNamesAreUnique) {
  User a = user("ann"), b = user("bob");
  ASSERT_TRUE(storage_->Users->Save(a));
  ASSERT_TRUE(storage_->Users->Save(b));
  EXPECT_EQ(a.ID, 1u);
  EXPECT_EQ(b.ID, 2u);

  // The clash has no ID and so counts as an insert; it must be refused and must not replace the
  // stored "ann".
  User clash = user("ann");
  auto r = storage_->Users->Save(clash);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrExist));
  EXPECT_EQ(r.error().text(), "the resource already exists");

  // Deletes the user with the largest id. Only id 1 is left, so taking the largest stored id plus
  // one would hand out 2 again; the expected 3 needs a counter that survives the delete.
  ASSERT_TRUE(storage_->Users->Delete(UserKey(std::string("bob"))));
  User c = user("bob");
  ASSERT_TRUE(storage_->Users->Save(c));
  EXPECT_EQ(c.ID, 3u);  // 2 is gone for good

  // An explicit id replaces that record; the next new one continues after the largest.
  User replaced = user("carl");
  replaced.ID = 10;
  ASSERT_TRUE(storage_->Users->Save(replaced));
  User d = user("dora");
  ASSERT_TRUE(storage_->Users->Save(d));
  EXPECT_EQ(d.ID, 11u);

  auto all = storage_->Users->Gets("/srv");
  ASSERT_TRUE(all);
  std::vector<std::uint64_t> ids;
  for (const User& u : *all) ids.push_back(u.ID);
  // The order is numeric: sorted as text, 10 and 11 would come before 3.
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 3, 10, 11}));
  // The Scope "." joined to "/srv" and cleaned is "/srv". ViewMode and Sorting.By were never set
  // by the test; Clean filled them.
  EXPECT_EQ((*all)[0].Home, "/srv");
  EXPECT_EQ((*all)[0].ViewMode, "list");
  EXPECT_EQ((*all)[0].Sorting.By, "name");
}

TEST_F(StorageTest, UsersGetKeysAndErrors) {
  User a = user("ann");
  // A Scope that begins with "/" becomes Home as it stands, and the base scope passed to Get plays
  // no part.
  a.Scope = "/abs/home";
  ASSERT_TRUE(storage_->Users->Save(a));
  auto byName = storage_->Users->Get("/srv", std::string("ann"));
  ASSERT_TRUE(byName);
  EXPECT_EQ(byName->ID, 1u);
  EXPECT_EQ(byName->Home, "/abs/home");
  auto byId = storage_->Users->Get("/srv", std::uint64_t{1});
  ASSERT_TRUE(byId);
  EXPECT_EQ(byId->Username, "ann");

  // The argument's type picks the variant's alternative, so even a positive signed 1 is refused
  // although user 1 exists.
  auto signedKey = storage_->Users->Get("/srv", std::int64_t{1});
  ASSERT_FALSE(signedKey);
  EXPECT_TRUE(signedKey.error().Is(ErrInvalidDataType));
  EXPECT_FALSE(storage_->Users->Delete(std::int64_t{1}));
  // Both kinds of key take the same route: an unknown id and an unknown name give ErrNotExist from
  // Get and from Delete.
  for (UserKey missing : {UserKey(std::uint64_t{9}), UserKey(std::string("zed"))}) {
    auto g = storage_->Users->Get("/srv", missing);
    ASSERT_FALSE(g);
    EXPECT_TRUE(g.error().Is(ErrNotExist));
    auto d = storage_->Users->Delete(missing);
    ASSERT_FALSE(d);
    EXPECT_TRUE(d.error().Is(ErrNotExist));
  }
  User empty = user("");
  EXPECT_TRUE(storage_->Users->Save(empty).error().Is(ErrEmptyUsername));
  User nopass = user("x");
  nopass.Password.clear();
  EXPECT_TRUE(storage_->Users->Save(nopass).error().Is(ErrEmptyPassword));
}

TEST_F(StorageTest, UsersUpdateNamedFields) {
  User a = user("ann"), b = user("bob");
  ASSERT_TRUE(storage_->Users->Save(a));
  ASSERT_TRUE(storage_->Users->Save(b));

  // The copy carries the ID that Save put into a, and that ID decides which stored record the
  // update changes.
  User change = a;
  change.Locale = "fr";
  change.Scope = "elsewhere";  // not named: stays
  change.Password.clear();     // not named: not checked
  // Only the named fields are checked and written. Locale is not among the checkable fields but
  // can still be stored, and the emptied Password does not stop the call because it is not named.
  ASSERT_TRUE(storage_->Users->Update(change, {"Locale", "ViewMode"}));
  auto got = storage_->Users->Get("/srv", std::uint64_t{1});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Locale, "fr");
  EXPECT_EQ(got->Scope, ".");
  EXPECT_EQ(got->Password, "hash");

  // "bob" belongs to user 2, so user 1 cannot take the name; the same name check holds for a
  // single field as for a whole record.
  change.Username = "bob";
  EXPECT_TRUE(storage_->Users->Update(change, {"Username"}).error().Is(ErrExist));
  change.Username = "anna";
  ASSERT_TRUE(storage_->Users->Update(change, {"Username"}));
  // A rename has to move the lookup by name together with the record: the new name is found and
  // the old one is not.
  EXPECT_TRUE(storage_->Users->Get("/srv", std::string("anna")));
  EXPECT_TRUE(storage_->Users->Get("/srv", std::string("ann")).error().Is(ErrNotExist));
  User fresh = user("ann");  // the old name is free again
  EXPECT_TRUE(storage_->Users->Save(fresh));

  EXPECT_TRUE(storage_->Users->Update(change, {"Nope"}).error().Is(ErrInvalidOption));
  // An update by field never creates a record: an unknown ID is an error even with a valid field
  // name.
  User ghost = user("ghost");
  ghost.ID = 99;
  EXPECT_TRUE(storage_->Users->Update(ghost, {"Locale"}).error().Is(ErrNotExist));
}

TEST_F(StorageTest, SettingsKeyAndDefaults) {
  Settings s;
  // The refused Save must leave nothing behind, which the Get that follows confirms.
  EXPECT_TRUE(storage_->Settings->Save(s).error().Is(ErrEmptyKey));
  EXPECT_TRUE(storage_->Settings->Get().error().Is(ErrNotExist));

  auto key = GenerateKey();
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 64u);
  s.Key = *key;
  ASSERT_TRUE(storage_->Settings->Save(s));
  auto got = storage_->Settings->Get();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Key, *key);
  EXPECT_EQ(got->Defaults.Locale, "en");
  EXPECT_EQ(got->Defaults.ViewMode, "mosaic");
  std::vector<std::string> keys;
  for (const auto& [name, commands] : got->Commands) {
    keys.push_back(name);
    EXPECT_TRUE(commands.empty()) << name;
  }
  // Five events with two prefixes make ten keys, present even though their command lists are
  // empty. They come out sorted, so every "after_" key precedes the "before_" ones.
  EXPECT_EQ(keys, (std::vector<std::string>{"after_copy", "after_delete", "after_rename",
                                            "after_save", "after_upload", "before_copy",
                                            "before_delete", "before_rename", "before_save",
                                            "before_upload"}));
}

TEST_F(StorageTest, ShareLinksExpireAndKeepOrder) {
  std::int64_t now = nowSeconds();
  // The links for "/docs" and user 1 cover the cases of Expire: 0 is permanent, now - 5 is past,
  // now itself already counts as expired, and now + 3600 is still live. The last two differ in
  // owner or path and must not be selected; "/docs/x" shows that the path is matched whole and not
  // as a prefix.
  std::vector<Link> links = {
      {"aaaaaaaa", "/docs", 1, 0, ""},        {"bbbbbbbb", "/docs", 1, now - 5, ""},
      {"cccccccc", "/docs", 1, now, ""},      {"dddddddd", "/docs", 1, now + 3600, "pw"},
      {"eeeeeeee", "/docs", 2, 0, ""},        {"ffffffff", "/docs/x", 1, 0, ""},
  };
  for (const Link& l : links) ASSERT_TRUE(storage_->Share->Save(l));

  auto got = storage_->Share->Gets("/docs", 1);
  ASSERT_TRUE(got);
  std::vector<std::string> hashes;
  for (const Link& l : *got) hashes.push_back(l.Hash);
  // The result is in hash order and keeps the permanent link and the live one.
  EXPECT_EQ(hashes, (std::vector<std::string>{"aaaaaaaa", "dddddddd"}));
  // The two expired links are gone from the store.
  EXPECT_TRUE(storage_->Share->Delete("bbbbbbbb").error().Is(ErrNotExist));
  EXPECT_TRUE(storage_->Share->Delete("cccccccc").error().Is(ErrNotExist));

  auto perm = storage_->Share->GetPermanent("/docs", 2);
  ASSERT_TRUE(perm);
  EXPECT_EQ(perm->Hash, "eeeeeeee");
  EXPECT_TRUE(storage_->Share->GetPermanent("/nothing", 1).error().Is(ErrNotExist));
  EXPECT_TRUE(storage_->Share->Gets("/nothing", 1).error().Is(ErrNotExist));

  // Expiring this very second: already gone.
  ASSERT_TRUE(storage_->Share->Save({"gggggggg", "/g", 1, nowSeconds(), ""}));
  EXPECT_TRUE(storage_->Share->GetByHash("gggggggg").error().Is(ErrNotExist));
  auto live = storage_->Share->GetByHash("dddddddd");
  ASSERT_TRUE(live);
  EXPECT_EQ(live->Pass, "pw");

  // Re-saving a hash under another path moves it in the path index.
  ASSERT_TRUE(storage_->Share->Save({"aaaaaaaa", "/moved", 1, 0, ""}));
  // Of the links under "/docs" for user 1 only "dddddddd" is left: two were deleted as expired and
  // "aaaaaaaa" has just moved.
  EXPECT_EQ(storage_->Share->Gets("/docs", 1)->size(), 1u);
  EXPECT_EQ(storage_->Share->GetPermanent("/moved", 1)->Hash, "aaaaaaaa");
}

// The first Get creates and stores the record but returns it with the share map absent. The second
// reads the stored record and gets an empty map in its place, so the two results differ although
// nothing was set in between.
TEST_F(StorageTest, FennoxFirstGetStoresEmptyRecord) {
  auto first = storage_->Fennox->Get();
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->P2pShareUserPass.has_value());
  EXPECT_TRUE(ToJson(*first).at("p2p_share_user_pass").is_null());
  auto second = storage_->Fennox->Get();
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->P2pShareUserPass.has_value());
  EXPECT_TRUE(second->P2pShareUserPass->empty());

  // Each setter reads the whole record, changes its own fields and stores it again; the final read
  // shows that none of them undid another.
  ASSERT_TRUE(storage_->Fennox->UpdateWebdav("u", "p"));
  ASSERT_TRUE(storage_->Fennox->EnableWebdav(true));
  ASSERT_TRUE(storage_->Fennox->SetP2pUserPass("pu", "pp"));
  auto got = storage_->Fennox->Get();
  EXPECT_EQ(got->WebdavUsername, "u");
  EXPECT_TRUE(got->EnableWebdav);
  EXPECT_EQ(got->P2pWebdavPassword, "pp");
}

// Every call appends one entry to the same list, so two calls that read the same old record would
// lose one of the entries. The lock held from read to write prevents that, and 4 threads with 10
// calls each must leave exactly 40.
TEST_F(StorageTest, FennoxConcurrentSettersLoseNothing) {
  std::string root = dir_.path();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE(storage_->Fennox->SetP2pShareUserPass(root, "/", "u" + std::to_string(t),
                                                          "p", {}, nullptr));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(storage_->Fennox->Get()->P2pShareUserPass->at("/").size(), 40u);
}

TEST_F(StorageTest, FennoxSharePruneAndRename) {
  std::string root = dir_.path() + "/served";
  ASSERT_TRUE(core::MkdirAll(root + "/a/x", 0777));
  ASSERT_TRUE(core::MkdirAll(root + "/kept", 0777));
  // The expiry passed here is the epoch, long past, yet the entries stay: pruning looks at empty
  // lists and missing files, not at dates.
  auto add = [&](const std::string& path) {
    return storage_->Fennox->SetP2pShareUserPass(root, path, "u", "p", {}, json::object{{"k", 1}});
  };
  ASSERT_TRUE(add("a/"));
  ASSERT_TRUE(add("a/x/"));
  ASSERT_TRUE(add("kept/"));
  ASSERT_TRUE(add("missing/"));  // its own key goes at once: the path does not exist
  EXPECT_FALSE(storage_->Fennox->Get()->P2pShareUserPass->contains("missing/"));

  // Removing the folder does not touch the record. Its key stays until the next
  // SetP2pShareUserPass, which checks every key and not just the one it was given.
  std::filesystem::remove(root + "/kept");
  ASSERT_TRUE(add("a/"));  // prunes the key of the removed folder
  // Copies the map out, because the record returned by Get is a temporary that is gone after this
  // statement.
  auto shares = *storage_->Fennox->Get()->P2pShareUserPass;
  EXPECT_FALSE(shares.contains("kept/"));
  EXPECT_EQ(shares.at("a/").size(), 2u);
  EXPECT_EQ(shares.at("a/x/").front().MetaData, (json::value(json::object{{"k", 1}})));

  // a/ moved below itself: a/x/ moves to a/b/x/ once, not again to a/b/b/x/.
  ASSERT_TRUE(storage_->Fennox->RenameP2pShare("a/", "a/b/"));
  // The record is held in a variable for the whole loop; iterating straight over the map inside
  // Get's temporary result could leave the loop with a destroyed map.
  auto keys = [&] {
    std::vector<std::string> out;
    auto record = storage_->Fennox->Get();
    for (const auto& entry : *record->P2pShareUserPass) out.push_back(entry.first);
    return out;
  };
  // The folder a/b was never created, yet both keys remain: a rename only re-keys and does not
  // prune.
  EXPECT_EQ(keys(), (std::vector<std::string>{"a/b/", "a/b/x/"}));

  // A file key moves alone.
  ASSERT_TRUE(storage_->Fennox->RenameP2pShare("a/b/x/", "c"));
  // "c" has no final slash, so only the exact key moves and "a/b/" is left alone.
  EXPECT_EQ(keys(), (std::vector<std::string>{"a/b/", "c"}));
}

}  // namespace
}  // namespace filemanager
