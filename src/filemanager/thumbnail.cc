#include "filemanager/thumbnail.h"

#include <fcntl.h>
#include <vips/vips.h>

#include <algorithm>
#include <array>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <mutex>

#include "core/blocking.h"
#include "core/child_process.h"
#include "core/file_util.h"
#include "core/log.h"
#include "core/timeout.h"
#include "filemanager/file_access.h"

namespace filemanager {
namespace {

namespace asio = boost::asio;

constexpr std::chrono::milliseconds kKillGrace{500};
// BMP files are decoded from memory; larger ones are not decoded.
constexpr std::size_t kMaxBmpBytes = 256 << 20;

// The loaders that decode from a file by its content; every other loader of the library stays
// blocked, so that no other format's decoder ever sees served bytes.
constexpr std::array kSourceLoaders = {"VipsForeignLoadJpegSource", "VipsForeignLoadPngSource",
                                       "VipsForeignLoadNsgifSource", "VipsForeignLoadTiffSource"};
// BMP has no loader of the library's own: the ImageMagick one decodes it from memory, handed
// only bytes that begin as a BMP file does.
constexpr const char* kBmpLoader = "VipsForeignLoadMagickBuffer";
constexpr const char* kJpegBufferLoader = "VipsForeignLoadJpegBuffer";

void startVips() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (VIPS_INIT("tarnwell") != 0) core::Log().Error("image library start failed");
    // Its complaints about damaged files go to the log, not to standard error.
    g_log_set_handler(
        "VIPS", static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE),
        [](const gchar*, GLogLevelFlags, const gchar* message, gpointer) {
          core::Log().Debug(std::string("image library: ") + message);
        },
        nullptr);
    vips_cache_set_max(0);  // nothing is cached: every request computes its picture
    vips_operation_block_set("VipsForeignLoad", TRUE);
    for (const char* loader : kSourceLoaders) vips_operation_block_set(loader, FALSE);
    vips_operation_block_set(kBmpLoader, FALSE);
    vips_operation_block_set(kJpegBufferLoader, FALSE);
  });
}

// Owns one reference to a library object.
template <typename T>
struct Ref {
  T* p = nullptr;
  Ref() = default;
  explicit Ref(T* object) : p(object) {}
  Ref(Ref&& other) noexcept : p(std::exchange(other.p, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    std::swap(p, other.p);
    return *this;
  }
  ~Ref() {
    if (p != nullptr) g_object_unref(p);
  }
  T** out() { return &p; }
};
using Image = Ref<VipsImage>;

std::string vipsError() {
  std::string text = vips_error_buffer();
  vips_error_clear();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// No picture: what the library said of the file is dropped.
Thumbnail noPicture() {
  vips_error_clear();
  return Thumbnail();
}

bool tooLarge(std::uint64_t width, std::uint64_t height, const ThumbnailLimits& limits) {
  return width * height > limits.maxPixels;
}

// The fitted picture as 8-bit sRGB with alpha, decoded in full here (a file that turns out bad
// part way gives nullopt), then encoded as PNG.
core::Result<Thumbnail> finish(Image fitted) {
  Image srgb, rgba, bytes;
  if (vips_colourspace(fitted.p, srgb.out(), VIPS_INTERPRETATION_sRGB, nullptr) != 0) {
    return noPicture();
  }
  if (vips_image_hasalpha(srgb.p)) {
    rgba = std::move(srgb);
  } else if (vips_bandjoin_const1(srgb.p, rgba.out(), 255, nullptr) != 0)
    return noPicture();
  if (vips_cast_uchar(rgba.p, bytes.out(), nullptr) != 0) return noPicture();
  Image decoded(vips_image_copy_memory(bytes.p));
  if (decoded.p == nullptr) return noPicture();
  void* png = nullptr;
  std::size_t length = 0;
  if (vips_pngsave_buffer(decoded.p, &png, &length, nullptr) != 0) {
    return core::Fail(core::ErrorKind::kInternal, "png encode: " + vipsError());
  }
  std::string out(static_cast<const char*>(png), length);
  g_free(png);
  return Thumbnail(std::move(out));
}

// Loader options: a truncated or damaged file is no picture (instead of a partly grey one).
// Pictures are fitted as stored ("no_rotate": no turn by an orientation tag).
constexpr const char* kLoadOptions = "fail_on=truncated";

core::Result<Thumbnail> fitSource(VipsSource* source, int width, int height) {
  Image fitted;
  if (vips_thumbnail_source(source, fitted.out(), width, "height", height, "size", VIPS_SIZE_DOWN,
                            "no_rotate", TRUE, "option_string", kLoadOptions, nullptr) != 0) {
    return noPicture();
  }
  return finish(std::move(fitted));
}

core::Result<Thumbnail> fitBuffer(std::string_view bytes, const char* loader, int width, int height,
                                  const ThumbnailLimits& limits) {
  const char* found = vips_foreign_find_load_buffer(bytes.data(), bytes.size());
  if (found == nullptr || std::strcmp(found, loader) != 0) return noPicture();
  Image header(vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr));
  if (header.p == nullptr) return noPicture();
  if (tooLarge(vips_image_get_width(header.p), vips_image_get_height(header.p), limits)) {
    return Thumbnail();
  }
  Image fitted;
  if (vips_thumbnail_buffer(const_cast<char*>(bytes.data()), bytes.size(), fitted.out(), width,
                            "height", height, "size", VIPS_SIZE_DOWN, "no_rotate", TRUE,
                            "option_string", kLoadOptions, nullptr) != 0) {
    return noPicture();
  }
  return finish(std::move(fitted));
}

// The picture size a BMP file's header claims, when the bytes begin as one.
std::optional<std::pair<std::uint64_t, std::uint64_t>> bmpSize(std::string_view bytes) {
  if (bytes.size() < 26 || !bytes.starts_with("BM")) return std::nullopt;
  auto le32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return static_cast<std::int32_t>(v);
  };
  std::int64_t width = le32(18), height = le32(22);
  return std::pair<std::uint64_t, std::uint64_t>(width < 0 ? -width : width,
                                                 height < 0 ? -height : height);
}

core::Result<Thumbnail> bmpThumbnail(int fd, int width, int height, const ThumbnailLimits& limits) {
  std::string bytes;
  bool fits = true;
  auto read = ReadAll(fd, "image", [&](std::string_view piece) {
    if (bytes.size() + piece.size() > kMaxBmpBytes) fits = false;
    if (fits) bytes.append(piece);
  });
  if (!read || !fits) return Thumbnail();
  auto size = bmpSize(bytes);
  if (!size || tooLarge(size->first, size->second, limits)) return Thumbnail();
  return fitBuffer(bytes, kBmpLoader, width, height, limits);
}

// Takes the one turn of a generator for as long as it lives.
class Turn {
 public:
  explicit Turn(asio::experimental::concurrent_channel<void(boost::system::error_code)>& slots)
      : slots_(&slots) {}
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  ~Turn() {
    slots_->try_receive([](boost::system::error_code) {});
  }

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code)>* slots_;
};

// ffmpeg's frame on its standard output, once it has ended well.
asio::awaitable<core::Result<std::string>> captureFrame(core::ChildProcess& child,
                                                        core::Reader& out, std::size_t limit) {
  auto bytes = co_await core::ReadAll(out, limit);
  if (!bytes) co_return bytes;
  auto wait = child.Wait();
  auto status = co_await std::move(wait);
  if (!status) co_return std::unexpected(status.error());
  if (!status->Success()) {
    co_return core::Fail(core::ErrorKind::kInternal,
                         "ffmpeg exit status " + std::to_string(status->code));
  }
  co_return bytes;
}

// Runs ffmpeg to its end and takes its frame; it is killed when it is not done in time. Errors
// mean no frame (logged when ffmpeg did not start or end).
asio::awaitable<core::Result<std::string>> runFfmpeg(core::ChildOptions options,
                                                     ThumbnailLimits limits, std::string path) {
  auto executor = co_await asio::this_coro::executor;
  auto child = core::ChildProcess::Start(executor, options);
  if (!child) {
    core::Log().Error("video thumbnail: ffmpeg did not start", {{"error", child.error()}});
    co_return std::unexpected(child.error());
  }
  auto out = (*child)->TakeStdout();
  auto running = captureFrame(**child, *out, limits.maxFrameBytes);
  auto frame = co_await core::WithTimeout(std::move(running), limits.videoTime);
  if (!frame) {
    if (frame.error().Is(core::ErrTimeout)) {
      core::Log().Error("video thumbnail: ffmpeg did not end in time", {{"path", path}});
    }
    (void)co_await (*child)->Kill(kKillGrace);
  }
  co_return frame;
}

}  // namespace

struct ThumbnailGenerator::Turns {
  Turns() : slots(core::BlockingPool().get_executor(), 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> slots;
};

ThumbnailGenerator::ThumbnailGenerator(std::string ffmpegPath, ThumbnailLimits limits)
    : ffmpegPath_(std::move(ffmpegPath)), limits_(limits), mu_(std::make_unique<Turns>()) {
  startVips();
}

ThumbnailGenerator::~ThumbnailGenerator() = default;

core::Result<Thumbnail> ThumbnailGenerator::ImageThumbnail(const fs::Root& folder,
                                                           std::string_view path, int width,
                                                           int height) const {
  auto fd = folder.OpenFile(path, O_RDONLY);
  if (!fd) return Thumbnail();
  Ref<VipsSource> source(vips_source_new_from_descriptor(fd->Get()));
  if (source.p == nullptr) return noPicture();
  const char* loader = vips_foreign_find_load_source(source.p);
  vips_error_clear();
  bool known = loader != nullptr &&
               std::any_of(kSourceLoaders.begin(), kSourceLoaders.end(),
                           [&](const char* name) { return std::strcmp(name, loader) == 0; });
  if (!known) {
    if (::lseek(fd->Get(), 0, SEEK_SET) != 0) return Thumbnail();
    return bmpThumbnail(fd->Get(), width, height, limits_);
  }
  Image header(vips_image_new_from_source(source.p, "", "access", VIPS_ACCESS_SEQUENTIAL, nullptr));
  if (header.p == nullptr) return noPicture();
  if (tooLarge(vips_image_get_width(header.p), vips_image_get_height(header.p), limits_)) {
    return Thumbnail();
  }
  return fitSource(source.p, width, height);
}

asio::awaitable<core::Result<Thumbnail>> ThumbnailGenerator::VideoThumbnail(const fs::Root& folder,
                                                                            std::string path,
                                                                            int width,
                                                                            int height) const {
  auto fd = folder.OpenFile(path, O_RDONLY);
  if (!fd) co_return Thumbnail();
  auto runAs = core::CredentialsOfFolderOwner(folder.Path());
  if (!runAs) co_return std::unexpected(runAs.error());

  auto wait = mu_->slots.async_send(boost::system::error_code{}, asio::use_awaitable);
  co_await std::move(wait);
  Turn turn(mu_->slots);

  core::ChildOptions options;
  options.program = ffmpegPath_;
  // The file goes in as standard input, opened (and confined) here, and ffmpeg opens it again
  // by that name: only the file protocol is allowed, so nothing named inside it is fetched.
  options.args = {"-protocol_whitelist",
                  "file",
                  "-i",
                  "/dev/stdin",
                  "-filter_complex",
                  "[0:v]select=gte(n\\,0)[s0]",
                  "-map",
                  "[s0]",
                  "-f",
                  "image2",
                  "-vcodec",
                  "mjpeg",
                  "-vframes",
                  "1",
                  "pipe:"};
  options.in = core::ChildStream::Fd(fd->Get());
  options.out = core::ChildStream::Pipe();
  options.err = core::ChildStream::Fd(1);
  options.credentials = std::move(*runAs);
  auto frame = co_await runFfmpeg(std::move(options), limits_, path);
  if (!frame) co_return Thumbnail();
  auto fit = core::RunBlocking(
      [&] { return fitBuffer(*frame, kJpegBufferLoader, width, height, limits_); });
  co_return co_await std::move(fit);
}

std::shared_ptr<ThumbnailGenerator> NewThumbnailGenerator(const std::string& installDir) {
  return std::make_shared<ThumbnailGenerator>(core::JoinPath(installDir, "ffmpeg"));
}

}  // namespace filemanager
