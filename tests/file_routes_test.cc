// The file manager's search and thumbnails as the web front-end reaches them: a folder published
// on the local platform, the real daemon, curl as the client and ffmpeg making the pictures.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json/parse.hpp>
#include <filesystem>
#include <fstream>
#include <string>

#include "daemon_harness.h"
#include "service_listing.h"
#include "testing/util.h"

namespace tarnwell_test {
namespace {

namespace fs = std::filesystem;
using core::testing::Shell;

// Publishes a fresh folder through a running daemon for each test, then fetches routes with curl
// and compares body and status as one string. SetUp has to finish first, because the port that
// publishing returns is part of the URL get builds. The tests write their files into the folder
// after it is published, so the answers reflect its current content.
class FileRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    d_.Setup(d_.dataDir.string());
    folder_ = d_.root / "shared";
    fs::create_directories(folder_ / "photos");
    port_ = PublishFolder(d_, d_.StartAndWait(), folder_, "shared");
    ASSERT_FALSE(port_.empty());
  }
  void TearDown() override { d_.KillAll(); }

  // "STATUS BODY" of a GET with curl; the body is saved in saveAs when given.
  std::string get(const std::string& target, const std::string& saveAs = "") {
    // With "-" the body precedes the status on stdout; with a file only the status is left, hence
    // " 200" with its leading space.
    std::string out = saveAs.empty() ? "-" : "'" + saveAs + "'";
    return Shell("curl -s -o " + out + " -w ' %{http_code}' 'http://127.0.0.1:" + port_ + target +
                 "'");
  }
  // The source goes in unquoted so that it can carry output options too, such as "-frames:v 1".
  void ffmpeg(const std::string& source, const std::string& file) {
    Shell("ffmpeg -v error -y -f lavfi -i " + source + " '" + (folder_ / file).string() + "'");
  }

  DaemonRoot d_;
  fs::path folder_;
  std::string port_;
};

TEST_F(FileRoutes, SearchFindsByNameAndType) {
  for (const char* name :
       {"photos/Beach.jpg", "photos/beach notes.txt", "music/beach.mp3", "Report.PDF"}) {
    fs::create_directories((folder_ / name).parent_path());
    std::ofstream(folder_ / name) << "x";
  }
  // Beach.jpg matches "beach", so case is ignored by default.
  EXPECT_EQ(get("/api/search/?query=beach"),
            R"([{"dir":false,"path":"music/beach.mp3"},{"dir":false,"path":"photos/Beach.jpg"},)"
            R"({"dir":false,"path":"photos/beach notes.txt"}] 200)");
  // Paths are relative to the folder searched: "Beach.jpg", not "photos/Beach.jpg".
  EXPECT_EQ(get("/api/search/photos?query=type:image"),
            R"([{"dir":false,"path":"Beach.jpg"}] 200)");
  EXPECT_EQ(get("/api/search/photos?query=case:sensitive%20beach"),
            R"([{"dir":false,"path":"beach notes.txt"}] 200)");
  // A folder that does not exist gives an empty list, not an error status.
  EXPECT_EQ(get("/api/search/gone?query=x"), "[] 200");
}

TEST_F(FileRoutes, ThumbnailsOfAPhotoAndAVideo) {
  ffmpeg("testsrc=size=4000x3000 -frames:v 1", "photos/big.jpg");
  ffmpeg("testsrc=duration=1:size=640x360:rate=10 -pix_fmt yuv420p", "clip.mp4");
  ::mkfifo((folder_ / "fifo.mp4").c_str(), 0666);
  std::ofstream(folder_ / "text.jpg") << "not a picture";
  std::string png = (d_.root / "thumb.png").string();
  auto probe = [&] {
    return Shell("ffprobe -v error -show_entries stream=width,height,pix_fmt -of csv=p=0 '" + png +
                 "'");
  };
  EXPECT_EQ(get("/api/thumbnail/image/photos/big.jpg?width=256&height=256", png), " 200");
  // The picture is fitted inside the box with its proportions kept: 256 * 3000 / 4000 = 192.
  EXPECT_EQ(probe(), "256,192,rgba\n");
  EXPECT_EQ(get("/api/thumbnail/video/clip.mp4?width=256&height=256", png), " 200");
  EXPECT_EQ(probe(), "256,144,rgba\n");
  // Opening a FIFO that has no writer normally blocks, so this expects an answer without a picture
  // instead of a hang.
  EXPECT_EQ(get("/api/thumbnail/video/fifo.mp4?width=256&height=256"), " 204");
  EXPECT_EQ(get("/api/thumbnail/image/text.jpg?width=256&height=256"), " 204");
  EXPECT_EQ(get("/api/thumbnail/image/photos/big.jpg?width=256"),
            "strconv.Atoi: parsing \"\": invalid syntax 400");
}

}  // namespace
}  // namespace tarnwell_test
