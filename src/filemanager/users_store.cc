/*
 * Checks user records and fills in their defaults on the way between callers and the storage
 * behind back_. Reads fetch a record and then run Clean with the caller's base scope, which is
 * what gives the returned user a Home. Writes run Clean first with an empty base, so an invalid
 * record is refused before back_ sees it.
 */
#include <algorithm>

#include "core/file_util.h"
#include "filemanager/storage.h"

namespace filemanager {

// Stops at the first empty name or password, while an empty ViewMode or Sorting.By is filled in. A
// field name not listed here passes without a check.
core::Result<void> Clean(User& user, std::string_view baseScope,
                         const std::vector<std::string>& fields) {
  const std::vector<std::string>& names = fields.empty() ? CheckableUserFields() : fields;
  for (const std::string& field : names) {
    if (field == "Username") {
      if (user.Username.empty()) return std::unexpected(ErrEmptyUsername);
    } else if (field == "Password") {
      if (user.Password.empty()) return std::unexpected(ErrEmptyPassword);
    } else if (field == "ViewMode") {
      if (user.ViewMode.empty()) user.ViewMode = "list";
    } else if (field == "Sorting") {
      if (user.Sorting.By.empty()) user.Sorting.By = "name";
    }
    // "Commands" and "Rules" are never absent here, "Scope" needs nothing.
  }
  // A Home already set is kept, so a record whose Scope changes needs Home emptied to get a new
  // one.
  if (user.Home.empty()) {
    std::string home = user.Scope.starts_with('/') ? user.Scope
                                                   : core::JoinPath(baseScope, user.Scope);
    // Without an absolute base there is no view to give: a relative home would depend on the
    // daemon's working folder.
    if (home.starts_with('/')) user.Home = core::CleanPath(home);
  }
  return {};
}

core::Result<User> UsersStore::Get(std::string_view baseScope, const UserKey& key) {
  // Starts as the error, so a key holding neither an id nor a name falls through to it.
  core::Result<User> user = std::unexpected(ErrInvalidDataType);
  if (const auto* id = std::get_if<std::uint64_t>(&key)) {
    user = back_->GetByID(*id);
  } else if (const auto* name = std::get_if<std::string>(&key)) {
    user = back_->GetByUsername(*name);
  }
  if (!user) return user;
  if (auto c = Clean(*user, baseScope); !c) return std::unexpected(c.error());
  return user;
}

core::Result<std::vector<User>> UsersStore::Gets(std::string_view baseScope) {
  auto users = back_->Gets();
  if (!users) return users;
  for (User& user : *users) {
    // One record that fails the check fails the whole listing.
    if (auto c = Clean(user, baseScope); !c) return std::unexpected(c.error());
  }
  return users;
}

core::Result<void> UsersStore::Save(User& user) {
  if (auto c = Clean(user, ""); !c) return c;
  return back_->Save(user);
}

core::Result<void> UsersStore::Update(User& user, const std::vector<std::string>& fields) {
  // Only the named fields are checked, so a change of "Locale" alone may carry an empty Password.
  if (auto c = Clean(user, "", fields); !c) return c;
  if (fields.empty()) return back_->Save(user);
  for (const std::string& field : fields) {
    // Fields are written in the order given, stopping at the first failure.
    if (auto r = back_->UpdateField(user, field); !r) return r;
  }
  return {};
}

core::Result<void> UsersStore::Delete(const UserKey& key) {
  if (const auto* id = std::get_if<std::uint64_t>(&key)) return back_->DeleteByID(*id);
  if (const auto* name = std::get_if<std::string>(&key)) {
    // The backend deletes by id, so a name is looked up first and an unknown one returns the
    // lookup's error.
    auto user = back_->GetByUsername(*name);
    if (!user) return std::unexpected(user.error());
    return back_->DeleteByID(user->ID);
  }
  return std::unexpected(ErrInvalidDataType);
}

}  // namespace filemanager
