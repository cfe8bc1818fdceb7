/*
 * Applies the expiry rule for share links on top of a backend that stores them without judging
 * their age. Expired links are removed lazily: a lookup by hash, or by path and owner, deletes the
 * ones it meets.
 */
#include <chrono>

#include "filemanager/storage.h"

namespace filemanager {
namespace {

// A link expires at the start of its expiry second.
bool expired(const Link& link) {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  // Expire 0 means no expiry. A link with Expire 100 still works at second 99 and is gone at 100.
  return link.Expire != 0 && link.Expire <= now;
}

}  // namespace

core::Result<Link> ShareStore::GetByHash(const std::string& hash) {
  auto link = back_->GetByHash(hash);
  if (!link) return link;
  if (expired(*link)) {
    // A failed delete is returned in place of ErrNotExist.
    if (auto d = back_->Delete(hash); !d) return std::unexpected(d.error());
    return std::unexpected(ErrNotExist);
  }
  return link;
}

core::Result<Link> ShareStore::GetPermanent(const std::string& path, std::uint64_t userID) {
  // Selecting Expire 0 yields only links that cannot expire, so no age check follows.
  auto links = back_->Select(path, userID, 0);
  if (!links) return std::unexpected(links.error());
  if (links->empty()) return std::unexpected(ErrNotExist);
  return std::move(links->front());
}

core::Result<std::vector<Link>> ShareStore::Gets(const std::string& path, std::uint64_t userID) {
  auto links = back_->Select(path, userID, std::nullopt);
  if (!links) return links;
  // Tested before expired links are dropped: when all those found have expired, the caller gets an
  // empty list, not ErrNotExist.
  if (links->empty()) return std::unexpected(ErrNotExist);
  std::erase_if(*links, [&](const Link& link) {
    if (!expired(link)) return false;
    (void)back_->Delete(link.Hash);  // a link left behind is dropped again on the next read
    return true;
  });
  return links;
}

core::Result<void> ShareStore::Save(const Link& link) { return back_->Save(link); }

core::Result<void> ShareStore::Delete(const std::string& hash) { return back_->Delete(hash); }

}  // namespace filemanager
