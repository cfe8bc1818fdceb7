// Listing, creating, changing and deleting the file manager's users.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>

#include "filemanager/routes.h"
#include "filemanager/users.h"

namespace filemanager {
namespace {

// Works on its own copy, so clearing the password leaves the caller's user alone. The key stays in
// the JSON with an empty string.
boost::json::object publicUser(User u) {
  u.Password.clear();
  return ToJson(u);
}

// The error may be absent, in which case the answer carries the status alone.
Answer refused(const Refusal& r) { return {r.status, r.error}; }

// The user route's body, decoded.
asio::awaitable<core::Result<ModifyUserRequest>> readUserRequest(Request& req) {
  // A body that cannot be read and one that cannot be decoded come back the same way, and both
  // callers answer 400.
  auto body = co_await readSmallBody(req);
  if (!body) co_return std::unexpected(body.error());
  co_return getUser(*body);
}

}  // namespace

asio::awaitable<Answer> usersGetHandler(Request&, Response& res, data& d) {
  auto users = d.store->Users->Gets(d.servePath);
  if (!users) co_return answer(500, users.error());
  // Sorts by id here, so the order of the list does not depend on the store.
  std::sort(users->begin(), users->end(), [](const User& a, const User& b) { return a.ID < b.ID; });
  boost::json::array out;
  for (auto& u : *users) out.emplace_back(publicUser(std::move(u)));
  co_return renderJSON(res, out);
}

asio::awaitable<Answer> userGetHandler(Request&, Response& res, data& d) {
  auto user = d.store->Users->Get(d.servePath, UserKey{d.raw});
  // A missing user is the client's mistake and gives 404. Other store errors give 500.
  if (!user) co_return answer(user.error().Is(ErrNotExist) ? 404 : 500, user.error());
  co_return renderJSON(res, publicUser(std::move(*user)));
}

asio::awaitable<Answer> userDeleteHandler(Request&, Response&, data& d) {
  auto deleted = d.store->Users->Delete(UserKey{d.raw});
  if (!deleted) co_return answer(deleted.error().Is(ErrNotExist) ? 404 : 500, deleted.error());
  co_return answer(200);
}

asio::awaitable<Answer> userPostHandler(Request& req, Response& res, data& d) {
  auto request = co_await readUserRequest(req);
  if (!request) co_return answer(400, request.error());
  // Has to run before Save: it replaces the clear password by its hash and the scope by the home
  // folder, both inside the request.
  if (auto refusal = PrepareUserCreate(*request, d.settings, d.servePath)) co_return refused(*refusal);
  if (auto saved = d.store->Users->Save(request->Data); !saved) co_return answer(500, saved.error());
  // Save wrote the new id into Data, so this line must come after it. User 3 gets
  // "/settings/users/3".
  res.Header().Set("Location", "/settings/users/" + std::to_string(request->Data.ID));
  co_return answer(201);
}

asio::awaitable<Answer> userPutHandler(Request& req, Response&, data& d) {
  auto request = co_await readUserRequest(req);
  if (!request) co_return answer(400, request.error());
  // May change request->Data, for instance by hashing a new password, so Update must get the same
  // object afterwards together with the field list.
  UserUpdate update = PrepareUserUpdate(*request, d.raw, d.actor(), *d.store->Users, d.servePath);
  if (update.refusal) co_return refused(*update.refusal);
  if (auto updated = d.store->Users->Update(request->Data, update.fields); !updated) {
    co_return answer(500, updated.error());
  }
  co_return answer(200);
}

}  // namespace filemanager
