// Thumbnails: a small PNG picture of an image file, or of a video's first frame, fitted into a
// requested box. Images are decoded in-process (PNG, JPEG, GIF, TIFF and BMP, chosen by the
// file's content); video frames are taken by ffmpeg, one at a time per file service. Nothing is
// cached. Files are opened below the served folder by descriptor, so a link never leads out of
// it, and only regular files are read.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "fs/root.h"

namespace filemanager {

// The PNG bytes of a picture; nullopt when the file gives none (not an image, unreadable,
// truncated, too large to decode, no video frame).
using Thumbnail = std::optional<std::string>;

struct ThumbnailLimits {
  // Images with more pixels than this are not decoded (a small file may claim a huge picture).
  std::uint64_t maxPixels = 100'000'000;
  // ffmpeg is killed when it has not delivered its frame by then.
  std::chrono::steady_clock::duration videoTime = std::chrono::seconds(30);
  // A frame larger than this is no picture.
  std::size_t maxFrameBytes = 64 << 20;
};

// Thread-safe: image thumbnails run in parallel, video thumbnails one after another.
class ThumbnailGenerator {
 public:
  ThumbnailGenerator(std::string ffmpegPath, ThumbnailLimits limits = {});
  ~ThumbnailGenerator();
  ThumbnailGenerator(const ThumbnailGenerator&) = delete;
  ThumbnailGenerator& operator=(const ThumbnailGenerator&) = delete;

  // The picture of the image at path below folder, scaled down (Lanczos 3, aspect kept) to fit
  // width x height; a picture that fits keeps its size. 8-bit RGBA with straight alpha.
  // REQUIRES: width, height >= 1. Blocking: run it off the I/O threads. Errors: the PNG
  // encoding's.
  core::Result<Thumbnail> ImageThumbnail(const fs::Root& folder, std::string_view path, int width,
                                         int height) const;

  // The picture of the first frame of the video at path below folder, fitted as above. Waits
  // for the video thumbnail before it to end; ffmpeg runs as the folder's owner (when the daemon
  // is root), reads nothing but the file (it is handed the open file, and only the file
  // protocol is allowed) and is killed after the time limit.
  boost::asio::awaitable<core::Result<Thumbnail>> VideoThumbnail(const fs::Root& folder,
                                                                 std::string path, int width,
                                                                 int height) const;

 private:
  struct Turns;  // lets one video thumbnail run at a time

  std::string ffmpegPath_;
  ThumbnailLimits limits_;
  std::unique_ptr<Turns> mu_;
};

// The generator over the program "ffmpeg" in installDir.
std::shared_ptr<ThumbnailGenerator> NewThumbnailGenerator(const std::string& installDir);

}  // namespace filemanager
