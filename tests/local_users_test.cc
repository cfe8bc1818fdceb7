// The daemon runs as root and trusts requests from this machine; other local users must not turn
// that into root's rights. Client requests here are sent by curl running as "nobody".
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <fstream>
#include <functional>

#include "core/file_util.h"
#include "daemon_harness.h"
#include "testing/util.h"

namespace tarnwell_test {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

constexpr uid_t kOwner = 54321;  // a folder owner the user database does not know
constexpr gid_t kOwnerGroup = 54322;

// Runs a shell command line as the unprivileged user "nobody"; its standard output.
std::string asNobody(const std::string& command) {
  return core::testing::Shell("setpriv --reuid=65534 --regid=65534 --clear-groups " + command);
}

// A curl request as "nobody": the body, then a newline, then the status code.
std::string curlAsNobody(const std::string& method, const std::string& url,
                         const std::string& body = {}, const std::string& token = {}) {
  std::string command = "curl -s -w '\\n%{http_code}' -X " + method;
  if (!token.empty()) command += " -H 'X-Auth: " + token + "'";
  if (!body.empty()) {
    command += " -H 'Content-Type: application/json' --data-binary '" + body + "'";
  }
  return asNobody(command + " '" + url + "'");
}

// The status code and the body of a curlAsNobody answer.
int statusOf(const std::string& answer) {
  return std::atoi(answer.substr(answer.rfind('\n') + 1).c_str());
}
std::string bodyOf(const std::string& answer) { return answer.substr(0, answer.rfind('\n')); }

unsigned modeOf(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Runs check in a child process that has become "nobody"; whether it returned true.
bool asNobody(const std::function<bool()>& check) {
  pid_t pid = ::fork();
  if (pid == 0) {
    bool ok = ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0 &&
              check();
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class LocalUsers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "these tests run the daemon as root";
    d_.Setup(d_.dataDir.string());
  }
  void start() { port_ = d_.StartAndWait(); }

  std::string control(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  // Publishes folder as "nobody" and waits until its file server listens; its port.
  int publish(const fs::path& folder) {
    std::string answer =
        curlAsNobody("POST", control("/local/publish"), R"({"folder":")" + folder.string() + "\"}");
    EXPECT_EQ(statusOf(answer), 200) << answer;
    int port = 0;
    WaitFor([&] {
      auto listed = HttpRequest(port_, "GET", "/services");
      if (!listed) return false;
      boost::system::error_code ec;
      json::value v = json::parse(listed->body, ec);
      if (ec || !v.is_array() || v.as_array().empty()) return false;
      std::string addr(v.as_array()[0].at("listen_address").as_string());
      if (addr.empty()) return false;
      port = std::stoi(addr.substr(addr.rfind(':') + 1));
      return true;
    });
    return port;
  }

  void unpublish(const fs::path& folder) {
    std::string answer = curlAsNobody("POST", control("/local/unpublish"),
                                      R"({"folder":")" + folder.string() + "\"}");
    EXPECT_EQ(statusOf(answer), 200) << answer;
    EXPECT_TRUE(WaitFor([&] { return HttpRequest(port_, "GET", "/services")->body == "[]"; }));
  }

  DaemonRoot d_;
  int port_ = 0;
};

// State files hold the served folders and addresses: only root may change them, and only the port
// file, which clients read, and the socket, which they use, are open to others. An install made
// with wider modes is corrected when the daemon starts.
TEST_F(LocalUsers, StateFilesAreClosedToOthers) {
  start();
  fs::path folder = d_.root / "shared";
  fs::create_directories(folder);
  ASSERT_NE(publish(folder), 0);
  ASSERT_EQ(::chmod(d_.root.c_str(), 0755), 0);  // let others reach the socket

  struct Want {
    fs::path path;
    unsigned mode;
  } wants[] = {
      {d_.dbDir, 0755},
      {d_.dbDir / "service.db", 0600},
      {d_.dbDir / "service.db-lock", 0600},
      {d_.dbDir / "shared.db", 0600},
      {d_.dbDir / "shared.db-lock", 0600},
      {d_.dbDir / "local_services.json", 0600},
      {d_.runDir, 0755},
      {d_.runDir / "service.lock", 0600},
      {d_.portFile(), 0644},
      {d_.dataDir, 0755},
  };
  auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    // The service's own database appears once its file service has started.
    EXPECT_TRUE(WaitFor([&] {
      return std::all_of(std::begin(wants), std::end(wants),
                         [](const Want& w) { return fs::exists(w.path); });
    }));
    for (const Want& w : wants) EXPECT_EQ(modeOf(w.path), w.mode) << w.path;
    EXPECT_TRUE(asNobody([&] {
      auto reply = IpcExchange(d_.socketPath(), R"({"func":"services","args":[]})");
      return reply && reply->find(R"("subdomain":"shared")") != std::string::npos;
    })) << "another local user still reaches the IPC socket";
  };
  check("new install");

  d_.KillAll();
  for (const Want& w : wants) {
    ASSERT_EQ(::chmod(w.path.c_str(), fs::is_directory(w.path) ? 0777 : 0666), 0) << w.path;
  }
  port_ = d_.StartAndWait();
  ASSERT_TRUE(WaitFor([&] { return HttpRequest(port_, "GET", "/services")->body != "[]"; }));
  check("old install, restarted");
}

TEST_F(LocalUsers, PublishedFolderKeepsItsMode) {
  start();
  fs::path folder = d_.root / "private";
  fs::create_directories(folder);
  ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
  std::ofstream(folder / "secret.txt") << "root only\n";
  ASSERT_EQ(::chmod((folder / "secret.txt").c_str(), 0600), 0);

  int port = publish(folder);
  ASSERT_NE(port, 0);
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(folder / "secret.txt"), 0600u);
  auto listing = HttpRequest(port, "GET", "/api/resources/");
  ASSERT_TRUE(listing);
  EXPECT_THAT(listing->body, ::testing::HasSubstr(R"("name":"secret.txt")"))
      << "the daemon serves the folder without opening it to others";

  unpublish(folder);
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(folder / "secret.txt"), 0600u);
}

// A command hook set by "nobody" runs as the served folder's owner, not as the root daemon.
TEST_F(LocalUsers, HookRunsAsTheFolderOwner) {
  start();
  fs::path folder = d_.root / "owned";
  fs::create_directories(folder);
  ASSERT_EQ(::chmod(d_.root.c_str(), 0711), 0);  // the owner reaches its folder
  ASSERT_EQ(::chown(folder.c_str(), kOwner, kOwnerGroup), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
  int port = publish(folder);
  ASSERT_NE(port, 0);
  std::string api = "http://127.0.0.1:" + std::to_string(port);

  std::string settings = curlAsNobody(
      "PUT", api + "/api/settings",
      R"({"shell":["/bin/sh","-c"],"commands":{"after_upload":["echo $(id -u) $(id -g) $(id -G) > \"$FILE.id\""]}})");
  ASSERT_EQ(statusOf(settings), 200) << settings;
  std::string upload = curlAsNobody("POST", api + "/api/resources/a.txt", "content");
  ASSERT_EQ(statusOf(upload), 200) << upload;

  auto id = core::ReadFile((folder / "a.txt.id").string());
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(*id, "54321 54322 54322\n");
  struct stat st {};
  ASSERT_EQ(::stat((folder / "a.txt.id").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kOwner);
}

// Which Host a check reads and which one a handler uses must not differ: two of them, or two
// Origins, are refused on the control API and on every endpoint of a file service.
TEST_F(LocalUsers, RepeatedHostOrOriginIsRefused) {
  start();
  fs::path folder = d_.root / "hosts";
  fs::create_directories(folder);
  int service = publish(folder);
  ASSERT_NE(service, 0);
  struct Case {
    int port;
    const char* target;
    const char* extra;  // header lines after "Host: 127.0.0.1"
    int status;
  } cases[] = {
      {port_, "/services", "", 200},
      {port_, "/services", "Host: attacker.example\r\n", 400},
      {port_, "/fennox/tarnwell/service/ping", "Host: 127.0.0.1\r\n", 400},
      {port_, "/services", "Origin: http://127.0.0.1\r\nOrigin: http://attacker.example\r\n", 400},
      {service, "/api/resources/", "", 200},
      {service, "/api/resources/", "Host: attacker.example\r\n", 400},
      {service, "/api/resources/", "Origin: http://localhost\r\nOrigin: http://localhost\r\n", 400},
      {service, "/sync/", "Host: attacker.example\r\n", 400},
      {service, "/p2p/hosts/", "Host: attacker.example\r\n", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + c.extra);
    auto answer = HttpExchange(c.port, std::string("GET ") + c.target +
                                           " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.extra +
                                           "Connection: close\r\n\r\n");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status) << answer->body;
  }
}

// With requireLogin the API wants a password login and the token it gives, and the token's user
// is the one who acts.
TEST_F(LocalUsers, RequireLoginLocksTheApi) {
  d_.env["TARNWELL_REQUIRE_LOGIN"] = "1";
  d_.env["TARNWELL_ADMIN_PASSWORD"] = "admin-secret";
  start();
  fs::path folder = d_.root / "locked";
  fs::create_directories(folder);
  int service = publish(folder);
  ASSERT_NE(service, 0);
  std::string api = "http://127.0.0.1:" + std::to_string(service);

  EXPECT_EQ(statusOf(curlAsNobody("GET", api + "/api/resources/")), 401);
  EXPECT_EQ(statusOf(curlAsNobody("PUT", api + "/api/settings", R"({"shell":["/bin/sh","-c"]})")),
            401);
  EXPECT_EQ(statusOf(curlAsNobody("GET", api + "/api/syncthing-key")), 401);
  for (const char* body : {R"({"username":"admin","password":"wrong"})",
                           R"({"username":"nobody","password":"admin-secret"})",
                           R"({"username":"admin","password":""})", R"({})"}) {
    SCOPED_TRACE(body);
    std::string refused = curlAsNobody("POST", api + "/api/login", body);
    EXPECT_EQ(statusOf(refused), 403) << refused;
  }
  std::string login = curlAsNobody("POST", api + "/api/login",
                                   R"({"username":"admin","password":"admin-secret"})");
  ASSERT_EQ(statusOf(login), 200) << login;
  std::string token = bodyOf(login);
  EXPECT_EQ(statusOf(curlAsNobody("GET", api + "/api/resources/", {}, token)), 200);
  EXPECT_EQ(statusOf(curlAsNobody("GET", api + "/api/resources/?auth=" + token)), 200);
  std::string forged = token;
  forged.back() = forged.back() == 'A' ? 'B' : 'A';
  EXPECT_EQ(statusOf(curlAsNobody("GET", api + "/api/resources/", {}, forged)), 401);
  EXPECT_NE(statusOf(curlAsNobody("GET", api + "/api/public/dl/nothing")), 401)
      << "share links check their own password";

  // A user who is not an administrator acts as itself, not as the first administrator.
  std::string made = curlAsNobody(
      "POST", api + "/api/users",
      R"({"what":"user","which":[],"data":{"username":"bob","password":"bob-secret"}})", token);
  ASSERT_EQ(statusOf(made), 201) << made;
  std::string bobLogin =
      curlAsNobody("POST", api + "/api/login", R"({"username":"bob","password":"bob-secret"})");
  ASSERT_EQ(statusOf(bobLogin), 200) << bobLogin;
  EXPECT_EQ(statusOf(curlAsNobody("GET", api + "/api/users", {}, bodyOf(bobLogin))), 403);
  EXPECT_EQ(statusOf(curlAsNobody("GET", api + "/api/users", {}, token)), 200);
}

}  // namespace
}  // namespace tarnwell_test
