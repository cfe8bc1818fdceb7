#include "filemanager/users.h"

#include <gtest/gtest.h>

#include "core/file_util.h"
#include "testing/util.h"

namespace filemanager {
namespace {

using core::testing::TempDir;

// The order of the steps shows in the results: "../../etc" loses both ".." to give "//etc",
// becomes "--etc" and ends as "-etc". "..." loses one pair and keeps the last dot.
TEST(CleanUsernameTest, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"John Doe", "John-Doe"},
      {"  ann  ", "ann"},
      {"***", "-"},
      {"a..b", "ab"},
      {"...", "."},
      {"../../etc", "-etc"},
      {"mail@host_x-y.z", "mail@host_x-y.z"},
      {"a / b", "a-b"},
      {"J\xC3\xBCrgen M\xC3\xBCller", "J-rgen-M-ller"},  // one "-" per character, not per byte
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleanUsername(c.in), c.out);
  }
}

TEST(MakeUserDirTest, HomesInsideTheServedFolder) {
  TempDir dir;
  std::string served = dir.path();
  Settings s;
  s.Defaults.Scope = ".";

  // With CreateUserDir off, the scope still comes back trimmed and cleaned, but nothing is created
  // on disk.
  auto off = MakeUserDir(s, "John Doe", " ./ ", served);
  ASSERT_TRUE(off);
  EXPECT_EQ(*off, ".");
  EXPECT_FALSE(core::Exists(served + "/users"));

  s.CreateUserDir = true;
  // The scope equals the default one, so the home is built from the user name.
  auto home = MakeUserDir(s, "John Doe", ".", served);
  ASSERT_TRUE(home) << home.error().text();
  EXPECT_EQ(*home, "./users/John-Doe");
  EXPECT_TRUE(core::Exists(served + "/users/John-Doe"));

  // "***" cleans to "-", which cannot name a home. The empty scope takes the default route here,
  // otherwise the name would not matter.
  auto bad = MakeUserDir(s, "***", "", served);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "invalid user for home dir creation");

  struct Case {
    const char* scope;
    const char* created;
  } cases[] = {{"team/a", "/team/a"}, {"/abs/b", "/abs/b"}, {"../../out", "/out"}};
  // An explicit scope is returned as given, while the folder is made inside served: "../../out"
  // cannot climb and lands at "/out" there.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scope);
    auto r = MakeUserDir(s, "x", c.scope, served);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, c.scope);
    EXPECT_TRUE(core::Exists(served + c.created));
  }
}

TEST(PasswordTest, BcryptCostTenAndCheck) {
  auto hash = HashPwd("s3cret");
  ASSERT_TRUE(hash) << hash.error().text();
  // The prefix carries the bcrypt variant and the cost, 10.
  EXPECT_TRUE(hash->starts_with("$2b$10$")) << *hash;
  EXPECT_TRUE(CheckPwd("s3cret", *hash));
  EXPECT_FALSE(CheckPwd("s3cret!", *hash));
  // A malformed hash counts as a mismatch, not as an error.
  EXPECT_FALSE(CheckPwd("s3cret", "not a hash"));
  EXPECT_NE(*HashPwd("s3cret"), *hash);  // salted
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  // A common prefix is not enough: the lengths must agree too.
  EXPECT_FALSE(ConstantTimeEqual("abc", "ab"));
}

TEST(GetUserTest, BodyErrors) {
  EXPECT_TRUE(getUser("").error().Is(ErrEmptyRequest));
  EXPECT_FALSE(getUser("{not json"));
  EXPECT_TRUE(getUser(R"({"what":"share"})").error().Is(ErrInvalidDataType));
  // "which" must be an array, even for a single name.
  EXPECT_FALSE(getUser(R"({"what":"user","which":"all"})"));
  // A number in quotes is not accepted as an id.
  EXPECT_FALSE(getUser(R"({"what":"user","data":{"id":"1"}})"));
  auto ok = getUser(R"({"what":"user","which":["locale"],"data":{"id":3,"locale":"de"}})");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->Which, std::vector<std::string>{"locale"});
  EXPECT_EQ(ok->Data.ID, 3u);
  EXPECT_EQ(ok->Data.Locale, "de");
}

// Gives each test a fresh database with "bob" as its first user. Saving fills in the id, 1, which
// the tests rely on as routeID.
class UserRulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = std::move(*OpenDatabase(dir_.path() + "/u.db"));
    storage_ = std::move(*NewStorage(*db_));
    stored_.Username = "bob";
    stored_.Password = *HashPwd("old");
    ASSERT_TRUE(storage_->Users->Save(stored_));
  }

  // Starts from the stored user, so the id in the data is 1 and only the password differs. It is
  // plain text here, as a client would send it, and empty unless given.
  ModifyUserRequest request(std::vector<std::string> which, std::string password = "") {
    ModifyUserRequest req{"user", std::move(which), stored_};
    req.Data.Password = std::move(password);
    return req;
  }

  // Members are destroyed in reverse order, so the storage goes before the database it uses, and
  // the database before its folder.
  TempDir dir_;
  std::unique_ptr<core::KvStore> db_;
  std::unique_ptr<Storage> storage_;
  User stored_;
};

TEST_F(UserRulesTest, UpdateRefusals) {
  User self = stored_, locked = stored_, admin = stored_;
  // Neither variant is saved: the lock and the admin right are taken from the acting user, not
  // from the stored record.
  locked.LockPassword = true;
  admin.Perm.Admin = true;
  // Each row isolates one reason to refuse. "other id" sends data with id 1 to route 2, and
  // "scope" shows that one restricted field refuses the request even beside a permitted one.
  struct Case {
    const char* name;
    std::vector<std::string> which;
    const User* acting;
    std::uint64_t routeID;
    const char* password;
    int status;  // 0: go on with the update
  } cases[] = {
      {"other id", {"locale"}, &self, 2, "new", 400},
      {"all by non-admin", {"all"}, &self, 1, "new", 403},
      {"locked password", {"password"}, &locked, 1, "new", 403},
      {"empty password", {"password"}, &self, 1, "", 400},
      {"scope", {"locale", "scope"}, &self, 1, "new", 403},
      {"perm", {"perm"}, &self, 1, "new", 403},
      {"username", {"username"}, &self, 1, "new", 403},
      {"lock", {"lockPassword"}, &self, 1, "new", 403},
      {"commands", {"commands"}, &self, 1, "new", 403},
      {"rules", {"rules"}, &self, 1, "new", 403},
      {"admin may", {"perm", "rules", "password"}, &admin, 1, "new", 0},
      {"locked admin", {"password"}, &admin, 1, "new", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, because preparing a request may hash the password inside it.
    auto req = request(c.which, c.password);
    UserUpdate plan = PrepareUserUpdate(req, c.routeID, *c.acting, *storage_->Users, "/srv");
    EXPECT_EQ(plan.refusal ? plan.refusal->status : 0, c.status);
  }
}

TEST_F(UserRulesTest, UpdateWritesNamedFieldsAndAllKeepsPassword) {
  User admin = stored_;
  admin.Perm.Admin = true;
  auto req = request({"password", "viewMode"}, "new");
  req.Data.ViewMode = "mosaic";
  UserUpdate plan = PrepareUserUpdate(req, 1, stored_, *storage_->Users, "/srv");
  ASSERT_FALSE(plan.refusal);
  // Request names come back in the spelling the store expects, in the order they were asked for.
  EXPECT_EQ(plan.fields, (std::vector<std::string>{"Password", "ViewMode"}));
  // req.Data now holds the hash, so it can be written as it is.
  ASSERT_TRUE(storage_->Users->Update(req.Data, plan.fields));
  auto got = storage_->Users->Get("/srv", std::uint64_t{1});
  EXPECT_TRUE(CheckPwd("new", got->Password));
  EXPECT_EQ(got->ViewMode, "mosaic");

  auto all = request({"all"});  // empty password: the stored one stays
  all.Data.Locale = "fr";
  // The acting user must be an admin, as "all" is refused to others.
  plan = PrepareUserUpdate(all, 1, admin, *storage_->Users, "/srv");
  ASSERT_FALSE(plan.refusal);
  // An empty list makes Update save the whole record.
  EXPECT_TRUE(plan.fields.empty());
  ASSERT_TRUE(storage_->Users->Update(all.Data, plan.fields));
  got = storage_->Users->Get("/srv", std::uint64_t{1});
  // The request was copied from a record with the "old" hash and then emptied, so "new" can only
  // match if the password was read back from the store.
  EXPECT_TRUE(CheckPwd("new", got->Password));
  EXPECT_EQ(got->Locale, "fr");
}

TEST_F(UserRulesTest, Create) {
  Settings s;
  s.Defaults.Scope = ".";
  s.CreateUserDir = true;
  auto withWhich = request({"all"}, "pw");
  // Refused for its "which" alone, since the password is present.
  EXPECT_EQ(PrepareUserCreate(withWhich, s, dir_.path())->status, 400);
  auto noPassword = request({});
  auto refused = PrepareUserCreate(noPassword, s, dir_.path());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_TRUE(refused->error->Is(ErrEmptyPassword));

  auto req = request({}, "pw");
  // Clears the id copied from bob, so that saving assigns a new one, 2, instead of replacing him.
  req.Data.ID = 0;
  req.Data.Username = "John Doe";
  req.Data.Scope = ".";
  EXPECT_FALSE(PrepareUserCreate(req, s, dir_.path()));
  EXPECT_EQ(req.Data.Scope, "./users/John-Doe");
  EXPECT_TRUE(CheckPwd("pw", req.Data.Password));
  ASSERT_TRUE(storage_->Users->Save(req.Data));
  EXPECT_EQ(req.Data.ID, 2u);
}

}  // namespace
}  // namespace filemanager
