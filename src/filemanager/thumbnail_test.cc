// Thumbnails over HTTP through the file service's handler, with pictures and a video made by
// ffmpeg and the answers decoded back with libvips; and the generator's handling of a stuck
// ffmpeg and of requests that come together.
#include "filemanager/thumbnail.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <vips/vips.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>

#include "testing/served_folder.h"

namespace filemanager {
namespace {

using core::testing::Shell;
using testing::ServedFolder;

// The newline that command -v prints has to go, because the path becomes a symlink target and is
// spliced into the middle of shell lines.
std::string ffmpeg() {
  std::string path = Shell("command -v ffmpeg");
  while (!path.empty() && path.back() == '\n') path.pop_back();
  return path;
}

// The fixtures, made once: pictures in every decoded format, a video, and bad files.
class Fixtures {
 public:
  // The static local is built on the first call and lives until the process exits, so its
  // directory is still there when a later test copies from it or links into it.
  static const Fixtures& Get() {
    static const Fixtures fixtures;
    return fixtures;
  }
  std::string dir() const { return tmp_.path(); }

 private:
  Fixtures() {
    // Ends in "-i ", so what each command below appends must begin with the lavfi source to read.
    std::string make = "cd " + tmp_.path() + " && " + ffmpeg() + " -v error -y -f lavfi -i ";
    Shell(make + "testsrc=size=4000x3000 -frames:v 1 big.jpg");
    Shell(make + "testsrc=size=100x50 -frames:v 1 small.png");
    for (const char* ext : {"gif", "tif", "bmp"}) {
      Shell(make + "testsrc=size=640x480 -frames:v 1 picture." + ext);
    }
    Shell(make + "color=c=red@0.5:size=120x60,format=rgba -frames:v 1 -pix_fmt rgba alpha.png");
    Shell(make + "testsrc=size=300x150 -frames:v 1 -pix_fmt rgb48be deep.png");
    Shell(make + "testsrc=size=640x480 -frames:v 1 -pix_fmt gray grey.png");
    Shell(make + "testsrc=duration=1:size=320x240:rate=10 -pix_fmt yuv420p clip.mp4");
    // The first 20,000 bytes still begin as a JPEG, so the loader is found and the decoding
    // starts; the missing rest is what makes it fail.
    Shell("head -c 20000 " + tmp_.path() + "/big.jpg > " + tmp_.path() + "/truncated.jpg");
    // 30,000 x 30,000 pixels in under a megabyte.
    Shell(
        "python3 -c \"import zlib,struct\n"
        "def chunk(t,d): return struct.pack('>I',len(d))+t+d+struct.pack('>I',zlib.crc32(t+d))\n"
        "c=zlib.compressobj(9); row=bytes(30001)\n"
        "body=b''.join(c.compress(row) for _ in range(30000))+c.flush()\n"
        "open('" +
        tmp_.path() +
        "/bomb.png','wb').write(b'\\x89PNG\\r\\n\\x1a\\n'+"
        "chunk(b'IHDR',struct.pack('>IIBBBBB',30000,30000,8,0,0,0,0))+chunk(b'IDAT',body)+"
        "chunk(b'IEND',b''))\"");
  }
  // Initialised before the constructor body runs, which already writes into it.
  core::testing::TempDir tmp_;
};

struct Decoded {
  int width = 0, height = 0, bands = 0;
  VipsBandFormat format = VIPS_FORMAT_NOTSET;
  // Stays -1 when no alpha was read, a value no real pixel has, so an expectation on it fails.
  double alpha = -1;  // at the centre
};

// Any failure returns zero sizes, which then miss the expected ones. It is called after an answer
// of 200, when a generator has already started the library.
Decoded decode(const std::string& file) {
  Decoded d;
  // Through a source: the generator leaves only the source loaders open in this process.
  VipsSource* source = vips_source_new_from_file(file.c_str());
  if (source == nullptr) return d;
  VipsImage* image = vips_image_new_from_source(source, "", nullptr);
  // The image holds its own reference to the source, so ours can be dropped before the pixels are
  // read.
  g_object_unref(source);
  if (image == nullptr) return d;
  d.width = vips_image_get_width(image);
  d.height = vips_image_get_height(image);
  d.bands = vips_image_get_bands(image);
  d.format = vips_image_get_format(image);
  double* pixel = nullptr;
  int n = 0;
  // The check for four bands comes first because pixel[3] is read below; the array is allocated by
  // the library and must be freed here.
  if (d.bands == 4 && vips_getpoint(image, &pixel, &n, d.width / 2, d.height / 2, nullptr) == 0) {
    d.alpha = pixel[3];
    g_free(pixel);
  }
  g_object_unref(image);
  return d;
}

// Gives each test its own served folder, filled from the shared fixtures, and an install folder
// whose "ffmpeg" links to the real program, the name the generator looks for there.
class ThumbnailRoute : public ::testing::Test {
 protected:
  ThumbnailRoute() {
    std::filesystem::create_symlink(ffmpeg(), folder_.install() + "/ffmpeg");
    for (const auto& entry : std::filesystem::directory_iterator(Fixtures::Get().dir())) {
      // Copied, not linked: a link that leads out of the served folder gives no picture.
      std::filesystem::copy_file(entry.path(),
                                 folder_.served() + "/" + entry.path().filename().string());
    }
    // JPEG bytes under a PNG name: the loader must follow the content, not the extension.
    std::filesystem::copy_file(Fixtures::Get().dir() + "/big.jpg",
                               folder_.served() + "/jpeg-named.png");
    folder_.Put("notes.txt", "not a picture at all");
    folder_.Put("notes.mp4", "not a video at all");
    ::mkfifo((folder_.served() + "/pipe.mp4").c_str(), 0666);
    ::mkfifo((folder_.served() + "/pipe.png").c_str(), 0666);
    // An absolute target outside the served folder, so it must give 204; the relative link below
    // stays inside and must give the picture.
    std::filesystem::create_symlink(Fixtures::Get().dir() + "/small.png",
                                    folder_.served() + "/outside.png");
    std::filesystem::create_symlink("small.png", folder_.served() + "/inside.png");
  }

  // The answer to a thumbnail request, decoded when it is a picture.
  std::pair<int, Decoded> thumbnail(const std::string& kind, const std::string& file,
                                    const std::string& query = "width=200&height=200") {
    std::string saved = folder_.scratch() + "/thumb.png";
    // Without this, a picture left by an earlier call in the same test could be decoded as this
    // answer's.
    std::filesystem::remove(saved);
    auto got = folder_.Get("/api/thumbnail/" + kind + "/" + file + "?" + query, saved);
    if (got.status == 200) {
      EXPECT_EQ(got.contentType, "image/png");
    } else if (got.status == 204) {
      EXPECT_EQ(got.body, "");
    }
    return {got.status, got.status == 200 ? decode(saved) : Decoded{}};
  }

  ServedFolder folder_;
};

TEST_F(ThumbnailRoute, ImagesFitTheBox) {
  struct Case {
    std::string file;
    int status, width, height;
  };
  // The smaller ratio decides: 4000x3000 into 200x200 scales by 200/4000 to 200x150. small.png
  // already fits and is not enlarged. bomb.png claims 900,000,000 pixels, over the default limit
  // of 100,000,000, so it is refused from its header.
  const Case cases[] = {
      {"big.jpg", 200, 200, 150},     {"small.png", 200, 100, 50},
      {"picture.gif", 200, 200, 150}, {"picture.tif", 200, 200, 150},
      {"picture.bmp", 200, 200, 150}, {"jpeg-named.png", 200, 200, 150},
      {"inside.png", 200, 100, 50},   {"notes.txt", 204, 0, 0},
      {"truncated.jpg", 204, 0, 0},   {"bomb.png", 204, 0, 0},
      {"missing.png", 204, 0, 0},     {"pipe.png", 204, 0, 0},
      {"outside.png", 204, 0, 0},
      // 16 bits per sample and grey: brought to 8-bit RGBA.
      {"deep.png", 200, 200, 100},    {"grey.png", 200, 200, 150},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto [status, picture] = thumbnail("image", c.file);
    EXPECT_EQ(status, c.status);
    if (status != 200) continue;
    EXPECT_EQ(picture.width, c.width);
    EXPECT_EQ(picture.height, c.height);
    EXPECT_EQ(picture.bands, 4);
    EXPECT_EQ(picture.format, VIPS_FORMAT_UCHAR);
  }
}

TEST_F(ThumbnailRoute, AlphaIsKeptStraight) {
  auto [status, picture] = thumbnail("image", "alpha.png", "width=60&height=60");
  ASSERT_EQ(status, 200);
  EXPECT_EQ(picture.width, 60);
  EXPECT_EQ(picture.height, 30);
  // Half of 255 is 127.5, so 128 give or take the rounding.
  EXPECT_NEAR(picture.alpha, 128, 1);
  auto [opaque, photo] = thumbnail("image", "big.jpg");
  // A JPEG has no alpha; the generator adds an opaque band.
  EXPECT_EQ(photo.alpha, 255);
}

TEST_F(ThumbnailRoute, SizesAreChecked) {
  for (const char* query :
       {"width=200", "height=200", "width=200&height=x", "width=0&height=10", "width=10&height=-3",
        "width=1.5&height=10", "width=&height=10", "width=99999999999999999999&height=1"}) {
    SCOPED_TRACE(query);
    EXPECT_EQ(thumbnail("image", "small.png", query).first, 400);
    EXPECT_EQ(thumbnail("video", "clip.mp4", query).first, 400);
  }
  // %2B is an encoded plus sign, since a bare one in a query stands for a space. The 100x50
  // picture is limited by the width and becomes 20x10.
  EXPECT_EQ(thumbnail("image", "small.png", "width=%2B20&height=20").second.width, 20);
}

TEST_F(ThumbnailRoute, VideosGiveTheirFirstFrame) {
  auto [status, picture] = thumbnail("video", "clip.mp4");
  ASSERT_EQ(status, 200);
  EXPECT_EQ(picture.width, 200);
  EXPECT_EQ(picture.height, 150);
  EXPECT_EQ(picture.bands, 4);
  for (const char* bad : {"notes.mp4", "pipe.mp4", "missing.mp4", "big.jpg/x"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(thumbnail("video", bad).first, 204);
  }
  // With the link gone ffmpeg cannot start, which counts as no frame: 204, not 500.
  std::filesystem::remove(folder_.install() + "/ffmpeg");
  EXPECT_EQ(thumbnail("video", "clip.mp4").first, 204);
}

// ffmpeg runs as the served folder's owner: "nobody" for a folder root owns.
constexpr auto kShared = std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                         std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                         std::filesystem::perms::others_exec;

// A stand-in ffmpeg: logs when it starts and ends, hangs on files that say "HANG", and
// otherwise runs the real one.
class VideoTurns : public ::testing::Test {
 protected:
  VideoTurns() {
    // The log lines go to a file because standard output carries the frame. exec puts sleep in the
    // shell's place, so a kill reaches it directly, and a hung run logs no "end". The exit status
    // is saved before echo overwrites it.
    std::ofstream(dir_.path() + "/ffmpeg")
        << "#!/bin/sh\necho start >> " << log() << "\n"
        << "if grep -q HANG /dev/stdin; then exec sleep 600; fi\n"
        << ffmpeg() << " \"$@\"\nstatus=$?\necho end >> " << log() << "\nexit $status\n";
    std::filesystem::permissions(dir_.path(), kShared);
    std::filesystem::permissions(dir_.path() + "/ffmpeg", kShared);
    // Created up front and opened to all users, since ffmpeg's user may be unable to create files
    // in this directory.
    std::ofstream(log()).flush();
    std::filesystem::permissions(log(), std::filesystem::perms::all);
    std::filesystem::create_directories(dir_.path() + "/served");
    std::filesystem::copy_file(Fixtures::Get().dir() + "/clip.mp4",
                               dir_.path() + "/served/clip.mp4");
    std::ofstream(dir_.path() + "/served/stuck.mp4") << "HANG";
  }
  std::string log() const { return dir_.path() + "/log"; }

  // Runs the video thumbnails of files at once; whether each gave a picture.
  std::vector<bool> together(const ThumbnailGenerator& generator, std::vector<std::string> files) {
    // The coroutines keep a reference to the folder, so it must outlive them; each future is
    // collected before this returns.
    auto folder = fs::Root::Open(dir_.path() + "/served").value();
    core::testing::IoThreads io(4);
    std::vector<std::future<core::Result<Thumbnail>>> pending;
    for (const std::string& file : files) {
      // All are started before the first is waited for, so they compete for the one turn.
      pending.push_back(boost::asio::co_spawn(
          io.executor(), generator.VideoThumbnail(folder, file, 64, 64), boost::asio::use_future));
    }
    std::vector<bool> pictures;
    for (auto& p : pending) pictures.push_back(p.get().value().has_value());
    return pictures;
  }

  core::testing::TempDir dir_;
};

TEST_F(VideoTurns, OneAtATime) {
  ThumbnailGenerator generator(dir_.path() + "/ffmpeg");
  EXPECT_EQ(together(generator, {"clip.mp4", "clip.mp4", "clip.mp4"}),
            (std::vector<bool>{true, true, true}));
  std::ifstream in(log());
  std::string all((std::istreambuf_iterator<char>(in)), {});
  // Two overlapping runs would put one "start" directly after another.
  EXPECT_EQ(all, "start\nend\nstart\nend\nstart\nend\n");
}

TEST_F(VideoTurns, AStuckVideoIsEndedAndTheNextRuns) {
  ThumbnailLimits limits;
  limits.videoTime = std::chrono::seconds(1);
  ThumbnailGenerator generator(dir_.path() + "/ffmpeg", limits);
  // Results follow the order of the files, whichever ran first. If the killed run kept its turn, a
  // clip waiting behind it would never finish.
  EXPECT_EQ(together(generator, {"stuck.mp4", "clip.mp4"}), (std::vector<bool>{false, true}));
}

}  // namespace
}  // namespace filemanager
