// The web front-end in a real browser: Debian's Chromium, driven by playwright-core
// (frontend/e2e/run.mjs), against the daemon started here with a published folder that asks for
// a login. Screenshots of the main views land in the build folder (frontend-screenshots/).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "daemon_harness.h"
#include "service_listing.h"
#include "testing/util.h"

namespace tarnwell_test {
namespace {

namespace fs = std::filesystem;
using core::testing::Shell;
using core::testing::ShellQuote;

// Why the browser tests cannot run here, or "" when they can.
std::string missingTool() {
  fs::path frontend = fs::path(TARNWELL_SOURCE_DIR) / "frontend";
  if (Shell("node -e 'process.exit(+process.versions.node.split(\".\")[0] >= 20 ? 0 : 1)' && echo yes").empty()) {
    return "node 20 or later is not installed";
  }
  if (!fs::exists("/usr/bin/chromium")) return "chromium is not installed (scripts/install-deps installs it)";
  if (!fs::exists(frontend / "node_modules/playwright-core")) return "frontend/node_modules is missing (scripts/build runs npm ci)";
  if (!fs::exists(frontend / "dist/index.html")) return "frontend/dist is not built (scripts/build builds it)";
  return "";
}

// A one-page PDF with one line of text, its cross-reference table counted out.
std::string minimalPdf() {
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Contents 4 0 R "
      "/Resources << /Font << /F1 5 0 R >> >> >>",
      "<< /Length 40 >>\nstream\nBT /F1 24 Tf 40 100 Td (Hello PDF) Tj ET\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
  std::string pdf = "%PDF-1.4\n";
  std::string xref = "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t i = 0; i < objects.size(); ++i) {
    char offset[32];
    std::snprintf(offset, sizeof offset, "%010zu 00000 n \n", pdf.size());
    xref += offset;
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  std::size_t start = pdf.size();
  return pdf + xref + "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(start) + "\n%%EOF\n";
}

TEST(Frontend, EveryViewInTheBrowser) {
  if (std::string why = missingTool(); !why.empty()) GTEST_SKIP() << why;
  DaemonRoot d;
  d.env["TARNWELL_REQUIRE_LOGIN"] = "true";
  d.env["TARNWELL_ADMIN_PASSWORD"] = "browser-secret";
  d.Setup(d.dataDir.string());
  fs::create_directories(d.installDir / "frontend");
  fs::create_directory_symlink(fs::path(TARNWELL_SOURCE_DIR) / "frontend/dist", d.installDir / "frontend/dist");
  fs::path folder = d.root / "shared";
  fs::create_directories(folder / "docs");
  std::ofstream(folder / "docs/readme.txt") << "hello from the folder\n";
  // A big folder for the virtual list.
  fs::create_directories(folder / "many");
  for (int i = 0; i < 10000; ++i) std::ofstream(folder / "many" / ("entry-" + std::to_string(i) + ".txt"));
  fs::create_directories(folder / "many/inner");
  // Media for the previews and the grid's thumbnails, made by ffmpeg; a PDF written by hand.
  fs::create_directories(folder / "media");
  std::string make = "cd " + ShellQuote((folder / "media").string()) + " && ffmpeg -v error -y -f lavfi -i ";
  ASSERT_EQ(Shell(make + "testsrc=size=640x480 -frames:v 1 photo.png && echo made"), "made\n");
  ASSERT_EQ(Shell(make + "testsrc=size=320x240 -frames:v 1 second.jpg && echo made"), "made\n");
  ASSERT_EQ(Shell(make + "testsrc=size=320x240:rate=10 -t 1 -c:v libvpx -b:v 200k clip.webm && echo made"), "made\n");
  std::ofstream(folder / "media/doc.pdf") << minimalPdf();

  std::string port = PublishFolder(d, d.StartAndWait(), folder, "shared");
  ASSERT_FALSE(port.empty());
  std::string url = "http://127.0.0.1:" + port;
  fs::path shots = fs::path(TARNWELL_BINARY_DIR) / "frontend-screenshots";
  fs::create_directories(shots);

  std::string out = Shell("cd " + ShellQuote(d.root.string()) + " && TARNWELL_URL=" + ShellQuote(url) +
                          " TARNWELL_FOLDER=" + ShellQuote(folder.string()) +
                          " TARNWELL_PASSWORD=browser-secret TARNWELL_SHOTS=" + ShellQuote(shots.string()) +
                          " timeout 100 node " + ShellQuote(std::string(TARNWELL_SOURCE_DIR) + "/frontend/e2e/run.mjs") +
                          " 2>&1; echo \"exit $?\"");
  std::cout << out;
  EXPECT_NE(out.find("\nexit 0\n"), std::string::npos) << out;
  d.KillAll();
}

}  // namespace
}  // namespace tarnwell_test
