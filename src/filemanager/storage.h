// The file manager's database and its four stores: users, share links, settings and product
// settings. Each store keeps its record rules here and reaches the database through a narrow
// backend interface, so the rules do not depend on the object store underneath.
//
// Thread-safety: every store is safe for concurrent use; the database serialises writes itself.
// The product settings store holds its own lock from the read to the write of every setter.
// All calls block on the database (short transactions); none waits on the network.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/kv_store.h"
#include "core/thread_copies.h"
#include "filemanager/errors.h"
#include "filemanager/records.h"

namespace filemanager {

// Opens (creating when missing, mode 0600) the database file at path. Waits at most one second
// for a lock held by another opener, then fails with kUnavailable.
core::Result<std::unique_ptr<core::KvStore>> OpenDatabase(const std::string& path);

// ---- Users ----

// A user is looked up by id or by user name. A signed id is a caller's mistake
// (ErrInvalidDataType), kept apart so that a negative number never reads as a huge id.
using UserKey = std::variant<std::uint64_t, std::string, std::int64_t>;

// The fields Clean checks when it is given none, in this order.
inline const std::vector<std::string>& CheckableUserFields() {
  static const std::vector<std::string> fields{"Username", "Password", "Scope", "ViewMode",
                                               "Commands", "Sorting", "Rules"};
  return fields;
}

// Checks and fills the named fields (all checkable ones when fields is empty): an empty
// Username is ErrEmptyUsername, an empty Password ErrEmptyPassword; an empty ViewMode becomes
// "list", an empty Sorting.By "name". Then, when the user has no Home yet, sets it: the Scope
// itself when it begins with "/", else baseScope joined with the Scope, cleaned.
core::Result<void> Clean(User& user, std::string_view baseScope,
                         const std::vector<std::string>& fields = {});

class UsersBackend {
 public:
  virtual ~UsersBackend() = default;
  virtual core::Result<User> GetByID(std::uint64_t id) = 0;                // ErrNotExist
  virtual core::Result<User> GetByUsername(const std::string& name) = 0;   // ErrNotExist
  virtual core::Result<std::vector<User>> Gets() = 0;                      // id order
  // Inserts (ID 0: the next id) or replaces by ID; a user-name clash is ErrExist.
  virtual core::Result<void> Save(User& user) = 0;
  // Writes the named field of the stored record with user's value; ErrNotExist when absent,
  // ErrExist on a user-name clash, ErrInvalidOption for a field no record has.
  virtual core::Result<void> UpdateField(const User& user, const std::string& field) = 0;
  virtual core::Result<void> DeleteByID(std::uint64_t id) = 0;             // ErrNotExist
};

class UsersStore {
 public:
  explicit UsersStore(std::unique_ptr<UsersBackend> backend) : back_(std::move(backend)) {}

  // By id (uint64) or user name; a signed key is ErrInvalidDataType; missing is ErrNotExist.
  // The user is cleaned (Clean with baseScope) before it is returned.
  core::Result<User> Get(std::string_view baseScope, const UserKey& key);
  // Every user in id order, each cleaned; none is an empty list.
  core::Result<std::vector<User>> Gets(std::string_view baseScope);
  // Cleans (every checkable field), then stores the whole record; a new user gets its id.
  core::Result<void> Save(User& user);
  // Cleans the named fields (or all), then stores the whole record (no fields) or writes each
  // named field ("ViewMode", "Password" ...) of the stored record in order, stopping at the
  // first error.
  core::Result<void> Update(User& user, const std::vector<std::string>& fields = {});
  core::Result<void> Delete(const UserKey& key);

 private:
  std::unique_ptr<UsersBackend> back_;
};

// ---- Share links ----

class ShareBackend {
 public:
  virtual ~ShareBackend() = default;
  virtual core::Result<Link> GetByHash(const std::string& hash) = 0;  // ErrNotExist
  // Links with exactly this path and owner, in hash order; expire filters when set.
  virtual core::Result<std::vector<Link>> Select(const std::string& path, std::uint64_t userID,
                                                 std::optional<std::int64_t> expire) = 0;
  virtual core::Result<void> Save(const Link& link) = 0;         // replaces the same hash
  virtual core::Result<void> Delete(const std::string& hash) = 0;  // ErrNotExist
};

class ShareStore {
 public:
  explicit ShareStore(std::unique_ptr<ShareBackend> backend) : back_(std::move(backend)) {}

  // ErrNotExist when missing or expired (Expire not 0 and not after now); an expired link is
  // deleted.
  core::Result<Link> GetByHash(const std::string& hash);
  // The first permanent link of this path and owner; ErrNotExist when none.
  core::Result<Link> GetPermanent(const std::string& path, std::uint64_t userID);
  // The links of this path and owner; expired ones are deleted and left out; ErrNotExist when
  // the store has none (expired ones included).
  core::Result<std::vector<Link>> Gets(const std::string& path, std::uint64_t userID);
  core::Result<void> Save(const Link& link);
  core::Result<void> Delete(const std::string& hash);

 private:
  std::unique_ptr<ShareBackend> back_;
};

// ---- Settings ----

// The hook events every settings record carries "before_" and "after_" lists for.
inline constexpr std::string_view defaultEvents[] = {"save", "copy", "rename", "upload", "delete"};

class SettingsBackend {
 public:
  virtual ~SettingsBackend() = default;
  virtual core::Result<Settings> Get() = 0;  // ErrNotExist
  virtual core::Result<void> Save(const Settings& settings) = 0;
};

class SettingsStore {
 public:
  explicit SettingsStore(std::unique_ptr<SettingsBackend> backend) : back_(std::move(backend)) {}

  core::Result<Settings> Get();  // ErrNotExist before the first Save
  // An empty Key is ErrEmptyKey and stores nothing. Otherwise fills the defaults into settings
  // (locale "en", view mode "mosaic", the ten hook keys ...) and stores it.
  core::Result<void> Save(Settings& settings);

 private:
  std::unique_ptr<SettingsBackend> back_;
};

// 64 bytes from the system's cryptographic random source.
core::Result<std::string> GenerateKey();

// ---- Product settings ----

class FennoxBackend {
 public:
  virtual ~FennoxBackend() = default;
  virtual core::Result<FennoxSettings> Get() = 0;  // ErrNotExist
  virtual core::Result<void> Save(const FennoxSettings& settings) = 0;
};

class FennoxStore {
 public:
  explicit FennoxStore(std::unique_ptr<FennoxBackend> backend);

  // The record; a missing one is created empty, stored and returned with the write's result
  // (its share map absent); a stored one without a share map gets an empty map. Does not lock.
  core::Result<FennoxSettings> Get();
  // The record as Get gives it, kept in memory until the next change: for the readers on every
  // request (the credential checks). Every write goes through this store (the database file is
  // locked to this process), and a change is seen by every call that begins after the setter
  // returned. Each thread keeps a copy of its own (core::ThreadCopies).
  core::Result<std::shared_ptr<const FennoxSettings>> Current();

  core::Result<void> UpdateWebdav(const std::string& username, const std::string& password);
  core::Result<void> EnableWebdav(bool on);
  core::Result<void> SetP2pUserPass(const std::string& username, const std::string& password);
  // Appends credentials under path, then drops every key whose list is empty or whose file
  // (prefix joined with the key) no longer exists. prefix is the served folder.
  core::Result<void> SetP2pShareUserPass(const std::string& prefix, const std::string& path,
                                         const std::string& username,
                                         const std::string& password,
                                         std::chrono::system_clock::time_point expiredAt,
                                         boost::json::value metaData);
  // Moves the list of oldPath to newPath; when both end with "/", also every key that began
  // with oldPath before the call, re-keyed once (first occurrence replaced).
  core::Result<void> RenameP2pShare(const std::string& oldPath, const std::string& newPath);

 private:
  // Read, change, store under mu_.
  template <typename F>
  core::Result<void> modify(F&& change);

  std::unique_ptr<FennoxBackend> back_;
  std::mutex mu_;
  core::ThreadCopies<FennoxSettings> current_;  // what Current gives; changed after each write
};

// ---- The whole ----

struct Storage {
  std::unique_ptr<UsersStore> Users;
  std::unique_ptr<ShareStore> Share;
  std::unique_ptr<SettingsStore> Settings;
  std::unique_ptr<FennoxStore> Fennox;
};

// Builds the four stores over db and writes "config"/"version" = 2; a write error is returned
// and no Storage is made. db must outlive the Storage.
core::Result<std::unique_ptr<Storage>> NewStorage(core::KvStore& db);

}  // namespace filemanager
