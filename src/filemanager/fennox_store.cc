#include "filemanager/storage.h"

#include "fs/root.h"

namespace filemanager {

FennoxStore::FennoxStore(std::unique_ptr<FennoxBackend> backend) : back_(std::move(backend)) {}

core::Result<FennoxSettings> FennoxStore::Get() {
  auto record = back_->Get();
  if (!record) {
    // A missing record is the normal first use: defaults are saved and returned. Other errors go
    // back to the caller, so a failed read never replaces stored settings with empty ones.
    if (!record.error().Is(ErrNotExist)) return record;
    FennoxSettings empty;
    if (auto s = back_->Save(empty); !s) return std::unexpected(s.error());
    return empty;
  }
  if (!record->P2pShareUserPass) record->P2pShareUserPass.emplace();
  return record;
}

core::Result<std::shared_ptr<const FennoxSettings>> FennoxStore::Current() {
  return current_.Get([this] { return Get(); });
}

template <typename F>
core::Result<void> FennoxStore::modify(F&& change) {
  std::lock_guard lock(mu_);
  auto record = Get();
  if (!record) return std::unexpected(record.error());
  if (!record->P2pShareUserPass) record->P2pShareUserPass.emplace();
  change(*record);
  auto saved = back_->Save(*record);
  current_.Changed();
  return saved;
}

core::Result<void> FennoxStore::UpdateWebdav(const std::string& username,
                                             const std::string& password) {
  return modify([&](FennoxSettings& s) {
    s.WebdavUsername = username;
    s.WebdavPassword = password;
  });
}

core::Result<void> FennoxStore::EnableWebdav(bool on) {
  return modify([&](FennoxSettings& s) { s.EnableWebdav = on; });
}

core::Result<void> FennoxStore::SetP2pUserPass(const std::string& username,
                                               const std::string& password) {
  return modify([&](FennoxSettings& s) {
    s.P2pWebdavUsername = username;
    s.P2pWebdavPassword = password;
  });
}

core::Result<void> FennoxStore::SetP2pShareUserPass(const std::string& prefix,
                                                    const std::string& path,
                                                    const std::string& username,
                                                    const std::string& password,
                                                    std::chrono::system_clock::time_point expiredAt,
                                                    boost::json::value metaData) {
  return modify([&](FennoxSettings& s) {
    ShareUserPassMap& shares = *s.P2pShareUserPass;
    shares[path].push_back({username, password, expiredAt, std::move(metaData)});
    // Each key is looked up below the served folder (links followed only inside). Only a path
    // known to be gone drops its key; other errors keep it.
    auto root = fs::Root::Open(prefix);
    std::erase_if(shares, [&](const auto& entry) {
      if (entry.second.empty()) return true;
      if (!root) return root.error().Is(core::ErrNotExist);
      auto st = root->Stat(entry.first);
      return !st && st.error().Is(core::ErrNotExist);
    });
  });
}

core::Result<void> FennoxStore::RenameP2pShare(const std::string& oldPath,
                                               const std::string& newPath) {
  return modify([&](FennoxSettings& s) {
    ShareUserPassMap& shares = *s.P2pShareUserPass;
    auto move = [&](const std::string& from, const std::string& to) {
      auto node = shares.extract(from);
      // An unknown key is ignored. With equal names the extracted node has to go back in, or the
      // shares would be lost.
      if (node.empty() || from == to) {
        if (!node.empty()) shares.insert(std::move(node));
        return;
      }
      // Shares already stored under the new name are replaced, not merged.
      shares.insert_or_assign(to, std::move(node.mapped()));
    };
    // The keys are copied first because move() takes nodes out of the map and puts others in,
    // which a loop over the map itself would not survive.
    std::vector<std::string> before;
    for (const auto& entry : shares) before.push_back(entry.first);
    move(oldPath, newPath);
    // The trailing slashes mark a folder, whose inner paths move along: from "/a/" to "/b/", the
    // key "/a/x" becomes "/b/x", while "/ab" does not match the prefix.
    if (oldPath.ends_with('/') && newPath.ends_with('/')) {
      for (const std::string& key : before) {
        if (key == oldPath || !key.starts_with(oldPath)) continue;
        std::string renamed = key;
        renamed.replace(renamed.find(oldPath), oldPath.size(), newPath);
        move(key, renamed);
      }
    }
  });
}

}  // namespace filemanager
