// The Finder extension's core and the tarnwell-finder command against the real daemon with two
// published folders; xdg-open is a stand-in on PATH that records the URL it is given.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <set>

#include "daemon_harness.h"
#include "finder/monitor.h"
#include "finder/services.h"
#include "testing/util.h"

namespace tarnwell_test {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using ::testing::HasSubstr;

// Checks the client code in-process and the built command as a child process, both against one
// daemon that has published two folders. What the command opens is observed through a fake
// xdg-open: it appends its argument to a file, and lastOpened decodes the newest line into JSON to
// compare with what request builds. SetUp records the service ids those expectations need once
// both services are listed. Both tests kill the daemon near their end, so steps that need it must
// come before that.
struct Finished {
  int status = -1;
  std::string out, err;
};

class FinderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    alpha = d.root / "Alpha";
    beta = d.root / "Beta";
    fs::create_directories(alpha / "docs" / "sub");
    fs::create_directories(beta);
    std::ofstream(alpha / "docs" / "a.txt") << "a";
    std::ofstream(alpha / "docs" / "b.txt") << "b";
    fs::create_directories(d.root / "bin");
    // The script appends, so the file keeps a line for every launch in a test and the last line
    // belongs to the latest one.
    std::ofstream(d.root / "bin" / "xdg-open")
        << "#!/bin/sh\nprintf '%s\\n' \"$@\" >>" << (d.root / "opened").string() << "\n";
    fs::permissions(d.root / "bin" / "xdg-open", fs::perms::owner_all);

    d.Setup(d.dataDir.string());
    int port = d.StartAndWait();
    for (const fs::path& folder : {alpha, beta}) {
      auto published =
          HttpRequest(port, "POST", "/local/publish", R"({"folder":")" + folder.string() + R"("})",
                      "application/json");
      ASSERT_TRUE(published);
      ASSERT_EQ(published->status, 200) << published->body;
    }
    // The ids are read only after both folders show up in the listing; otherwise ids.at() in the
    // tests could throw for a folder not listed yet.
    ASSERT_TRUE(WaitFor([&] { return services().size() == 2; }));
    for (const finder::ServiceEntry& entry : services()) ids[entry.servePath] = entry.id;
  }

  // A failed query and an answer without a list both become an empty vector, so the wait in SetUp
  // simply tries again.
  std::vector<finder::ServiceEntry> services() {
    auto listed = finder::ServicesClient(d.socketPath()).getServices([](const std::string&) {});
    if (!listed || !*listed) return {};
    return **listed;
  }

  // Runs tarnwell-finder in dir as the desktop user would, with the daemon's run directory.
  Finished finder(const std::string& args, const fs::path& dir) {
    // Stderr goes to its own file, which leaves stdout with the command's output followed by the
    // exit line. XDG_DATA_HOME points into the test root, so --install writes there and not into
    // the user's home.
    std::string err = (d.root / "finder.err").string();
    std::string out = core::testing::Shell(
        "cd '" + dir.string() + "' && TARNWELL_RUN_DIR='" + d.runDir.string() + "' PATH='" +
        (d.root / "bin").string() + "':\"$PATH\" XDG_DATA_HOME='" + (d.root / "share").string() +
        "' " + TARNWELL_FINDER_BINARY + " " + args + " 2>'" + err + "'; echo \"exit=$?\"");
    Finished done;
    // The last "exit=" is the one the shell echoed, even if the command printed the same text. For
    // "usage\nexit=2\n" the status is 2 and out is "usage\n".
    auto at = out.rfind("exit=");
    done.status = std::stoi(out.substr(at + 5));
    done.out = out.substr(0, at);
    std::ifstream in(err);
    done.err.assign(std::istreambuf_iterator<char>(in), {});
    return done;
  }

  // The launch request of the last URL handed to xdg-open.
  json::value lastOpened() {
    std::ifstream in(d.root / "opened");
    std::string line, url;
    while (std::getline(in, line)) url = line;
    const std::string head = "tarnwelllauncher://aaa=aaa;action=open;value=", tail = ";bbb=bbb";
    // A URL of another shape, or no URL at all, yields a JSON null, which equals no request, so
    // the comparison fails instead of the parser throwing.
    if (!url.starts_with(head) || !url.ends_with(tail)) return nullptr;
    std::string value = url.substr(head.size(), url.size() - head.size() - tail.size());
    return json::parse(core::testing::Shell("printf %s '" + value + "' | base64 -d"));
  }

  // JSON objects compare without regard to key order, so only the names and values have to match
  // what the command sent.
  json::value request(const std::string& target, std::vector<std::string> items, std::int64_t id) {
    json::array array(items.begin(), items.end());
    return json::object{{"target", target}, {"items", array}, {"service_id", id}};
  }

  DaemonRoot d;
  fs::path alpha, beta;
  // Keyed by the published folder's path.
  std::map<std::string, std::int64_t> ids;
};

TEST_F(FinderTest, MonitoredFoldersFollowTheDaemon) {
  std::set<std::string> watched;
  // One round of monitoring: watched changes only when an update comes back, and otherwise keeps
  // the set from the round before.
  auto pass = [&] {
    auto services = finder::ServicesClient(d.socketPath()).getServices([](const std::string&) {});
    if (auto update =
            finder::MonitoredFoldersUpdate(services, watched, [](const std::string&) {})) {
      watched = *update;
    }
  };
  pass();
  EXPECT_EQ(watched, (std::set<std::string>{alpha.string(), beta.string()}));

  auto unpublished = HttpRequest(d.ControlPort(), "POST", "/local/unpublish",
                                 R"({"folder":")" + beta.string() + R"("})", "application/json");
  ASSERT_TRUE(unpublished);
  ASSERT_EQ(unpublished->status, 200) << unpublished->body;
  // Each try asks the daemon again, because the service may still be listed for a moment after the
  // unpublish call has returned.
  EXPECT_TRUE(WaitFor([&] {
    pass();
    return watched == std::set<std::string>{alpha.string()};
  })) << "a dropped folder leaves the set at a later pass";

  d.KillAll();
  std::vector<std::string> lines;
  auto away = finder::ServicesClient(d.socketPath()).getServices([&](const std::string& line) {
    lines.push_back(line);
  });
  ASSERT_FALSE(away);
  EXPECT_THAT(lines.at(0), HasSubstr("connect unix socket error"));
  // No update is different from an empty set, which would make pass() drop every watched folder.
  EXPECT_EQ(finder::MonitoredFoldersUpdate(away, watched, [](const std::string&) {}), std::nullopt)
      << "the last set is kept while the daemon is away";
}

TEST_F(FinderTest, CommandListsAndOpens) {
  Finished listed = finder("", d.root);
  ASSERT_EQ(listed.status, 0) << listed.err;
  std::set<std::string> lines;
  std::istringstream out(listed.out);
  for (std::string line; std::getline(out, line);) lines.insert(line);
  EXPECT_EQ(lines, (std::set<std::string>{alpha.string(), beta.string()}));
  // Running with no arguments is the same as "list".
  EXPECT_EQ(finder("list", d.root).out, listed.out);

  const std::int64_t a = ids.at(alpha.string()), b = ids.at(beta.string());
  struct Case {
    const char* name;
    std::string args;
    fs::path dir;
    json::value want;
  };
  // Inside a service, paths start at the published folder and folders end in "/": Alpha/docs/a.txt
  // gives target "/docs/" and item "/docs/a.txt", while Alpha/docs gives target "/" and item
  // "/docs/". A path outside both services stays absolute, with service id 0. Relative arguments
  // are resolved against the case's dir.
  const Case cases[] = {
      {"a file", "open Alpha/docs/a.txt", d.root, request("/docs/", {"/docs/a.txt"}, a)},
      {"a folder", "open " + (alpha / "docs").string(), d.root, request("/", {"/docs/"}, a)},
      {"two files in the folder acted on", "open --folder . a.txt b.txt", alpha / "docs",
       request("/docs/", {"/docs/a.txt", "/docs/b.txt"}, a)},
      {"the folder itself", "open", beta, request("/", {}, b)},
      {"outside every service", "open -- " + (d.root / "opened").string(), d.root,
       request(d.root.string(), {(d.root / "opened").string()}, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Finished opened = finder(c.args, c.dir);
    ASSERT_EQ(opened.status, 0) << opened.err;
    // Every case opens something different from the one before it, so a launch that recorded
    // nothing would leave the previous request in place and fail here.
    EXPECT_EQ(lastOpened(), c.want);
  }

  // The file managers' entries run the command on the selection.
  Finished installed = finder("--install", d.root);
  ASSERT_EQ(installed.status, 0) << installed.err;
  EXPECT_THAT(installed.out, HasSubstr("share/nautilus/scripts/"));
  EXPECT_TRUE(fs::exists(d.root / "share/kio/servicemenus/tarnwell-finder.desktop"));
  std::string script = (d.root / "share/nautilus/scripts/打开棠盒控制台").string();
  // The installed script is run directly from the folder with the selected name as its argument.
  // It needs the fake xdg-open and the run directory in its environment, since this call does not
  // go through finder().
  core::testing::Shell("cd '" + (alpha / "docs").string() + "' && PATH='" +
                       (d.root / "bin").string() + "':\"$PATH\" TARNWELL_RUN_DIR='" +
                       d.runDir.string() + "' '" + script + "' sub");
  EXPECT_EQ(lastOpened(), request("/docs/", {"/docs/sub/"}, a));

  Finished bad = finder("--bogus", d.root);
  // Status 2 marks wrong usage, apart from the 1 returned when the daemon cannot be asked.
  EXPECT_EQ(bad.status, 2);
  EXPECT_THAT(bad.err, HasSubstr("usage:"));

  // With the daemon gone, the listing fails and opening goes on with absolute paths.
  d.KillAll();
  Finished away = finder("list", d.root);
  EXPECT_EQ(away.status, 1);
  EXPECT_THAT(away.err, HasSubstr("cannot ask the daemon"));
  Finished blind = finder("open Alpha/docs/a.txt", d.root);
  ASSERT_EQ(blind.status, 0) << blind.err;
  // The same argument gave "/docs/" and "/docs/a.txt" while the daemon ran; without a service list
  // the target is the absolute parent folder, with no trailing slash, and the id is 0.
  EXPECT_EQ(lastOpened(), request((alpha / "docs").string(), {(alpha / "docs/a.txt").string()}, 0));
}

}  // namespace
}  // namespace tarnwell_test
