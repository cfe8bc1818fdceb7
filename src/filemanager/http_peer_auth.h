// The credentials other computers of the user present: the generated peer WebDAV pair, or a
// share's pair for one path (a file, or a folder and everything below it) until it expires.
#pragma once

#include <chrono>
#include <string_view>

#include "filemanager/records.h"

namespace filemanager {

// True when user and password are the settings' peer WebDAV pair (when one is set), or the pair
// of a share entry that has not expired at now, stored under path itself or under one of its
// ancestor folders (keys ending in "/", the root's key "/"). Entries are tried in that order:
// path, its parent ... the root. Secrets are compared in constant time.
bool peerAllowed(const FennoxSettings& settings, std::string_view path, std::string_view user,
                 std::string_view password, std::chrono::system_clock::time_point now);

}  // namespace filemanager
