// The web front-end in a real browser: Debian's Chromium, driven by playwright-core
// (frontend/e2e/run.mjs), against the daemon started here with a published folder that asks for
// a login. Screenshots of the main views land in the build folder (frontend-screenshots/).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "core/test_util.h"
#include "daemon_harness.h"
#include "service_listing.h"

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
