#include "filemanager/http_peer_auth.h"

#include <string>

#include "core/file_util.h"
#include "http_utils/reply.h"

namespace filemanager {
namespace {

bool pairEquals(std::string_view user, std::string_view password, std::string_view wantUser,
                std::string_view wantPassword) {
  // Both compared, whatever the first gives, so timing tells nothing about either.
  bool userOk = http_utils::SecretsEqual(user, wantUser);
  bool passwordOk = http_utils::SecretsEqual(password, wantPassword);
  return userOk && passwordOk;
}

}  // namespace

bool peerAllowed(const FennoxSettings& settings, std::string_view path, std::string_view user,
                 std::string_view password, std::chrono::system_clock::time_point now) {
  if (!settings.P2pWebdavUsername.empty() &&
      pairEquals(user, password, settings.P2pWebdavUsername, settings.P2pWebdavPassword)) {
    return true;
  }
  if (!settings.P2pShareUserPass) return false;
  const ShareUserPassMap& shares = *settings.P2pShareUserPass;
  auto matches = [&](const std::string& key) {
    auto it = shares.find(key);
    if (it == shares.end()) return false;
    for (const ShareUserPass& entry : it->second) {
      if (entry.ExpiredAt > now && pairEquals(user, password, entry.Username, entry.Password)) {
        return true;
      }
    }
    return false;
  };
  std::string p(path);
  if (matches(p)) return true;
  if (!p.starts_with('/')) p = std::string("/").append(path);
  for (;;) {
    p = core::ParentOf(p);
    if (matches(p == "/" ? p : p + "/")) return true;
    if (p == "/") return false;
  }
}

}  // namespace filemanager
