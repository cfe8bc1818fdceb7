// The thumbnail routes: the PNG picture of an image or of a video's first frame below the served
// folder, fitted into the box of the query arguments "width" and "height".
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>

#include "core/blocking.h"
#include "filemanager/routes.h"

namespace filemanager {
namespace {

// A size argument: a decimal integer with an optional sign, at least 1. A box wider than an int
// holds every picture, so larger values are taken as the largest int.
core::Result<int> sizeArgument(const Request& req, std::string_view name) {
  std::string text = req.Query(name);
  std::string_view digits = text;
  bool negative = digits.starts_with('-');
  if (negative || digits.starts_with('+')) digits.remove_prefix(1);
  std::string quoted = "strconv.Atoi: parsing \"" + text + "\": ";
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return core::Fail(core::ErrorKind::kInvalid, quoted + "invalid syntax");
  }
  std::int64_t value = 0;
  if (std::from_chars(digits.data(), digits.data() + digits.size(), value).ec != std::errc()) {
    return core::Fail(core::ErrorKind::kInvalid, quoted + "value out of range");
  }
  if (negative || value < 1) {
    return core::Fail(core::ErrorKind::kInvalid, std::string(name) + " must be at least 1");
  }
  return static_cast<int>(std::min<std::int64_t>(value, std::numeric_limits<int>::max()));
}

asio::awaitable<Answer> thumbnail(std::shared_ptr<const ThumbnailGenerator> generator,
                                  ThumbnailKind kind, Request& req, Response& res, data& d) {
  auto width = sizeArgument(req, "width");
  if (!width) co_return answer(400, width.error());
  auto height = sizeArgument(req, "height");
  if (!height) co_return answer(400, height.error());
  core::Result<Thumbnail> picture = Thumbnail();
  if (auto folder = fs::Root::Open(d.servePath); folder && kind == ThumbnailKind::kImage) {
    auto made = core::RunBlocking(
        [&] { return generator->ImageThumbnail(*folder, req.Path(), *width, *height); });
    picture = co_await std::move(made);
  } else if (folder) {
    picture = co_await generator->VideoThumbnail(*folder, req.Path(), *width, *height);
  }
  if (!picture) co_return answer(500, picture.error());
  if (!*picture) {
    // No picture: an empty 204 (a 204 carries no body, not even the status text).
    res.SetStatus(204);
    co_return answer(0);
  }
  res.Header().Set("Content-Type", "image/png");
  res.SetBody(std::move(**picture));
  co_return answer(0);
}

}  // namespace

handleFunc thumbnailHandler(std::shared_ptr<const ThumbnailGenerator> generator,
                            ThumbnailKind kind) {
  return [generator = std::move(generator), kind](Request& req, Response& res, data& d) {
    return thumbnail(generator, kind, req, res, d);
  };
}

}  // namespace filemanager
