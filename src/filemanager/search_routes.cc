// The search route: the JSON list of what a search of the acting user's view finds, sent while
// the walk goes on, so that the first results of a large tree arrive at once and the answer is
// never held whole in memory.
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <memory>

#include "core/blocking.h"
#include "filemanager/routes.h"
#include "filemanager/search.h"

namespace filemanager {
namespace {

// A piece of the answer is handed on once it holds this much, or once it holds a result and the
// walk has gone on for kPieceTime since the piece began; the first result goes out at once.
constexpr std::size_t kPieceBytes = 64 * 1024;
constexpr std::chrono::milliseconds kPieceTime{20};

// A search being answered: the walk and the piece of the list not yet sent. Shared between the
// producer and the blocking steps of the walk.
struct SearchAnswer {
  explicit SearchAnswer(SearchWalk w) : walk(std::move(w)) {}

  // Walks on until a piece is ready; false once the walk has ended (the list is then closed).
  bool fill() {
    auto began = std::chrono::steady_clock::now();
    auto patience = first ? std::chrono::milliseconds(0) : kPieceTime;
    bool found = false;
    auto collect = [&](std::string_view path, const struct stat& st) {
      if (!first) piece += ',';
      first = false;
      found = true;
      piece +=
          boost::json::serialize(boost::json::object{{"dir", S_ISDIR(st.st_mode)}, {"path", path}});
    };
    auto more = [&] {
      if (piece.size() >= kPieceBytes) return false;
      return !found || std::chrono::steady_clock::now() - began < patience;
    };
    bool going = walk.Next(collect, more);
    if (!going) piece += ']';
    return going;
  }

  SearchWalk walk;  // its checker holds the request's user and rules
  std::string piece = "[";
  bool first = true;
};

asio::awaitable<core::Result<void>> sendSearch(std::shared_ptr<SearchAnswer> answer,
                                               core::Writer& out) {
  for (bool going = true;;) {
    if (!answer->piece.empty()) {
      auto written = co_await out.Write(asio::buffer(answer->piece));
      if (!written) co_return written;  // the client is gone: the walk stops here
      answer->piece.clear();
    }
    if (!going) co_return core::Result<void>();
    going = co_await core::RunBlocking([answer] { return answer->fill(); });
  }
}

}  // namespace

asio::awaitable<Answer> searchHandler(Request& req, Response& res, data& d) {
  auto kept = std::make_shared<const data>(d);
  Checker checker = [kept](std::string_view path) { return kept->Check(path); };
  std::string query = req.Query("query");
  auto start = core::RunBlocking(
      [&] { return SearchWalk::Start(kept->actor(), req.Path(), query, checker); });
  auto walk = co_await std::move(start);
  if (!walk) co_return answer(500, walk.error());
  auto started = std::make_shared<SearchAnswer>(std::move(*walk));
  res.Header().Set("Content-Type", "application/json; charset=utf-8");
  res.SetBodyProducer([started](core::Writer& out) { return sendSearch(started, out); });
  co_return answer(0);
}

}  // namespace filemanager
