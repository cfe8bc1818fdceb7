#include "finder/menu_action.h"

#include <sys/stat.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "core/base64.h"
#include "core/file_util.h"

namespace finder {
namespace {

namespace json = boost::json;

bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The path as the application sees it: "/" after an existing directory, the serve path removed.
std::string relativeTo(std::string path, std::string_view servePath) {
  if (isDirectory(path)) path += '/';
  return trim(path, servePath);
}

// Target and items of exactly one selected path s in the targeted folder t.
LaunchRequest oneSelected(const std::string& t, const std::string& s) {
  if (s == t) return {t, {}};
  if (s.starts_with(t)) return {t, {s}};
  if (t.starts_with(s)) return {s, {}};
  return {core::ParentOf(s), {s}};
}

}  // namespace

std::optional<LaunchRequest> SelectionRequest(const Selection& selection, const LogFn& log) {
  if (!selection.targeted) return std::nullopt;
  const std::string& t = *selection.targeted;
  std::vector<std::optional<std::string>> selected;
  if (selection.selected) selected = *selection.selected;
  if (selected.size() == 1 && selected[0]) return oneSelected(t, *selected[0]);
  if (selected.size() > 1) {
    LaunchRequest request;
    for (const auto& path : selected) {
      if (!path) return std::nullopt;
      log(std::string(kMenuClickedMethod) + " menu items = " + *path);
      request.items.push_back(*path);
    }
    request.target = core::ParentOf(request.items.front());
    return request;
  }
  return LaunchRequest{t, {}};
}

std::string trim(std::string_view text, std::string_view prefix) {
  if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  return std::string(text);
}

void MatchService(LaunchRequest& request, const ServicesResult& services, const LogFn& log) {
  if (!services) {
    log(std::string(kMenuClickedMethod) + " get services with error " + services.error().text());
    return;
  }
  if (!*services) return;
  for (const ServiceEntry& entry : **services) {
    if (entry.serviceTypeId == kSubServiceTypeId && entry.parentId != 0) continue;
    if (!request.target.starts_with(entry.servePath)) continue;
    // The application takes the id as a 32-bit signed integer.
    request.serviceId = static_cast<std::int32_t>(entry.id);
    request.target = relativeTo(std::move(request.target), entry.servePath);
    for (std::string& item : request.items) item = relativeTo(std::move(item), entry.servePath);
    log(std::string(kMenuClickedMethod) + " menu item: " + kMenuTitle +
        ", target = " + request.target);
    for (std::size_t i = 0; i < request.items.size(); ++i) {
      log(std::string(kMenuClickedMethod) + " menu item" + std::to_string(i) + " = " +
          request.items[i]);
    }
    return;
  }
}

std::string LaunchRequestJson(const LaunchRequest& request) {
  json::object obj;
  obj["target"] = request.target;
  json::array& items = obj["items"].emplace_array();
  for (const std::string& item : request.items) items.emplace_back(item);
  obj["service_id"] = request.serviceId;
  return json::serialize(obj);
}

std::string LauncherUrl(const LaunchRequest& request) {
  return "tarnwelllauncher://aaa=aaa;action=open;value=" +
         core::EncodeBase64(LaunchRequestJson(request)) + ";bbb=bbb";
}

}  // namespace finder
