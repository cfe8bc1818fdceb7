// The context-menu item: from what the user selected in the file browser to the launcher URL
// that opens the desktop application on the matching service.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "finder/log.h"
#include "finder/services.h"

namespace finder {

// The item's title.
inline constexpr char kMenuTitle[] = "打开棠盒控制台";

// Sub-services of this type with a parent are never matched: their folders lie in the parent's.
inline constexpr std::int64_t kSubServiceTypeId = 7;

// What the file browser says the user acted on.
struct Selection {
  // The folder acted on (the targeted folder); nullopt when the browser gives none.
  std::optional<std::string> targeted;
  // The selected items' paths in the browser's order; nullopt when it gives no list, and an
  // element nullopt for an item that has no path.
  std::optional<std::vector<std::optional<std::string>>> selected;
};

// What the desktop application is asked to open.
struct LaunchRequest {
  std::string target;              // the folder acted on
  std::vector<std::string> items;  // the selected items
  std::int32_t serviceId = 0;      // the matched service's id, 0 when none matched
};

// The absolute target and items of a selection, before any service is matched:
//   one selected path s inside the targeted folder T (s starts with T) gives T and [s]; s equal
//   to T, or an ancestor of T, gives s and no items; any other s gives its parent and [s];
//   several paths give the parent of the first and all of them (each logged as
//   "<kMenuClickedMethod> menu items = <path>");
//   no usable selection gives T and no items (the user acted on the folder itself).
// nullopt, when nothing is to be opened: no targeted folder, or one of several selected items
// without a path.
std::optional<LaunchRequest> SelectionRequest(const Selection& selection, const LogFn& log);

// `trim:prefix:`: text without prefix when it starts with it, else text unchanged.
std::string trim(std::string_view text, std::string_view prefix);

// Matches request against the services in the daemon's order: the first entry whose serve path
// is a plain string prefix of the target, skipping sub-services (kSubServiceTypeId) that have a
// parent. On a match the service id is taken (as a 32-bit signed integer), and the target and
// every item get "/" appended when they are existing directories and lose the serve path from
// their start; logged as "<kMenuClickedMethod> menu item: <kMenuTitle>, target = <target>" and
// "<kMenuClickedMethod> menu item<i> = <item>". Without a match, and when the lookup failed
// (logged as "<kMenuClickedMethod> get services with error <e>") or gave no listing, the request
// stays as it is: absolute paths and service id 0, which still open the application.
void MatchService(LaunchRequest& request, const ServicesResult& services, const LogFn& log);

// The compact JSON of the request: {"target":...,"items":[...],"service_id":...}.
std::string LaunchRequestJson(const LaunchRequest& request);

// "tarnwelllauncher://aaa=aaa;action=open;value=<standard Base64 of the JSON>;bbb=bbb", the
// Base64 text as it is (padded, on one line, not percent-encoded).
std::string LauncherUrl(const LaunchRequest& request);

}  // namespace finder
