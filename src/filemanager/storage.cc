// The object mapper over the key-value store and the four backends built on it.
//
// Layout: every record is one JSON document. "User" maps the 8-byte big-endian id to a user;
// "User.Username" maps the SHA-256 of a user name to its id (the unique index); "Link" maps a
// link's hash to the link; "Link.Path" maps SHA-256(path) + hash to nothing (the secondary
// index, scanned from the digest); "counters" keeps the last id given out per bucket, so ids
// are never reused. Index keys are digests because the store caps key length.
#include "filemanager/storage.h"

#include <openssl/sha.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <chrono>

namespace filemanager {
namespace {

namespace json = boost::json;

// Holds single records under fixed keys: "settings", "fennox" and "version".
constexpr std::string_view kConfigBucket = "config";
constexpr std::string_view kUserBucket = "User";
constexpr std::string_view kUsernameIndex = "User.Username";
constexpr std::string_view kLinkBucket = "Link";
constexpr std::string_view kLinkPathIndex = "Link.Path";
constexpr std::string_view kCounters = "counters";

// Fills the key from its last byte backwards, so the most significant byte comes first and byte
// order equals numeric order: id 258 ends in the bytes 1, 2 and sorts after 255. Gets relies on
// this for its id order.
std::string idKey(std::uint64_t id) {
  std::string key(8, '\0');
  for (int i = 7; i >= 0; --i) {
    key[static_cast<std::size_t>(i)] = static_cast<char>(id & 0xff);
    id >>= 8;
  }
  return key;
}

// Reverses idKey. The loop variable is unsigned so that a byte of 0x80 or more is not
// sign-extended over the bits already gathered. An empty key gives 0.
std::uint64_t keyId(std::string_view key) {
  std::uint64_t id = 0;
  for (unsigned char c : key) id = (id << 8) | c;
  return id;
}

// Returns the 32 raw bytes, not hex. The fixed length lets Select cut a "Link.Path" key into
// digest and hash without a separator.
std::string digest(std::string_view text) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out);
  return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

// Text that is not valid JSON becomes a kInternal error; valid JSON goes to decode, whose own
// error is passed on unchanged.
template <typename R, typename Decode>
core::Result<R> parseRecord(std::string_view text, Decode decode) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return core::Fail(core::ErrorKind::kInternal, "corrupt record: " + ec.message());
  return decode(v);
}

template <typename R>
std::string serialize(const R& record) {
  return json::serialize(ToJson(record));
}

// Runs fn with the named bucket of a read transaction; a missing bucket is ErrNotExist.
core::Result<void> viewBucket(core::KvStore& db, std::string_view name,
                              const std::function<core::Result<void>(core::Bucket&)>& fn) {
  // fn can report only success or an error, so callers move what they read into a local declared
  // outside the lambda.
  return db.View([&](core::ReadTx& tx) -> core::Result<void> {
    auto bucket = tx.GetBucket(name);
    if (!bucket) return std::unexpected(ErrNotExist);
    return fn(*bucket);
  });
}

// Creates the bucket when it is missing, so writers work on a new database, where viewBucket would
// answer ErrNotExist.
core::Result<core::Bucket> bucket(core::WriteTx& tx, std::string_view name) {
  return tx.CreateBucketIfNotExists(name);
}

// ---- config values ----

template <typename R, typename Decode>
core::Result<R> getConfig(core::KvStore& db, std::string_view key, Decode decode) {
  // R must be default-constructible: this empty value is overwritten inside the transaction and
  // returned only when the read succeeded.
  R out;
  auto r = viewBucket(db, kConfigBucket, [&](core::Bucket& b) -> core::Result<void> {
    auto value = b.Get(key);
    if (!value) return std::unexpected(ErrNotExist);
    auto record = parseRecord<R>(*value, decode);
    if (!record) return std::unexpected(record.error());
    out = std::move(*record);
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

// Replaces the whole value without reading the old one, so of two writers the later one wins. A
// caller that changes part of a record must guard its own read and write.
core::Result<void> putConfig(core::KvStore& db, std::string_view key, std::string_view value) {
  return db.Update([&](core::WriteTx& tx) -> core::Result<void> {
    auto b = bucket(tx, kConfigBucket);
    if (!b) return std::unexpected(b.error());
    return b->Put(key, value);
  });
}

// ---- users ----

core::Result<User> readUser(core::Bucket& users, std::uint64_t id) {
  auto value = users.Get(idKey(id));
  if (!value) return std::unexpected(ErrNotExist);
  return parseRecord<User>(*value, UserFromJson);
}

// Writes user under its id with its index entry, dropping the index entry of the record it
// replaces. The name must be free or already the user's own.
core::Result<void> writeUser(core::WriteTx& tx, const User& user) {
  auto users = bucket(tx, kUserBucket);
  if (!users) return std::unexpected(users.error());
  auto names = bucket(tx, kUsernameIndex);
  if (!names) return std::unexpected(names.error());
  std::string key = idKey(user.ID);
  std::string nameKey = digest(user.Username);
  // The clash test comes before any index or record write. If the name's entry holds id 3, saving
  // user 7 under that name is ErrExist, while saving user 3 again passes.
  if (auto owner = names->Get(nameKey); owner && keyId(*owner) != user.ID) {
    return std::unexpected(ErrExist);
  }
  // The old name is known only from the stored record, so a record that cannot be parsed stops the
  // write instead of leaving its index entry behind.
  if (auto old = users->Get(key)) {
    auto previous = parseRecord<User>(*old, UserFromJson);
    if (!previous) return std::unexpected(previous.error());
    // After a rename the old name's entry must go, or the name would stay taken and still lead to
    // this user. With an unchanged name the Put below just rewrites the same entry.
    if (previous->Username != user.Username) {
      if (auto d = names->Delete(digest(previous->Username)); !d) return d;
    }
  }
  if (auto p = names->Put(nameKey, key); !p) return p;
  return users->Put(key, serialize(user));
}

// Copies one named field of from into to; false for a name no user field has.
bool copyUserField(User& to, const User& from, std::string_view field) {
  // Names are case-sensitive. ID is not among them, so a field update cannot move a record to
  // another id. A new user field needs a line here before UpdateField can write it.
  if (field == "Username") to.Username = from.Username;
  else if (field == "Password") to.Password = from.Password;
  else if (field == "Scope") to.Scope = from.Scope;
  else if (field == "Locale") to.Locale = from.Locale;
  else if (field == "LockPassword") to.LockPassword = from.LockPassword;
  else if (field == "ViewMode") to.ViewMode = from.ViewMode;
  else if (field == "Perm") to.Perm = from.Perm;
  else if (field == "Commands") to.Commands = from.Commands;
  else if (field == "Sorting") to.Sorting = from.Sorting;
  else if (field == "Rules") to.Rules = from.Rules;
  else return false;
  return true;
}

// Each method does its work in one transaction, so the record and its name index are read or
// changed together. Only a reference to the database is held.
class usersBackend : public UsersBackend {
 public:
  explicit usersBackend(core::KvStore& db) : db_(db) {}

  core::Result<User> GetByID(std::uint64_t id) override {
    User out;
    auto r = viewBucket(db_, kUserBucket, [&](core::Bucket& b) -> core::Result<void> {
      auto user = readUser(b, id);
      if (!user) return std::unexpected(user.error());
      out = std::move(*user);
      return {};
    });
    if (!r) return std::unexpected(r.error());
    return out;
  }

  core::Result<User> GetByUsername(const std::string& name) override {
    User out;
    auto r = db_.View([&](core::ReadTx& tx) -> core::Result<void> {
      // Both lookups share one read transaction, so no rename or delete can fall between finding
      // the id and reading the record. A missing bucket means no user was ever stored.
      auto names = tx.GetBucket(kUsernameIndex);
      auto users = tx.GetBucket(kUserBucket);
      if (!names || !users) return std::unexpected(ErrNotExist);
      auto id = names->Get(digest(name));
      if (!id) return std::unexpected(ErrNotExist);
      auto user = readUser(*users, keyId(*id));
      if (!user) return std::unexpected(user.error());
      out = std::move(*user);
      return {};
    });
    if (!r) return std::unexpected(r.error());
    return out;
  }

  core::Result<std::vector<User>> Gets() override {
    std::vector<User> out;
    // The ForEach callback can only say whether to go on, so a parse error is kept here and
    // returned after the scan. One bad record fails the whole call; no partial list is returned.
    std::optional<core::Error> failure;
    auto r = viewBucket(db_, kUserBucket, [&](core::Bucket& b) {
      return b.ForEach([&](std::string_view, std::string_view value) {
        auto user = parseRecord<User>(value, UserFromJson);
        if (!user) {
          failure = user.error();
          return false;
        }
        out.push_back(std::move(*user));
        return true;
      });
    });
    // A missing bucket is no error here: it means there are no users yet, and the list stays
    // empty.
    if (!r && !r.error().Is(ErrNotExist)) return std::unexpected(r.error());
    if (failure) return std::unexpected(*failure);
    return out;
  }

  core::Result<void> Save(User& user) override {
    // Work on a copy, so the caller's user does not get an id when the transaction fails.
    User saved = user;
    auto r = db_.Update([&](core::WriteTx& tx) -> core::Result<void> {
      auto counters = bucket(tx, kCounters);
      if (!counters) return std::unexpected(counters.error());
      // Without a counter the last id is 0, so the first user gets id 1. The counter is stored
      // under the bucket's own name, in the same form as a user key.
      std::uint64_t last = 0;
      if (auto v = counters->Get(kUserBucket)) last = keyId(*v);
      if (saved.ID == 0) saved.ID = last + 1;
      // The counter only moves up. With it at 5, a new user gets 6 and sets it to 6; a given id of
      // 10 raises it to 10, so the next new user gets 11; saving id 3 leaves it alone.
      if (saved.ID > last) {
        if (auto p = counters->Put(kUserBucket, idKey(saved.ID)); !p) return p;
      }
      return writeUser(tx, saved);
    });
    if (!r) return r;
    user.ID = saved.ID;
    return {};
  }

  core::Result<void> UpdateField(const User& user, const std::string& field) override {
    return db_.Update([&](core::WriteTx& tx) -> core::Result<void> {
      auto users = bucket(tx, kUserBucket);
      if (!users) return std::unexpected(users.error());
      auto stored = readUser(*users, user.ID);
      if (!stored) return std::unexpected(stored.error());
      // Only the named field is taken from user; the others keep their stored values, even where
      // user differs. An unknown id is reported before an unknown field.
      if (!copyUserField(*stored, user, field)) return std::unexpected(ErrInvalidOption);
      // Goes through writeUser so that a changed Username is checked for a clash and its index
      // entry moved.
      return writeUser(tx, *stored);
    });
  }

  core::Result<void> DeleteByID(std::uint64_t id) override {
    return db_.Update([&](core::WriteTx& tx) -> core::Result<void> {
      auto users = bucket(tx, kUserBucket);
      if (!users) return std::unexpected(users.error());
      // The record is read first because the index entry to delete is found from its stored name.
      // The counter is left as it is, which keeps the id from being given out again.
      auto stored = readUser(*users, id);
      if (!stored) return std::unexpected(stored.error());
      auto names = bucket(tx, kUsernameIndex);
      if (!names) return std::unexpected(names.error());
      if (auto d = names->Delete(digest(stored->Username)); !d) return d;
      return users->Delete(idKey(id));
    });
  }

 private:
  core::KvStore& db_;
};

// ---- share links ----

core::Result<Link> readLink(core::Bucket& links, const std::string& hash) {
  auto value = links.Get(hash);
  if (!value) return std::unexpected(ErrNotExist);
  return parseRecord<Link>(*value, LinkFromJson);
}

// Keeps "Link" and "Link.Path" in step: Save and Delete change both within one transaction. Expiry
// is not judged here; that is ShareStore's part.
class shareBackend : public ShareBackend {
 public:
  explicit shareBackend(core::KvStore& db) : db_(db) {}

  core::Result<Link> GetByHash(const std::string& hash) override {
    Link out;
    auto r = viewBucket(db_, kLinkBucket, [&](core::Bucket& b) -> core::Result<void> {
      auto link = readLink(b, hash);
      if (!link) return std::unexpected(link.error());
      out = std::move(*link);
      return {};
    });
    if (!r) return std::unexpected(r.error());
    return out;
  }

  core::Result<std::vector<Link>> Select(const std::string& path, std::uint64_t userID,
                                         std::optional<std::int64_t> expire) override {
    std::vector<Link> out;
    std::optional<core::Error> failure;
    auto r = db_.View([&](core::ReadTx& tx) -> core::Result<void> {
      auto index = tx.GetBucket(kLinkPathIndex);
      auto links = tx.GetBucket(kLinkBucket);
      // Missing buckets give an empty list, unlike GetByHash, which answers ErrNotExist;
      // ShareStore turns the empty list into that error.
      if (!index || !links) return {};
      std::string prefix = digest(path);
      return index->ForEach(
          [&](std::string_view key, std::string_view) {
            // Keys with the same digest lie next to each other, so the first key with another
            // prefix ends the scan. Within the prefix they differ only in the hash, which gives
            // the hash order.
            if (!key.starts_with(prefix)) return false;
            // What follows the 32 digest bytes is the link's hash. An index entry whose link is
            // missing or unreadable fails the whole Select.
            auto link = readLink(*links, std::string(key.substr(prefix.size())));
            if (!link) {
              failure = link.error();
              return false;
            }
            // The index knows nothing of the owner, so links by other users of the same path are
            // dropped here. An unset expire accepts every link, while 0 accepts only permanent
            // ones.
            if (link->Path == path && link->UserID == userID &&
                (!expire || link->Expire == *expire)) {
              out.push_back(std::move(*link));
            }
            return true;
          },
          prefix);
    });
    if (!r) return std::unexpected(r.error());
    if (failure) return std::unexpected(*failure);
    return out;
  }

  core::Result<void> Save(const Link& link) override {
    return db_.Update([&](core::WriteTx& tx) -> core::Result<void> {
      auto links = bucket(tx, kLinkBucket);
      if (!links) return std::unexpected(links.error());
      auto index = bucket(tx, kLinkPathIndex);
      if (!index) return std::unexpected(index.error());
      // A link saved again under another path would otherwise still be listed under the old one:
      // moving it from "/a" to "/b" must remove the "/a" entry. A hash not stored yet has nothing
      // to remove.
      if (auto old = readLink(*links, link.Hash)) {
        if (auto d = index->Delete(digest(old->Path) + old->Hash); !d) return d;
      }
      // The value is empty because the key already carries both the path's digest and the hash.
      if (auto p = index->Put(digest(link.Path) + link.Hash, ""); !p) return p;
      return links->Put(link.Hash, serialize(link));
    });
  }

  core::Result<void> Delete(const std::string& hash) override {
    return db_.Update([&](core::WriteTx& tx) -> core::Result<void> {
      auto links = bucket(tx, kLinkBucket);
      if (!links) return std::unexpected(links.error());
      // The index key needs the link's path, which the caller does not pass, so the stored link is
      // read first. An unknown hash ends here with ErrNotExist.
      auto old = readLink(*links, hash);
      if (!old) return std::unexpected(old.error());
      auto index = bucket(tx, kLinkPathIndex);
      if (!index) return std::unexpected(index.error());
      if (auto d = index->Delete(digest(old->Path) + old->Hash); !d) return d;
      return links->Delete(hash);
    });
  }

 private:
  core::KvStore& db_;
};

// ---- the two config records ----

class settingsBackend : public SettingsBackend {
 public:
  explicit settingsBackend(core::KvStore& db) : db_(db) {}
  core::Result<Settings> Get() override {
    // Before the first Save this is ErrNotExist, whether the bucket or only the key is missing.
    return getConfig<Settings>(db_, "settings", SettingsFromJson);
  }
  core::Result<void> Save(const Settings& s) override {
    return putConfig(db_, "settings", serialize(s));
  }

 private:
  core::KvStore& db_;
};

// Works as settingsBackend does, under the key "fennox". It takes no lock between a Get and a
// Save; FennoxStore holds its own around the pair.
class fennoxBackend : public FennoxBackend {
 public:
  explicit fennoxBackend(core::KvStore& db) : db_(db) {}
  core::Result<FennoxSettings> Get() override {
    return getConfig<FennoxSettings>(db_, "fennox", FennoxSettingsFromJson);
  }
  core::Result<void> Save(const FennoxSettings& s) override {
    return putConfig(db_, "fennox", serialize(s));
  }

 private:
  core::KvStore& db_;
};

}  // namespace

core::Result<std::unique_ptr<core::KvStore>> OpenDatabase(const std::string& path) {
  core::KvOptions options;
  // Octal: read and write for the file's owner, nothing for anyone else.
  options.fileMode = 0600;
  options.lockTimeout = std::chrono::seconds(1);
  return core::KvStore::Open(path, options);
}

core::Result<std::unique_ptr<Storage>> NewStorage(core::KvStore& db) {
  // Written on each call, before any store is built, so a database that cannot be written is
  // noticed here. It also creates the config bucket.
  if (auto r = putConfig(db, "version", "2"); !r) return std::unexpected(r.error());
  auto s = std::make_unique<Storage>();
  // Each store owns its backend, and all four backends refer to the same db.
  s->Users = std::make_unique<UsersStore>(std::make_unique<usersBackend>(db));
  s->Share = std::make_unique<ShareStore>(std::make_unique<shareBackend>(db));
  s->Settings = std::make_unique<SettingsStore>(std::make_unique<settingsBackend>(db));
  s->Fennox = std::make_unique<FennoxStore>(std::make_unique<fennoxBackend>(db));
  return s;
}

}  // namespace filemanager
