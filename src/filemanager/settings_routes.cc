// The file manager's settings, as the admin sees and changes them (the signing key never leaves).
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "filemanager/routes.h"

namespace filemanager {
namespace {

template <typename T>
boost::json::array jsonList(const std::vector<T>& items) {
  boost::json::array out;
  for (const auto& item : items) {
    if constexpr (std::is_same_v<T, std::string>) {
      out.emplace_back(item);
    } else {
      out.emplace_back(ToJson(item));
    }
  }
  return out;
}

// "createUserDir", "defaults", "rules", "shell", "commands".
boost::json::object settingsData(const Settings& s) {
  boost::json::object o;
  o["createUserDir"] = s.CreateUserDir;
  o["defaults"] = ToJson(s.Defaults);
  o["rules"] = jsonList(s.Rules);
  o["shell"] = jsonList(s.Shell);
  boost::json::object commands;
  for (const auto& [event, list] : s.Commands) commands[event] = jsonList(list);
  o["commands"] = std::move(commands);
  return o;
}

}  // namespace

asio::awaitable<Answer> settingsGetHandler(Request&, Response& res, data& d) {
  co_return renderJSON(res, settingsData(d.settings));
}

asio::awaitable<Answer> settingsPutHandler(Request& req, Response&, data& d) {
  auto body = co_await decodeJSONObject(req);
  if (!body) co_return answer(400, body.error());
  body->erase("key");  // the signing key is never accepted from a client
  auto sent = SettingsFromJson(*body);
  if (!sent) co_return answer(400, sent.error());
  d.settings.CreateUserDir = sent->CreateUserDir;
  d.settings.Defaults = std::move(sent->Defaults);
  d.settings.Rules = std::move(sent->Rules);
  d.settings.Shell = std::move(sent->Shell);
  d.settings.Commands = std::move(sent->Commands);
  co_return errAnswer(d.store->Settings->Save(d.settings));
}

}  // namespace filemanager
