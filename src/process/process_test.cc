// The file service driven as the front-end and WebDAV clients drive it: a real Process serving on
// a loopback port, reached with curl and litmus.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "core/file_util.h"
#include "filemanager/token.h"
#include "filemanager/users.h"
#include "process/process.h"
#include "testing/util.h"

namespace process {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using core::testing::Shell;
using core::testing::TempDir;

// The daemon's side as the file service sees it: every call is recorded, the sync engine's GUI is
// whatever the test sets.
class RecordingCallback : public filemanager::Callback {
 public:
  // Fixed answer, not recorded, so it leaves no trace in Calls(). ServiceEndpoints compares the
  // route's body with this array text for text.
  json::array GetLocalServices() override { return {json::object{{"subdomain", "sub"}}}; }
  // The recorded word shows how the route read its query: "reload reset" for ?reset=true, "reload
  // keep" for anything that arrives here as false, such as ?reset=1 in ServiceEndpoints.
  core::Result<void> ReloadServices(bool reset) override {
    return record(std::string("reload ") + (reset ? "reset" : "keep"));
  }
  core::Result<void> StartService(std::int64_t id, const std::string& servePath, const std::string& name,
                                  const std::string& value) override {
    return record("start " + std::to_string(id) + " " + servePath + " " + name + "=" + value);
  }
  core::Result<void> StopService(const std::string& subdomain, const std::string& name,
                                 const std::string& value) override {
    return record("stop " + subdomain + " " + name + "=" + value);
  }
  // Hands out a copy made under the lock, so a test can call SetGui between two requests while the
  // service's threads go on reading.
  filemanager::SyncthingGui GetSyncthingGui() override {
    std::lock_guard lock(mu_);
    return gui_;
  }
  void SetGui(filemanager::SyncthingGui gui) {
    std::lock_guard lock(mu_);
    gui_ = std::move(gui);
  }
  // Takes the list and leaves an empty one behind, so each check sees only the calls since the
  // previous check. That is also how a test can later assert that refused requests caused no call
  // at all.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return std::exchange(calls_, {});
  }

 private:
  // Succeeds whatever the call was, so a failing route in these tests never has its cause in the
  // callback.
  core::Result<void> record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
    return {};
  }
  // Guards both the call list and the GUI settings: requests are served on the io threads while
  // the test body reads and changes them on its own.
  std::mutex mu_;
  std::vector<std::string> calls_;
  filemanager::SyncthingGui gui_;
};

// The cloud platform as the file service calls it: every call recorded, the service detail set
// by the test (none: the platform fails).
class RecordingPlatform : public fennox_utils::Platform {
 public:
  // This call and the two below answer with empty successes and are not recorded; a test that
  // needs to see them must add a record() first.
  core::Result<std::vector<fennox_utils::Service>> PostResourceServices(const std::string&, const std::string&,
                                                                        const std::string&,
                                                                        const std::string&) override {
    return std::vector<fennox_utils::Service>{};
  }
  core::Result<fennox_utils::Service> StartService(const std::string&, std::int64_t,
                                                   const fennox_utils::Cookie&) override {
    return fennox_utils::Service{};
  }
  core::Result<void> StopService(const std::string&, std::int64_t, const fennox_utils::Cookie&) override {
    return {};
  }
  // The line spells out machine, id, name and cookie in that order, for example "update
  // peer-machine 9 laptop fennox_access_token=fromcookie", so one string comparison checks all the
  // arguments the route passed on.
  core::Result<void> UpdateService(const std::string& machine, std::int64_t id, const std::string& name,
                                   const fennox_utils::Cookie& c) override {
    record("update " + machine + " " + std::to_string(id) + " " + name + " " + c.name + "=" + c.value);
    return {};
  }
  core::Result<void> PauseOrResumeService(bool pause, const std::string& machine, std::int64_t id,
                                          const fennox_utils::Cookie& c) override {
    record(std::string(pause ? "pause " : "resume ") + machine + " " + std::to_string(id) + " " + c.name + "=" +
           c.value);
    return {};
  }
  // Fails until SetDetail has been called, which is how ServiceEndpoints first sees the
  // unreachable platform and then the fresh record. It takes the lock itself and must not go
  // through record(), which would lock the same mutex again.
  core::Result<fennox_utils::Service> GetServiceDetail(const std::string&, std::int64_t) override {
    std::lock_guard lock(mu_);
    if (!detail_) return core::Fail(core::ErrorKind::kUnavailable, "platform unreachable");
    return *detail_;
  }
  void ReloadRemoteMirror(const std::string& subdomain, const fennox_utils::Cookie& c) override {
    record("reload-mirror " + subdomain + " " + c.name + "=" + c.value);
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return std::exchange(calls_, {});
  }

  // There is no way back to the failing state within a test; each test gets a new platform with
  // its fixture.
  void SetDetail(fennox_utils::Service s) {
    std::lock_guard lock(mu_);
    detail_ = std::move(s);
  }

 private:
  // Locks mu_ itself, so callers must not hold it: the mutex is not recursive.
  void record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::optional<fennox_utils::Service> detail_;
};

using Reply = core::testing::CurlReply;
using core::testing::ShellQuote;

// Each test gets its own temporary folder, database path, listeners and recorders. A test prepares
// files first, then calls Start, sends requests, and may Stop and Start again over the same folder
// and database. Teardown happens in the destructor, so a test that returns early through an ASSERT
// still ends its process.
class ProcessTest : public ::testing::Test {
 protected:
  // Only the served folder is made here. The database's folder is left missing on purpose of the
  // tests that check how the process creates it, and nothing runs until Start.
  ProcessTest() {
    folder_ = tmp_.path() + "/served";
    dbPath_ = tmp_.path() + "/db/sub.db";
    fs::create_directories(folder_);
    fennox_utils::Service s;
    // These values come back in the tests: 42 and "docs" in the login token, "sub" as the peer id
    // and in the "/p2p/sub/" path, Webdav 1 in the token's version.
    s.Id = 42;
    s.Name = "docs";
    s.Subdomain = "sub";
    s.ServiceTypeId = 1;
    s.Version.Webdav = 1;
    service_ = std::make_shared<fennox_utils::SharedService>(s);
  }
  // Stop comes before Finish because Run can only end while the io threads still drive it; the
  // other way round the wait in Stop would time out. Both come before the members go, and the
  // process holds pointers to callback_ and platform_.
  ~ProcessTest() override {
    Stop();
    io_.Finish();
  }

  // Starts a process over the database and folder and waits until it answers.
  void Start(ProcessSettings settings = {.adminPassword = "secret"}) {
    // Port 0 lets the kernel pick a free port, read back into port_ below, so test programs can
    // run side by side. A restart gets a new port; build addresses with Url after Start, not
    // before.
    zeb_.emplace(io_.context(), asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    nfs_.emplace(io_.context(), asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port_ = zeb_->local_endpoint().port();
    ProcessArgs args{service_, &callback_, tmp_.path(), dbPath_, "machine", folder_, &platform_};
    process_ = Process::Create(args, pool_, std::move(settings));
    // The future carries Run's result, or an exception thrown in it, to Stop. Both listeners are
    // handed over by reference and have to stay in place until that future is ready.
    run_ = asio::co_spawn(io_.context(), process_->Run(*zeb_, *nfs_), asio::use_future);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Polls until the first 200. The wait on run_ does two jobs: it paces the loop by 20
    // milliseconds and notices at once when Run has ended by itself, instead of polling a dead
    // service for the full 20 seconds.
    while (Call("GET", "/api/users").status != 200) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the file service did not answer";
      ASSERT_NE(run_.wait_for(std::chrono::milliseconds(20)), std::future_status::ready)
          << "Run ended early";
    }
  }
  void Stop() {
    // Makes a second call harmless: a test may stop the service itself, and the destructor calls
    // this again.
    if (!process_) return;
    process_->Stop();
    // Run must have returned before the listeners it uses are reset below. The limit turns a
    // shutdown that hangs into a test failure rather than a hanging test program.
    ASSERT_EQ(run_.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto ran = run_.get();
    EXPECT_TRUE(ran) << ran.error().text();
    zeb_.reset();
    nfs_.reset();
    process_.reset();
  }

  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // One request with curl; extra: more curl arguments (quoted by the caller).
  Reply Call(const std::string& method, const std::string& path, const std::string& extra = "") {
    // Every call names the same header file, so this is for one thread at a time. The race test
    // with its several clients uses Raw, which writes no file.
    return core::testing::CurlCall(method, Url(path), extra, tmp_.path() + "/headers");
  }
  Reply Send(const std::string& method, const std::string& path, const std::string& body) {
    // The body goes through a file so that quotes, braces and binary bytes never meet the shell.
    // The temporary stream is destroyed at the end of its statement, which flushes it before curl
    // reads the file.
    std::string file = tmp_.path() + "/body";
    std::ofstream(file, std::ios::binary) << body;
    return Call(method, path, "--data-binary @" + file);
  }
  // One request on a fresh loopback connection, without a client program (for many requests
  // in a short time): the status and the whole response, head included. Status 0: no answer
  // within 10 seconds.
  Reply Raw(const std::string& method, const std::string& target, const std::string& headers = "",
            const std::string& body = "") {
    Reply r;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return r;
    // The limit holds for each blocked send or recv on its own. When it runs out the call returns
    // an error, the read loop ends, and with no bytes received the status stays 0.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // "Connection: close" is what ends the read loop below: the server closes after its answer and
    // recv returns 0. Without it the loop would sit until the receive timeout. The headers
    // argument is inserted as it is, so each header in it must bring its own line end, as in
    // "Depth: 1\r\n".
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                          "Content-Length: " + std::to_string(body.size()) + "\r\n" + headers + "\r\n" + body;
    // MSG_NOSIGNAL turns a connection the server has already closed into an error return;
    // otherwise SIGPIPE would end the whole test program. A send that is cut short counts as no
    // request, and nothing is read.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buf[16384];
      for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // Zero is the server's close, a negative value an error or the timeout. What arrived
        // before is kept in either case.
        if (n <= 0) break;
        r.body.append(buf, static_cast<std::size_t>(n));
      }
    }
    ::close(fd);
    // The status digits start right after the nine characters "HTTP/1.1 ", and atoi stops at the
    // space behind them: "HTTP/1.1 207 Multi-Status" gives 207. The head stays in body, so callers
    // look for headers there too.
    if (r.body.starts_with("HTTP/1.1 ")) r.status = std::atoi(r.body.c_str() + 9);
    return r;
  }
  // Switches the "/sync/" WebDAV endpoint on for u:p (Authorization: Basic dTpw).
  void EnableWebdav() {
    ASSERT_EQ(Send("POST", "/api/webdav-settings", R"({"username":"u","password":"p"})").status, 200);
    ASSERT_EQ(Call("POST", "/api/webdav-enable").status, 200);
  }
  // The stored password hash of user 1, read through the open database.
  std::string AdminHash() {
    // Works only between Start and Stop, since the pool has no entry for the path once the process
    // has ended. The key type picks the lookup: an unsigned number finds by id, a string by name.
    auto admin = pool_->Get(dbPath_)->storage->Users->Get(folder_, filemanager::UserKey{std::uint64_t{1}});
    return admin ? admin->Password : "";
  }
  // A missing file reads as a marker text, so a failed comparison shows "<missing>" instead of
  // stopping the test.
  std::string Read(const std::string& rel) { return core::ReadFile(folder_ + "/" + rel).value_or("<missing>"); }
  // Writes straight to disk past the service, also before Start, and makes the parent folders it
  // needs.
  void Write(const std::string& rel, const std::string& content) {
    fs::create_directories(fs::path(folder_ + "/" + rel).parent_path());
    std::ofstream(folder_ + "/" + rel, std::ios::binary) << content;
  }

  // Switches the "/sync/" endpoint on with the credentials u:p.
  void EnableSync() {
    ASSERT_EQ(Send("POST", "/api/webdav-settings", R"({"username":"u","password":"p"})").status, 200);
    ASSERT_EQ(Call("POST", "/api/webdav-enable").status, 200);
  }
  // The value of a response header ("" when absent).
  static std::string HeaderOf(const Reply& r, const std::string& name) {
    // The search runs on a lower-case copy, but the value is cut from the original at the same
    // offset. That works because lowering a byte keeps the length, and it keeps the case of lock
    // tokens and tags.
    std::string lower = r.headers;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // The leading newline ties the name to the start of a line, so a search for "Tag" does not hit
    // inside "ETag". For "ETag" the key is seven characters long and the value starts right behind
    // it.
    std::string key = "\n" + name + ": ";
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    auto at = lower.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    return r.headers.substr(at, r.headers.find('\r', at) - at);
  }
  // A LOCK of path on "/sync/" (exclusive unless shared); extra: more curl arguments.
  Reply Lock(const std::string& path, const std::string& extra = "", bool shared = false) {
    // A write lock request with a fixed owner. On a name that does not exist yet the endpoint
    // answers 201, on an existing file 200; the tests rely on that difference.
    std::string body = std::string("<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:") +
                       (shared ? "shared" : "exclusive") +
                       "/></D:lockscope><D:locktype><D:write/></D:locktype><D:owner>t</D:owner></D:lockinfo>";
    std::string file = tmp_.path() + "/lockbody";
    std::ofstream(file, std::ios::binary) << body;
    return Call("LOCK", path, "-u u:p --data-binary @" + file + " " + extra);
  }

  // Declared first, so it is built before everything that takes a path from it and destroyed after
  // everything that may still have files open in it.
  TempDir tmp_;
  std::string folder_, dbPath_;
  core::testing::IoThreads io_;
  std::shared_ptr<fennox_utils::SharedService> service_;
  RecordingCallback callback_;
  RecordingPlatform platform_;
  // Shared with the process and kept across Stop and Start. Through it the tests reach the same
  // open storage as the service, for what the routes do not show, such as password hashes or links
  // with a chosen owner.
  std::shared_ptr<DbPool> pool_ = std::make_shared<DbPool>();
  std::optional<Listener> zeb_, nfs_;
  std::unique_ptr<Process> process_;
  std::future<core::Result<void>> run_;
  unsigned short port_ = 0;
};

// There is no database file and no folder for it here, so everything read back below was written
// by this first start.
TEST_F(ProcessTest, FirstRunWritesDefaultsAndTheAdministrator) {
  Start();
  auto users = json::parse(Call("GET", "/api/users").body).as_array();
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0].at("id").to_number<int>(), 1);
  EXPECT_EQ(users[0].at("username"), "admin");
  EXPECT_EQ(users[0].at("password"), "");
  EXPECT_EQ(users[0].at("viewMode"), "mosaic");
  EXPECT_EQ(users[0].at("locale"), "zh-cn");
  EXPECT_EQ(users[0].at("perm").at("admin"), true);
  // The listing blanks the password, so the hash is taken from the storage and checked against
  // "secret", the password Start passes by default.
  EXPECT_TRUE(filemanager::CheckPwd("secret", AdminHash()));

  auto settings = json::parse(Call("GET", "/api/settings").body).as_object();
  // The settings answer must not carry the key that signs the tokens.
  EXPECT_FALSE(settings.contains("key"));
  EXPECT_EQ(settings.at("defaults").at("perm").at("admin"), false);
  EXPECT_EQ(settings.at("defaults").at("perm").at("download"), true);
  EXPECT_EQ(settings.at("commands").as_object().size(), 10u);
  EXPECT_EQ(pool_->Get(dbPath_) != nullptr, true);
  // Masking with 0777 leaves only the permission bits and drops the file type bits that stat puts
  // in the same field.
  struct stat st {};
  ASSERT_EQ(::stat((tmp_.path() + "/db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);  // a missing database folder is made private

  // A second Run while running changes nothing.
  Listener other(io_.context(), asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  // get() blocks until this second Run returns, which is fast only because it is refused. Passing
  // the same listener twice does no harm for the same reason: the refusal comes instead of
  // serving.
  auto second = asio::co_spawn(io_.context(), process_->Run(other, other), asio::use_future).get();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "file already exists");
  Stop();
  // The pool must let go of the database when the process ends, or a later start could not open it
  // afresh.
  EXPECT_EQ(pool_->Get(dbPath_), nullptr);
}

// With empty settings no administrator password is given, so the service makes one. It has to be
// readable somewhere for the operator, and the file beside the database must be open to its owner
// only, hence mode 0600.
TEST_F(ProcessTest, GeneratedAdminPasswordIsKeptPrivately) {
  Start({});
  std::string file = adminPasswordFile(dbPath_);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Trimmed first, so white space around the password in the file does not count towards its 20
  // characters or spoil the check against the hash.
  std::string password = core::TrimSpace(core::ReadFile(file).value());
  EXPECT_EQ(password.size(), 20u);
  EXPECT_TRUE(filemanager::CheckPwd(password, AdminHash()));
}

TEST_F(ProcessTest, RestartKeepsPeerCredentialsAndAnEmptyDatabaseGetsDefaults) {
  fs::create_directories(tmp_.path() + "/db");
  std::ofstream(dbPath_).close();  // an empty file counts as a new database
  Start();
  auto first = json::parse(Call("GET", "/api/mobile/p2p-peer-id").body).as_object();
  EXPECT_EQ(first.at("p2p_peer_id"), "sub");
  EXPECT_EQ(first.at("username").as_string().size(), 32u);
  EXPECT_EQ(first.at("password").as_string().size(), 32u);
  Stop();
  Start();
  auto second = json::parse(Call("GET", "/api/mobile/p2p-peer-id").body).as_object();
  // Equal objects prove that the generated pair was read back from the database; a pair made anew
  // at the second start would differ.
  EXPECT_EQ(first, second);
  // Still one user: the second start found a filled database and did not add the administrator
  // again.
  EXPECT_EQ(json::parse(Call("GET", "/api/users").body).as_array().size(), 1u);
}

// Uses its own Process, not process_, so the fixture's Stop has nothing to do at the end. The
// platform is left out of the arguments.
TEST_F(ProcessTest, StopBeforeRunAndTwice) {
  ProcessArgs args{service_, &callback_, tmp_.path(), dbPath_, "machine", folder_};
  auto p = Process::Create(args, pool_, {});
  p->Stop();
  p->Stop();
  Listener l(io_.context(), asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  // A stop that comes before Run has to be remembered: Run then returns success at once. If it
  // were forgotten, Run would start serving and get() would never return.
  auto ran = asio::co_spawn(io_.context(), p->Run(l, l), asio::use_future).get();
  EXPECT_TRUE(ran);
  // Run gave up before it opened or created the database.
  EXPECT_FALSE(fs::exists(dbPath_));
}

TEST_F(ProcessTest, LoginTokenDescribesUserAndService) {
  Start();
  Reply r = Call("POST", "/api/login");
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.headers.find("Content-Type: cty"), std::string::npos) << r.headers;
  // The token is three parts joined by dots. The claims are in the middle one, between the first
  // and second dot.
  auto dot1 = r.body.find('.');
  auto dot2 = r.body.find('.', dot1 + 1);
  ASSERT_NE(dot2, std::string::npos);
  std::string payload = r.body.substr(dot1 + 1, dot2 - dot1 - 1);
  // The payload uses the URL alphabet of base64 without padding. tr maps "_-" back to "/+", and
  // awk appends "=" until the length divides by four, so 10 characters become 12, before base64 -d
  // will take it.
  std::string decoded = Shell("printf '%s' " + ShellQuote(payload) +
                              " | tr '_-' '/+' | awk '{ while (length($0) % 4) $0 = $0 \"=\"; print }' | base64 -d");
  auto claims = json::parse(decoded).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : claims) keys.emplace_back(kv.key());
  // Compares the order of the claims as well as their names, because the parsed object keeps the
  // order of the text.
  EXPECT_EQ(keys, (std::vector<std::string>{"user", "exp", "iat", "iss"}));
  // A token lives for two hours: 7200 seconds.
  EXPECT_EQ(claims.at("exp").to_number<std::int64_t>() - claims.at("iat").to_number<std::int64_t>(), 7200);
  EXPECT_EQ(claims.at("iss"), "Tarnwell");
  const auto& user = claims.at("user").as_object();
  EXPECT_EQ(user.at("service_id").to_number<int>(), 42);
  EXPECT_EQ(user.at("service_name"), "docs");
  EXPECT_EQ(user.at("version").at("webdav").to_number<int>(), 1);
  EXPECT_EQ(Call("POST", "/api/renew").status, 200);
}

TEST_F(ProcessTest, ResourcesLifecycle) {
  Start();
  Reply up = Send("POST", "/api/resources/docs/a.txt", "hello");
  EXPECT_EQ(up.status, 200);
  EXPECT_EQ(up.body, "200 OK");
  struct stat st {};
  ASSERT_EQ(::stat((folder_ + "/docs/a.txt").c_str(), &st), 0);
  char etag[80];
  // The tag is the modification time in nanoseconds and the size, both in hexadecimal with nothing
  // between them. For the five bytes of "hello" it ends in "5". Computing it from stat proves that
  // the answer describes the file as it finally lies on disk.
  std::snprintf(etag, sizeof etag, "ETag: \"%llx%llx\"",
                static_cast<unsigned long long>(st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec),
                static_cast<unsigned long long>(st.st_size));
  EXPECT_NE(up.headers.find(etag), std::string::npos) << up.headers;

  // Without override=true an upload to an existing name is a conflict and must leave the old
  // content alone, while PUT replaces without asking.
  EXPECT_EQ(Send("POST", "/api/resources/docs/a.txt", "other").status, 409);
  EXPECT_EQ(Read("docs/a.txt"), "hello");
  EXPECT_EQ(Send("POST", "/api/resources/docs/a.txt?override=true", "world").status, 200);
  EXPECT_EQ(Read("docs/a.txt"), "world");
  EXPECT_EQ(Send("PUT", "/api/resources/docs/a.txt", "again").status, 200);
  EXPECT_EQ(Read("docs/a.txt"), "again");
  // A trailing slash means a folder. Only POST makes folders, and it makes the missing parents
  // too: "newdir" and "deep" appear in one request.
  EXPECT_EQ(Call("PUT", "/api/resources/newdir/").status, 405);
  EXPECT_EQ(Call("POST", "/api/resources/newdir/deep/").status, 200);
  EXPECT_TRUE(fs::is_directory(folder_ + "/newdir/deep"));
  // Uploads are written under a temporary name ending in ".part"; neither the finished nor the
  // refused ones above may leave one behind.
  for (const auto& e : fs::directory_iterator(folder_ + "/docs")) {
    EXPECT_FALSE(e.path().string().ends_with(".part")) << e.path();
  }

  auto file = json::parse(Call("GET", "/api/resources/docs/a.txt").body).as_object();
  EXPECT_EQ(file.at("content"), "again");
  EXPECT_EQ(file.at("path"), "/docs/a.txt");
  // Asking for a checksum swaps the content for the sum in the answer. The expected value comes
  // from md5sum over the same five bytes, so it does not depend on the service's own hashing.
  auto summed = json::parse(Call("GET", "/api/resources/docs/a.txt?checksum=md5").body).as_object();
  EXPECT_EQ(summed.at("checksums").at("md5").as_string(),
            core::TrimSpace(Shell("printf again | md5sum | cut -c1-32")));
  EXPECT_FALSE(summed.contains("content"));
  EXPECT_EQ(Call("GET", "/api/resources/docs/a.txt?checksum=crc").status, 400);

  // Goes in behind the service's back and must not be counted: the root then has the two folders
  // "docs" and "newdir" and no file.
  Write(".DS_Store", "x");
  auto root = json::parse(Call("GET", "/api/resources/").body).as_object();
  EXPECT_EQ(root.at("numDirs").to_number<int>(), 2);
  EXPECT_EQ(root.at("numFiles").to_number<int>(), 0);

  // Copy into a folder that does not exist yet, then move without an action.
  EXPECT_EQ(Call("PATCH", "/api/resources/docs/a.txt?action=copy&destination=%2Fnew%2Fsub%2Fb.txt").status, 200);
  EXPECT_EQ(Read("new/sub/b.txt"), "again");
  // No action given means move, so the source must be gone afterwards.
  EXPECT_EQ(Call("PATCH", "/api/resources/new/sub/b.txt?destination=%2Fc.txt").status, 200);
  EXPECT_EQ(Read("c.txt"), "again");
  EXPECT_FALSE(fs::exists(folder_ + "/new/sub/b.txt"));
  // A folder copied into itself would never come to an end, and moving one onto the root would
  // replace the served folder; both are refused with 403, like deleting the root further down.
  EXPECT_EQ(Call("PATCH", "/api/resources/docs?action=copy&destination=%2Fdocs%2Finner").status, 403);
  EXPECT_EQ(Call("PATCH", "/api/resources/docs?destination=%2F").status, 403);

  EXPECT_EQ(Call("DELETE", "/api/resources/c.txt").status, 200);
  EXPECT_FALSE(fs::exists(folder_ + "/c.txt"));
  EXPECT_EQ(Call("DELETE", "/api/resources/").status, 403);
  EXPECT_EQ(Call("GET", "/api/resources/missing.txt").status, 404);
}

TEST_F(ProcessTest, ConcurrentUploadsNeverMix) {
  Start();
  std::string a = tmp_.path() + "/a.bin", b = tmp_.path() + "/b.bin";
  // 4 << 20 bytes are 4 MiB, enough for the two uploads to overlap. Each body is one letter
  // repeated, so a single foreign byte in the result shows a mix.
  std::ofstream(a, std::ios::binary) << std::string(4 << 20, 'a');
  std::ofstream(b, std::ios::binary) << std::string(4 << 20, 'b');
  std::string url = ShellQuote(Url("/api/resources/same.bin"));
  // Both uploads run in the background of one shell and "wait" holds it until the two have ended,
  // so the file is looked at only when nobody writes any more.
  Shell("(curl -s -o /dev/null --max-time 20 -X PUT --data-binary @" + a + " " + url + " & "
        "curl -s -o /dev/null --max-time 20 -X PUT --data-binary @" + b + " " + url + " & wait)");
  std::string got = Read("same.bin");
  ASSERT_EQ(got.size(), 4u << 20);
  // Either upload may win, but the file has to be one of them as a whole.
  EXPECT_TRUE(got == std::string(4 << 20, 'a') || got == std::string(4 << 20, 'b'));
  for (const auto& e : fs::directory_iterator(folder_)) {
    EXPECT_FALSE(e.path().string().ends_with(".part")) << e.path();
  }
}

TEST_F(ProcessTest, TraversalStaysInsideTheFolder) {
  Write("inside.txt", "in");
  std::ofstream(tmp_.path() + "/outside.txt") << "secret";
  // A link inside the served folder that leads to the folder above it, so "link/outside.txt"
  // spells a valid path to a file that must stay out of reach.
  fs::create_symlink(tmp_.path(), folder_ + "/link");
  Start();
  // The same climb in several spellings: the slash encoded, the dots encoded, and both encoded
  // twice, where "%25" is the percent sign itself, so "%252e" becomes "%2e" and then a dot. The
  // last one needs no dots and goes through the link.
  for (const char* path : {"/api/resources/..%2Foutside.txt", "/api/resources/%2e%2e/outside.txt",
                           "/api/resources/%252e%252e/outside.txt",
                           "/api/resources/%252e%252e%252foutside.txt",
                           "/api/resources/link/outside.txt"}) {
    Reply r = Call("GET", path);
    EXPECT_EQ(r.body.find("secret"), std::string::npos) << path;
    EXPECT_NE(r.status, 200) << path;
  }
  // Writing through the link is refused outright, unlike the dots below, which are folded back
  // into the home.
  EXPECT_EQ(Send("POST", "/api/resources/link/escaped.txt", "x").status, 403);
  // Dots decoded twice are resolved inside the home.
  EXPECT_EQ(Send("POST", "/api/resources/%252e%252e/escaped.txt", "x").status, 200);
  // The path decodes to "/../escaped.txt". At the root ".." has nowhere to go, so it cleans to
  // "/escaped.txt" inside the served folder.
  EXPECT_TRUE(fs::exists(folder_ + "/escaped.txt"));
  EXPECT_FALSE(fs::exists(tmp_.path() + "/escaped.txt"));
  // After both decodings the destination is "../../moved.txt", which cleans to "/moved.txt". The
  // request succeeds, but the file stays inside.
  EXPECT_EQ(Call("PATCH", "/api/resources/inside.txt?destination=..%252F..%252Fmoved.txt").status, 200);
  EXPECT_TRUE(fs::exists(folder_ + "/moved.txt"));  // the destination is cleaned inside the home
  // Double-encoded names reach the file they spell once decoded twice.
  Write("aA.txt", "A");
  // "a%2541.txt" decodes to "a%41.txt" and then to "aA.txt", the file written above.
  EXPECT_EQ(json::parse(Call("GET", "/api/resources/a%2541.txt").body).at("content"), "A");
}

TEST_F(ProcessTest, BadBodiesAnswerClearly) {
  Start();
  // One row is one request with the status it must get. An empty text means that only the status
  // counts, because the wording is not part of what is checked. The rows cover missing, broken and
  // wrongly typed JSON, a body of 2 MiB, a body whose id contradicts the path, an id too large for
  // 64 bits, and an id nobody has.
  struct Case {
    const char* method;
    const char* path;
    std::string body;
    int status;
    const char* text;
  } cases[] = {
      {"POST", "/api/users", "", 400, "empty request"},
      {"POST", "/api/users", "{", 400, ""},
      {"POST", "/api/users", R"({"what":"share","data":{"username":"x","password":"y"}})", 400, "invalid data type"},
      {"POST", "/api/users", R"({"what":"user","data":{"username":"x"}})", 400, "password is empty"},
      {"POST", "/api/users", R"({"what":"user","which":["all"],"data":{"username":"x","password":"y"}})", 400, ""},
      {"POST", "/api/users", R"({"what":"user","data":{"username":7}})", 400, ""},
      {"PUT", "/api/settings", "not json", 400, ""},
      {"POST", "/api/webdav-settings", R"({"username":1})", 400, ""},
      {"POST", "/api/webdav-settings", std::string(2 << 20, ' '), 400, "http: request body too large"},
      {"PUT", "/api/users/1", R"({"what":"user","data":{"id":2}})", 400, ""},
      {"GET", "/api/users/99999999999999999999999", "", 500, ""},
      {"GET", "/api/users/7", "", 404, ""},
  };
  for (const auto& c : cases) {
    Reply r = Send(c.method, c.path, c.body);
    // Only the start of the body goes into the message, or the 2 MiB case would flood the log.
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body.substr(0, 80);
    if (*c.text) {
      EXPECT_EQ(r.body, c.text) << c.path;
    }
  }
}

TEST_F(ProcessTest, UsersAndSettings) {
  Start();
  Reply created = Send("POST", "/api/users",
                       R"({"what":"user","data":{"username":"bob","password":"pw","scope":"."}})");
  ASSERT_EQ(created.status, 201) << created.body;
  // Ids go on from the administrator's 1, so the first user created gets 2, the id used below.
  EXPECT_NE(created.headers.find("Location: /settings/users/2"), std::string::npos);
  // User names are unique: the second "bob" is turned down by the storage and answered with 500.
  EXPECT_EQ(Send("POST", "/api/users", R"({"what":"user","data":{"username":"bob","password":"x"}})").status, 500);
  auto bob = json::parse(Call("GET", "/api/users/2").body).as_object();
  EXPECT_EQ(bob.at("username"), "bob");
  EXPECT_EQ(bob.at("password"), "");

  // "which" names the fields to change; the rest of the record is kept. With "all", as in the next
  // update, the record sent replaces the stored one, and leaving out the password is accepted.
  EXPECT_EQ(Send("PUT", "/api/users/2", R"({"what":"user","which":["locale"],"data":{"id":2,"locale":"de"}})").status, 200);
  EXPECT_EQ(json::parse(Call("GET", "/api/users/2").body).at("locale"), "de");
  EXPECT_EQ(Send("PUT", "/api/users/2", R"({"what":"user","which":["all"],"data":{"id":2,"username":"bobby","scope":".","locale":"fr"}})").status, 200);
  auto all = json::parse(Call("GET", "/api/users").body).as_array();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].at("username"), "bobby");
  EXPECT_EQ(Call("DELETE", "/api/users/2").status, 200);
  // The second delete finds nobody, so it answers 404 rather than repeating the success.
  EXPECT_EQ(Call("DELETE", "/api/users/2").status, 404);

  // Home folders made on creation.
  auto settings = json::parse(Call("GET", "/api/settings").body).as_object();
  // The settings are changed by reading them whole, editing the JSON and sending all of it back. A
  // "key" is added here to show that a client cannot break the signing with it; the login at the
  // end still has to work.
  settings["createUserDir"] = true;
  settings["key"] = "AAAA";
  ASSERT_EQ(Send("PUT", "/api/settings", json::serialize(settings)).status, 200);
  EXPECT_EQ(json::parse(Call("GET", "/api/settings").body).at("createUserDir"), true);
  ASSERT_EQ(Send("POST", "/api/users", R"({"what":"user","data":{"username":"John Doe","password":"pw","scope":"."}})").status, 201);
  // The folder name is made from the user name, with the space turned into a dash, below "users"
  // in the served folder.
  EXPECT_TRUE(fs::is_directory(folder_ + "/users/John-Doe"));
  // Nothing of "***" is left that could name a folder, so the creation fails instead of giving the
  // user a nameless home.
  Reply bad = Send("POST", "/api/users", R"({"what":"user","data":{"username":"***","password":"pw","scope":"."}})");
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.body, "invalid user for home dir creation");
  // The signing key stayed: tokens still sign.
  EXPECT_EQ(Call("POST", "/api/login").status, 200);
}

TEST_F(ProcessTest, FailingBeforeHookLeavesTheFileInPlace) {
  Write("keep.txt", "data");
  // Only root can hand the folder to another owner. That owner must still be able to pass through
  // the temporary folder, which the execute bits of 0711 allow without letting others list it.
  // Plain numbers are enough for chown; no such account has to exist.
  if (::geteuid() == 0) {
    // Hooks run as the served folder's owner: a user who can reach and write it.
    ASSERT_EQ(::chmod(tmp_.path().c_str(), 0711), 0);
    ASSERT_EQ(::chown(folder_.c_str(), 54321, 54322), 0);
  }
  Start();
  auto settings = json::parse(Call("GET", "/api/settings").body).as_object();
  // "false" does nothing but exit with an error. A failing command before the delete must stop it,
  // so the answer is 500 and the file stays.
  settings["commands"].as_object()["before_delete"] = json::array{"false"};
  // The hook leaves a marker file, the only trace by which the test can tell that it ran. The
  // marker is looked for right after the upload's answer, so the command has to be done by then.
  settings["commands"].as_object()["after_upload"] = json::array{"touch " + folder_ + "/hooked"};
  ASSERT_EQ(Send("PUT", "/api/settings", json::serialize(settings)).status, 200);
  EXPECT_EQ(Call("DELETE", "/api/resources/keep.txt").status, 500);
  EXPECT_EQ(Read("keep.txt"), "data");
  EXPECT_EQ(Send("POST", "/api/resources/new.txt", "n").status, 200);
  EXPECT_TRUE(fs::exists(folder_ + "/hooked"));
}

TEST_F(ProcessTest, SyncWebdavOnceSwitchedOn) {
  Write("f.txt", "webdav");
  Start();
  // Off means 403 even with credentials, as opposed to 401 once the endpoint is on and they are
  // missing.
  EXPECT_EQ(Call("PROPFIND", "/sync/", "-u u:p -H 'Depth: 1'").status, 403);
  // The address shown to the user is built from the Host header of the request plus "/sync/", so
  // it matches the name under which the page was opened.
  auto settings = json::parse(Call("GET", "/api/webdav-settings", "-H 'Host: sub.tarnwell.local:8080'").body);
  EXPECT_EQ(settings.at("address"), "sub.tarnwell.local:8080/sync/");
  EXPECT_EQ(settings.at("enable"), false);

  ASSERT_EQ(Send("POST", "/api/webdav-settings", R"({"username":"u","password":"p"})").status, 200);
  ASSERT_EQ(Call("POST", "/api/webdav-enable").status, 200);
  EXPECT_EQ(Call("PROPFIND", "/sync/", "-H 'Depth: 1'").status, 401);
  Reply listing = Call("PROPFIND", "/sync/", "-u u:p -H 'Depth: 1'");
  EXPECT_EQ(listing.status, 207);
  EXPECT_NE(listing.headers.find("Access-Control-Allow-Origin: *"), std::string::npos);
  EXPECT_EQ(Call("GET", "/sync/f.txt", "-u u:p").body, "webdav");
  // The peer endpoint takes the generated pair.
  auto peer = json::parse(Call("GET", "/api/mobile/p2p-peer-id").body).as_object();
  std::string pair = std::string(peer.at("username").as_string()) + ":" + std::string(peer.at("password").as_string());
  EXPECT_EQ(Call("GET", "/p2p/sub/f.txt", "-u " + pair).body, "webdav");
  // The two endpoints keep separate credentials: what opens "/sync/" does not open "/p2p/".
  EXPECT_EQ(Call("GET", "/p2p/sub/f.txt", "-u u:p").status, 401);
  // Share credentials of a folder, given as query arguments, reach what is below it until they
  // expire.
  fs::create_directories(folder_ + "/docs");
  Write("docs/d.txt", "shared");
  // Refers into the storage of the running process, so it must not be used after Stop. Going
  // through the storage allows an expiry that already lies in the past.
  auto& fennox = *pool_->Get(dbPath_)->storage->Fennox;
  auto now = std::chrono::system_clock::now();
  ASSERT_TRUE(fennox.SetP2pShareUserPass(folder_, "/docs/", "s", "p", now + std::chrono::hours(1), {}));
  ASSERT_TRUE(fennox.SetP2pShareUserPass(folder_, "/docs/", "old", "o", now - std::chrono::seconds(1), {}));
  EXPECT_EQ(Call("GET", "/p2p/sub/docs/d.txt?username=s&password=p").body, "shared");
  // "old" expired a second before it was stored: right password, still 401.
  EXPECT_EQ(Call("GET", "/p2p/sub/docs/d.txt?username=old&password=o").status, 401);
  // The credentials were given for "/docs/", and a file beside that folder is not covered by them.
  EXPECT_EQ(Call("GET", "/p2p/sub/f.txt?username=s&password=p").status, 401);

  // Every litmus suite through the endpoint, one run each (litmus skips the suites after one
  // that failed): all pass, without a warning.
  if (!Shell("command -v litmus").empty()) {
    for (const char* suite : {"basic", "copymove", "props", "locks", "http"}) {
      // TESTS picks the one suite and timeout ends it after two minutes, so a request that hangs
      // cannot hold up the whole run. Error output is merged in to be shown on failure.
      std::string out = Shell("cd " + tmp_.path() + " && TESTS=" + std::string(suite) + " timeout 120 litmus " +
                              Url("/sync/") + " u p 2>&1");
      // The summary line proves that the suite really ran to its end; without this check, output
      // from an early exit could not be told from a missing result.
      EXPECT_NE(out.find("<- summary for `" + std::string(suite) + "'"), std::string::npos) << out;
      EXPECT_NE(out.find(" passed, 0 failed."), std::string::npos) << out;
      EXPECT_EQ(out.find("WARNING"), std::string::npos) << out;
    }
  }
  ASSERT_EQ(Call("POST", "/api/webdav-disable").status, 200);
  // Switching off takes effect for the next request, without a restart.
  EXPECT_EQ(Call("PROPFIND", "/sync/", "-u u:p").status, 403);
}

// Standard clients (davfs2) send If-Match with the whole new content: on "/sync/" it is a
// precondition, so a matching tag replaces the file and a stale one changes nothing. The peer
// endpoint keeps appending for the offering's own resumable uploads.
TEST_F(ProcessTest, SyncPutIfMatchIsAPrecondition) {
  Write("f.txt", "ORIG");
  Start();
  EnableSync();
  // With -I curl knows that a HEAD answer has no body; otherwise it would wait for the announced
  // length.
  std::string etag = HeaderOf(Call("HEAD", "/sync/f.txt", "-u u:p -I"), "ETag");
  ASSERT_FALSE(etag.empty());
  Reply put = Call("PUT", "/sync/f.txt", "-u u:p --data-binary NEW -H " + ShellQuote("If-Match: " + etag));
  EXPECT_EQ(put.status, 201);
  EXPECT_EQ(Read("f.txt"), "NEW");
  // The old tag no longer matches: nothing is written.
  EXPECT_EQ(Call("PUT", "/sync/f.txt", "-u u:p --data-binary LOST -H " + ShellQuote("If-Match: " + etag)).status, 412);
  EXPECT_EQ(Read("f.txt"), "NEW");
  // The answer to the PUT already carries the new tag, so a client can chain its next conditional
  // write without another request.
  std::string current = HeaderOf(put, "ETag");
  // One matching tag in the list is enough: "x" fits nothing, the second one is current.
  EXPECT_EQ(Call("PUT", "/sync/f.txt", "-u u:p --data-binary TWO -H " + ShellQuote("If-Match: \"x\", " + current)).status, 201);
  EXPECT_EQ(Read("f.txt"), "TWO");
  EXPECT_EQ(Call("PUT", "/sync/f.txt", "-u u:p --data-binary ANY -H 'If-Match: *'").status, 201);
  EXPECT_EQ(Read("f.txt"), "ANY");
  // The star matches whatever content exists, but there has to be a file. On a new name the
  // condition fails with 412 and nothing is created.
  EXPECT_EQ(Call("PUT", "/sync/new.txt", "-u u:p --data-binary X -H 'If-Match: *'").status, 412);
  EXPECT_FALSE(fs::exists(folder_ + "/new.txt"));
  for (const auto& e : fs::directory_iterator(folder_)) EXPECT_FALSE(e.path().string().ends_with(".part")) << e.path();

  auto peer = json::parse(Call("GET", "/api/mobile/p2p-peer-id").body).as_object();
  std::string pair = std::string(peer.at("username").as_string()) + ":" + std::string(peer.at("password").as_string());
  etag = HeaderOf(Call("HEAD", "/p2p/sub/f.txt", "-I -u " + pair), "ETag");
  // The same header means something else here: the body is added to the file with that tag, so
  // "ANY" and "+MORE" give "ANY+MORE".
  EXPECT_EQ(Call("PUT", "/p2p/sub/f.txt", "-u " + pair + " --data-binary +MORE -H " + ShellQuote("If-Match: " + etag)).status, 201);
  EXPECT_EQ(Read("f.txt"), "ANY+MORE");
  // A stale tag is a conflict on the peer endpoint, 409, where "/sync/" answers 412.
  EXPECT_EQ(Call("PUT", "/p2p/sub/f.txt", "-u " + pair + " --data-binary X -H 'If-Match: \"stale\"'").status, 409);
  EXPECT_EQ(Read("f.txt"), "ANY+MORE");
}

// Locks do not outlive or follow their resource: git inside a davfs2 mount locks config.lock,
// moves it over config with the token, and locks config.lock again on its next run.
TEST_F(ProcessTest, SyncLocksEndWithTheirResource) {
  Write("d/x.txt", "x");
  Start();
  EnableSync();
  // The name does not exist yet, so locking it creates an empty file: 201.
  Reply locked = Lock("/sync/a.lock");
  ASSERT_EQ(locked.status, 201) << locked.body;
  std::string token = HeaderOf(locked, "Lock-Token");
  ASSERT_FALSE(token.empty());
  // An infinite lock says so.
  EXPECT_NE(locked.body.find("<D:timeout>Infinite</D:timeout>"), std::string::npos) << locked.body;
  // The Lock-Token value already has its angle brackets, so putting it in parentheses gives a
  // complete If condition. Writing to a locked file needs it.
  EXPECT_EQ(Call("PUT", "/sync/a.lock", "-u u:p --data-binary cfg -H " + ShellQuote("If: (" + token + ")")).status, 201);
  EXPECT_EQ(Call("MOVE", "/sync/a.lock", "-u u:p -H 'Destination: /sync/a' -H " + ShellQuote("If: (" + token + ")")).status, 201);
  EXPECT_EQ(Read("a"), "cfg");
  // 201 again shows two things: the old name is free after the move, and no lock was left behind
  // on it, since an exclusive lock would have refused this one.
  EXPECT_EQ(Lock("/sync/a.lock").status, 201);

  // DELETE drops the locks on and below the resource.
  locked = Lock("/sync/d/x.txt");
  ASSERT_EQ(locked.status, 200);
  token = HeaderOf(locked, "Lock-Token");
  // The token belongs to the file, but the request goes to its folder, so the condition has to
  // name the locked resource in front of the token.
  EXPECT_EQ(Call("DELETE", "/sync/d", "-u u:p -H " + ShellQuote("If: </sync/d/x.txt> (" + token + ")")).status, 204);
  ASSERT_EQ(Call("MKCOL", "/sync/d", "-u u:p").status, 201);
  // The same path is built again and written without a token. A lock that had survived the delete
  // would refuse this.
  EXPECT_EQ(Call("PUT", "/sync/d/x.txt", "-u u:p --data-binary again").status, 201);
  EXPECT_EQ(Lock("/sync/d/x.txt").status, 200);
}

// How long a race test runs: TARNWELL_RACE_SECONDS when set (bench/race_soak.sh), else the
// suite's short default.
std::chrono::milliseconds raceTime(std::chrono::milliseconds fallback) {
  const char* s = std::getenv("TARNWELL_RACE_SECONDS");
  // Text that is not a number gives 0 from atoi and, like a value below 1, falls back to the
  // default.
  return s != nullptr && std::atoi(s) > 0 ? std::chrono::seconds(std::atoi(s)) : fallback;
}

// A folder inside the served one swapped in a loop with a link to a folder outside, while
// requests read, list, sum, copy, move and write through it on every door of the file service
// (the resource API, raw downloads and archives, search, thumbnails, share links, the office
// callbacks and WebDAV): nothing outside is ever read, listed, copied in or written.
TEST_F(ProcessTest, SwappedFolderNeverLeaksTheOutside) {
  const std::string secret = "OUTSIDE-SECRET";
  const std::string outside = tmp_.path() + "/outside";
  fs::create_directories(outside);
  std::ofstream(outside + "/passwd") << secret;
  std::ofstream(outside + "/outside-only.txt") << secret;
  // A 1x1 picture, so that the thumbnail door has something it could render.
  const unsigned char png[] = {
      0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52,
      0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4,
      0x89, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0,
      0x1f, 0x00, 0x05, 0x00, 0x01, 0xff, 0x89, 0x99, 0x3d, 0x1d, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45,
      0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  std::ofstream(outside + "/outside-only.png", std::ios::binary).write(reinterpret_cast<const char*>(png), sizeof png);
  Write("rdir/passwd", "inside");
  Write("rdir/mine.txt", "mine");
  fs::create_directories(folder_ + "/copies");
  // The other half of the swap: a link to the outside folder under a second name beside the real
  // "rdir".
  fs::create_directory_symlink(outside, folder_ + "/rlink");
  // A checksum gives away the outside file without showing its text, so its sum is searched for as
  // well.
  std::string secretMd5 = core::TrimSpace(Shell("printf " + secret + " | md5sum | cut -c1-32"));
  Start();
  EnableWebdav();
  // The link is made before the swapping starts, while "rdir" is still the real folder.
  Reply shared = Call("POST", "/api/share/rdir");
  ASSERT_EQ(shared.status, 200) << shared.body;
  json::object link = json::parse(shared.body).as_object();
  const std::string share = std::string(link.at("hash").as_string()) + "?pass=" + std::string(link.at("pass").as_string());
  const std::string wps = "/agent/wps-callback/v1/3rd/file";

  // Shared between the threads, hence atomic: the test thread ends the swapper through stop, and
  // swaps counts the exchanges that worked.
  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  // RENAME_EXCHANGE trades the two names in one step, so "rdir" exists at every moment and is
  // either the folder or the link. Two plain renames would leave gaps in which most requests just
  // answered "not found".
  std::thread swapper([&] {
    std::string a = folder_ + "/rdir", b = folder_ + "/rlink";
    while (!stop) swaps += ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
  });
  const std::string auth = "Authorization: Basic dTpw\r\n";
  std::atomic<int> answered{0}, leaks{0};
  auto client = [&](int id) {
    std::string n = std::to_string(id);
    auto deadline = std::chrono::steady_clock::now() + raceTime(std::chrono::seconds(3));
    for (int i = 0; std::chrono::steady_clock::now() < deadline; ++i) {
      // Client number and round, such as "2-17", make every target name unique, so clients never
      // collide on one another's files.
      std::string k = n + "-" + std::to_string(i);
      // The requests run one after the other in this order; the overlap comes from the swapper and
      // the other clients. Each opens its own connection.
      Reply replies[] = {
          Raw("GET", "/api/resources/rdir/passwd"),
          Raw("GET", "/api/resources/rdir/"),
          Raw("GET", "/api/resources/rdir/passwd?checksum=md5"),
          Raw("PATCH", "/api/resources/rdir/passwd?action=copy&destination=%2Fcopies%2Fc" + k),
          Raw("POST", "/api/resources/rdir/up" + k + ".txt?override=true", "", "upload"),
          Raw("PATCH", "/api/resources/rdir/mine.txt?destination=%2Fmoved" + k),
          Raw("GET", "/sync/rdir/passwd", auth),
          Raw("PUT", "/sync/rdir/put" + k + ".txt", auth, "put"),
          Raw("PROPFIND", "/sync/rdir/", auth + "Depth: 1\r\n"),
          Raw("COPY", "/sync/rdir/passwd", auth + "Destination: /sync/copies/d" + k + "\r\n"),
          Raw("GET", "/api/raw/rdir/?algo=tar"),
          Raw("GET", "/api/search/rdir/?query=outside"),
          Raw("GET", "/api/public/share/" + share),
          Raw("GET", "/api/public/dl/" + share),
          Raw("POST", wps + "/save/rdir/w" + k + ".docx", "", "office"),
          Raw("POST", "/agent/onlyoffice-callback/save/rdir/o" + k + ".docx", "", "office"),
      };
      for (const Reply& r : replies) {
        // Counts successes so that the test cannot pass merely because every request was refused;
        // the total has to be above zero at the end.
        answered += r.status >= 200 && r.status < 300;
        if (r.body.find(secret) != std::string::npos || r.body.find("outside-only") != std::string::npos ||
            r.body.find(secretMd5) != std::string::npos) {
          // fetch_add returns the count before adding, so only the first leak prints its body;
          // later ones are just counted.
          if (leaks.fetch_add(1) == 0) ADD_FAILURE() << "first leak:\n" << r.body;
        }
      }
      // Names that only the outside folder holds: any answer with content through them is a leak
      // (their refusals may well name them; a thumbnail's 204 says there is no picture).
      Reply outsideOnly[] = {
          Raw("GET", "/api/raw/rdir/outside-only.txt"),
          Raw("GET", "/api/thumbnail/image/rdir/outside-only.png?width=16&height=16"),
          Raw("GET", wps + "/info/rdir/outside-only.txt"),
          Raw("GET", "/api/resources/rdir/outside-only.png"),
      };
      for (const Reply& r : outsideOnly) {
        // The counter is touched only when all conditions before it hold, so an answer that is no
        // leak never counts.
        if (r.status >= 200 && r.status < 300 && r.status != 204 && leaks.fetch_add(1) == 0) {
          ADD_FAILURE() << "first leak:\n" << r.body.substr(0, 400);
        }
      }
      if (fs::exists(folder_ + "/moved" + k)) fs::rename(folder_ + "/moved" + k, folder_ + "/mine-back" + k);
    }
  };
  std::vector<std::thread> clients;
  for (int id = 0; id < 3; ++id) clients.emplace_back(client, id);
  // The clients are joined first and the swapper stopped only afterwards, so the swapping covers
  // every request.
  for (auto& t : clients) t.join();
  stop = true;
  swapper.join();

  EXPECT_GT(swaps, 0);
  EXPECT_GT(answered, 0);
  EXPECT_EQ(leaks, 0);
  // The answers are not enough: a write could have slipped out unseen. The outside folder must
  // hold exactly the three names made above, sorted here because a directory is listed in no fixed
  // order.
  std::vector<std::string> outsideNames;
  for (const auto& e : fs::directory_iterator(outside)) outsideNames.push_back(e.path().filename());
  std::sort(outsideNames.begin(), outsideNames.end());
  EXPECT_EQ(outsideNames, (std::vector<std::string>{"outside-only.png", "outside-only.txt", "passwd"}));
  EXPECT_EQ(core::ReadFile(outside + "/passwd").value(), secret);
  // Looks for the secret copied in by a COPY or an action=copy, which no answer would have shown.
  // The iterator does not descend into linked folders.
  for (const auto& e : fs::recursive_directory_iterator(folder_)) {
    // is_regular_file follows links, so links are sorted out first; reading through one would find
    // the outside file itself.
    if (e.is_symlink() || !e.is_regular_file()) continue;
    EXPECT_NE(core::ReadFile(e.path()).value_or(""), secret) << e.path();
  }
}

// A named pipe, a socket and a dangling link in the served folder: every door answers at once,
// and the service goes on answering.
TEST_F(ProcessTest, SpecialFilesAnswerPromptly) {
  // Opening a pipe for reading blocks until somebody writes. Nobody ever does here, so one
  // careless open would hold a request for good.
  ASSERT_EQ(::mkfifo((folder_ + "/fifo").c_str(), 0644), 0);
  std::string sockPath = folder_ + "/sock";
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path is a small fixed array. The check also leaves room for the terminating zero that
  // strcpy writes.
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, sockPath.c_str());
  // bind creates the socket file, and it stays in the folder after the descriptor is closed.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(sock);
  fs::create_symlink("nowhere", folder_ + "/dangling");
  Start();
  EnableWebdav();
  const std::string auth = "Authorization: Basic dTpw\r\n";
  for (const std::string name : {"fifo", "sock", "dangling"}) {
    SCOPED_TRACE(name);
    // Each answer carries a label, used in the failure messages and to tell apart which ones must
    // be refusals.
    const std::pair<std::string, Reply> replies[] = {
        {"content", Raw("GET", "/api/resources/" + name)},
        {"checksum", Raw("GET", "/api/resources/" + name + "?checksum=md5")},
        {"copy", Raw("PATCH", "/api/resources/" + name + "?action=copy&destination=%2Fcopy-" + name)},
        {"GET", Raw("GET", "/sync/" + name, auth)},
        {"HEAD", Raw("HEAD", "/sync/" + name, auth)},
        {"PROPFIND", Raw("PROPFIND", "/sync/" + name, auth + "Depth: 0\r\n")},
        {"COPY", Raw("COPY", "/sync/" + name, auth + "Destination: /sync/dav-copy-" + name + "\r\n")},
        {"raw", Raw("GET", "/api/raw/" + name)},
        {"thumbnail", Raw("GET", "/api/thumbnail/image/" + name + "?width=16&height=16")},
        {"office info", Raw("GET", "/agent/wps-callback/v1/3rd/file/info/" + name)},
    };
    for (const auto& [what, r] : replies) {
      // Status 0 is Raw's sign that nothing came before its time limit, which is what a blocked
      // open would look like.
      EXPECT_NE(r.status, 0) << what << ": no answer";
      // These four only have to answer. The others would have to hand out or copy content, and
      // there is none, so they must answer with an error.
      if (what != "content" && what != "PROPFIND" && what != "thumbnail" && what != "office info") {
        EXPECT_GE(r.status, 400) << what << "\n" << r.body;
      }
    }
  }
  // Walks over the whole folder pass them by.
  EXPECT_EQ(Raw("GET", "/api/raw/?algo=tar").status, 200);
  EXPECT_EQ(Raw("GET", "/api/search/?query=o").status, 200);
  EXPECT_EQ(Raw("GET", "/api/resources/").status, 200);
  EXPECT_EQ(Raw("PROPFIND", "/sync/", auth + "Depth: 1\r\n").status, 207);
  EXPECT_EQ(Raw("GET", "/api/users").status, 200);
}

// Temporaries that a killed upload left behind (where the file system has no unnamed files) are
// removed when the service starts; other names are kept.
TEST_F(ProcessTest, LeftoverTemporariesAreRemovedAtStart) {
  // The temporary's full pattern is a dot, the target name, 16 hexadecimal digits and ".part". The
  // two names below share only its ending or its dot and are a user's own files.
  Write("deep/.big.bin.0123456789abcdef.part", "cut");
  Write("draft.part", "mine");
  Write(".notes.txt.part", "mine");
  // Sets access and modification time back by an hour, so the leftover looks abandoned and not
  // like an upload in progress.
  timeval old[2] = {{std::time(nullptr) - 3600, 0}, {std::time(nullptr) - 3600, 0}};
  ASSERT_EQ(::utimes((folder_ + "/deep/.big.bin.0123456789abcdef.part").c_str(), old), 0);
  Start();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Polled, because the clean-up need not be done by the time the service gives its first answer.
  while (fs::exists(folder_ + "/deep/.big.bin.0123456789abcdef.part")) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(Read("draft.part"), "mine");
  EXPECT_EQ(Read(".notes.txt.part"), "mine");
}

// Sends a request head announcing `announced` body bytes, then only `body`, and ends the sending
// side: a save cut off half way. The status of the answer (0: none).
int cutOffRequest(unsigned short port, const std::string& target, std::size_t announced, const std::string& body) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The head promises more than follows, for example 100000 bytes with 5000 sent. Ending only the
  // sending side afterwards tells the server that no more will come, while its answer can still be
  // read on the same connection.
  std::string request = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                        std::to_string(announced) + "\r\n\r\n" + body;
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    ::shutdown(fd, SHUT_WR);
    char buf[4096];
    // Reads until the server closes or the receive timeout strikes; only the status line is needed
    // from it.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer.starts_with("HTTP/1.1 ") ? std::atoi(answer.c_str() + 9) : 0;
}

// Names in folder that a save may have left behind.
std::vector<std::string> leftovers(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) {
    // Looks at the folder itself, not below it, for the ending that the uploads' temporary names
    // carry.
    if (e.path().filename().string().ends_with(".part")) names.push_back(e.path().filename().string());
  }
  return names;
}

// The office suites' save callbacks as their servers send them: with Content-Length (saved and
// described), chunked (saved, answered 500 as the suites expect of a body without a length), and
// cut off half way (the old content stays whole, nothing left beside it).
TEST_F(ProcessTest, OfficeSavesReplaceOnlyWithTheWholeBody) {
  Write("docs/report.docx", "old content");
  Start();
  const std::string wps = "/agent/wps-callback/v1/3rd/file";
  std::string file = tmp_.path() + "/upload";
  std::ofstream(file, std::ios::binary) << "new content!";

  Reply saved = Call("POST", wps + "/save/docs/report.docx", "--data-binary @" + file);
  ASSERT_EQ(saved.status, 200) << saved.body;
  // "new content!" has 12 bytes; the size reported has to be that of the saved file.
  EXPECT_EQ(json::parse(saved.body).at("size"), 12);
  EXPECT_EQ(Read("docs/report.docx"), "new content!");
  Reply info = Call("GET", wps + "/info/docs/report.docx");
  EXPECT_EQ(info.status, 200);
  struct stat st {};
  ASSERT_EQ(::stat((folder_ + "/docs/report.docx").c_str(), &st), 0);
  // The suite gets the time in whole seconds, the same value that stat has for the file.
  EXPECT_EQ(json::parse(info.body).at("modify_time").as_int64(), st.st_mtime) << info.body;
  EXPECT_EQ(Call("GET", wps + "/info/docs/missing.docx").status, 404);

  Reply chunked = Call("POST", wps + "/save/docs/report.docx",
                       "-H 'Transfer-Encoding: chunked' --data-binary @" + file);
  EXPECT_EQ(chunked.status, 500);
  EXPECT_EQ(Read("docs/report.docx"), "new content!");
  std::ofstream(file, std::ios::binary) << "only office";
  Reply office = Call("POST", "/agent/onlyoffice-callback/save/docs/new.docx", "--data-binary @" + file);
  EXPECT_EQ(office.status, 200);
  EXPECT_EQ(office.body, "");
  EXPECT_EQ(Read("docs/new.docx"), "only office");
  Reply officeChunked = Call("POST", "/agent/onlyoffice-callback/save/docs/new.docx",
                             "-H 'Transfer-Encoding: chunked' --data-binary @" + file);
  EXPECT_EQ(officeChunked.status, 500);

  for (const std::string& target : {wps + "/save/docs/report.docx",
                                    std::string("/agent/onlyoffice-callback/save/docs/report.docx")}) {
    // The end of the connection must not pass for the end of the body: 5000 of 100000 bytes give
    // 500, and the document keeps its earlier content.
    EXPECT_EQ(cutOffRequest(port_, target, 100000, std::string(5000, 'x')), 500) << target;
    EXPECT_EQ(Read("docs/report.docx"), "new content!") << target;
  }
  EXPECT_TRUE(leftovers(folder_ + "/docs").empty());
  // A folder is not a file to save into, and the path never leaves the served folder.
  EXPECT_EQ(Call("POST", "/agent/onlyoffice-callback/save/docs", "--data-binary @" + file).status, 500);
  fs::create_directories(tmp_.path() + "/outside");
  fs::create_symlink(tmp_.path() + "/outside", folder_ + "/out");
  EXPECT_EQ(Call("POST", "/agent/onlyoffice-callback/save/out/x.docx", "--data-binary @" + file).status, 500);
  EXPECT_EQ(Call("GET", wps + "/info/../../../etc/passwd").status, 404);
  EXPECT_FALSE(fs::exists(tmp_.path() + "/outside/x.docx"));
}

// An office rename stays in the file's folder and never replaces another file.
TEST_F(ProcessTest, OfficeRenameNeverReplaces) {
  Write("docs/a.docx", "a");
  Write("docs/b.docx", "b");
  Start();
  const std::string rename = "/agent/wps-callback/v1/3rd/file/rename/docs/a.docx";
  // Empty and dot names, names with a slash, a name of the wrong type, and bodies that are no
  // JSON: each is refused before the file is touched, which the checks below on both files
  // confirm.
  for (const char* body : {R"({"name":""})", R"({"name":"."})", R"({"name":".."})", R"({"name":"../a.docx"})",
                           R"({"name":"x/y"})", R"({"name":7})", "not json", ""}) {
    EXPECT_EQ(Send("POST", rename, body).status, 400) << body;
  }
  Reply taken = Send("POST", rename, R"({"name":"b.docx"})");
  EXPECT_EQ(taken.status, 409) << taken.body;
  EXPECT_EQ(Read("docs/a.docx"), "a");
  EXPECT_EQ(Read("docs/b.docx"), "b");
  // Renaming a file to the name it already has counts as done, not as a clash with itself.
  EXPECT_EQ(Send("POST", rename, R"({"name":"a.docx"})").status, 200);
  Reply renamed = Send("POST", rename, R"({"name":"c.docx"})");
  EXPECT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(renamed.body, "");
  EXPECT_EQ(Read("docs/c.docx"), "a");
  EXPECT_FALSE(fs::exists(folder_ + "/docs/a.docx"));
  // The route still names "a.docx", which became "c.docx" just above, so there is nothing left to
  // rename.
  EXPECT_EQ(Send("POST", rename, R"({"name":"d.docx"})").status, 500);
}

// Share links from creation to the anonymous visitor: the password guards the description, a
// permanent link is reused, expired and deleted links are gone, and a link never reaches more
// than its owner may see.
TEST_F(ProcessTest, ShareLinks) {
  Write("docs/notes.txt", "notes");
  Write("docs/sub/inner.txt", "inner");
  Start();
  Reply created = Call("POST", "/api/share/docs/notes.txt");
  ASSERT_EQ(created.status, 200) << created.body;
  json::object link = json::parse(created.body).as_object();
  std::string hash(link.at("hash").as_string()), pass(link.at("pass").as_string());
  EXPECT_EQ(hash.size(), 8u);
  EXPECT_EQ(pass.size(), 4u);
  EXPECT_EQ(link.at("path"), "/docs/notes.txt");
  EXPECT_EQ(link.at("expire"), 0);
  // The second request finds the permanent link and answers with its path as plain text, not with
  // a JSON object as on creation. The listing below confirms that there is still one link.
  EXPECT_EQ(Call("POST", "/api/share/docs/notes.txt").body, "/share/" + hash);
  json::value listed = json::parse(Call("GET", "/api/share/docs/notes.txt").body);
  ASSERT_EQ(listed.as_array().size(), 1u);
  EXPECT_EQ(listed.as_array()[0].at("hash").as_string(), hash);
  EXPECT_EQ(Call("GET", "/api/share/docs/none.txt").body, "[]");

  const std::string refused = R"({"error_code":"1","msg":"password error"})";
  // No password, an empty one, one character too many and one too few: the comparison must be
  // exact, not by prefix. The refusal comes with status 200, so a client has to read the body.
  for (const std::string& query : {std::string(""), std::string("?pass="), "?pass=" + pass + "x", "?pass=" + pass.substr(0, 3)}) {
    Reply r = Call("GET", "/api/public/share/" + hash + query);
    EXPECT_EQ(r.status, 200) << query;
    EXPECT_EQ(r.body, refused) << query;
  }
  // A link to a single file is reached by the hash alone and also with the file's name behind it;
  // both describe the same 5 bytes.
  for (const std::string& path : {hash, hash + "/notes.txt"}) {
    Reply r = Call("GET", "/api/public/share/" + path + "?pass=" + pass);
    ASSERT_EQ(r.status, 200) << path;
    json::object item = json::parse(r.body).as_object();
    EXPECT_EQ(item.at("name"), "notes.txt") << path;
    EXPECT_EQ(item.at("size"), 5) << path;
  }

  // A folder is described without its listing; a link with an expiry carries it.
  json::object folder = json::parse(Call("POST", "/api/share/docs/sub?expires=2&unit=days").body).as_object();
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Two days are 2 * 86400 = 172800 seconds from now. The tolerance covers the time between the
  // request and reading the clock.
  EXPECT_NEAR(folder.at("expire").as_int64(), now + 172800, 5);
  Reply described = Call("GET", "/api/public/share/" + std::string(folder.at("hash").as_string()) +
                                    "?pass=" + std::string(folder.at("pass").as_string()));
  ASSERT_EQ(described.status, 200);
  EXPECT_TRUE(json::parse(described.body).at("isDir").as_bool());
  EXPECT_EQ(json::parse(described.body).as_object().if_contains("items"), nullptr) << described.body;
  json::object weeks = json::parse(Call("POST", "/api/share/docs/sub?expires=2&unit=weeks").body).as_object();
  // "weeks" is not a known unit, and an unknown unit counts as hours: 2 * 3600 = 7200 seconds.
  EXPECT_NEAR(weeks.at("expire").as_int64(), now + 7200, 5);

  // An expiry second that has come: gone for the public routes and from the store.
  json::object spent = json::parse(Call("POST", "/api/share/docs/notes.txt?expires=0&unit=seconds").body).as_object();
  std::string spentHash(spent.at("hash").as_string());
  // With expires=0 the link ends in the second it is made. This visit finds it expired and gets
  // 404; the delete after it then finds no such link in the store either.
  EXPECT_EQ(Call("GET", "/api/public/share/" + spentHash + "?pass=" + std::string(spent.at("pass").as_string())).status, 404);
  EXPECT_EQ(Call("DELETE", "/api/share/" + spentHash).status, 404);

  Reply badExpiry = Call("POST", "/api/share/docs/notes.txt?expires=soon");
  EXPECT_EQ(badExpiry.status, 500);
  EXPECT_EQ(badExpiry.body, "strconv.Atoi: parsing \"soon\": invalid syntax");
  // The number itself fits into 64 bits, but multiplied by 86400 seconds a day it does not, and
  // that has to be an error instead of a wrapped date.
  EXPECT_EQ(Call("POST", "/api/share/docs/notes.txt?expires=99999999999999999&unit=days").status, 500);

  // Hashes of every wrong shape are not found, whatever they hold.
  for (const std::string& bad : {std::string(""), hash.substr(0, 7), hash + "x", std::string("abc$efgh"),
                                 std::string("%2e%2e%2f%2e%2e"), std::string("..%2f..%2fetc")}) {
    Reply r = Call("GET", "/api/public/share/" + bad + "?pass=" + pass);
    // The pass in each request is a valid one, so it is the hash alone that leads to 404. The
    // shapes tried are empty, 7 and 9 characters long, 8 with a "$" in it, and encoded dots and
    // slashes.
    EXPECT_EQ(r.status, 404) << bad << ": " << r.body;
  }

  // The owner's rules and the item itself decide.
  auto settings = json::parse(Call("GET", "/api/settings").body).as_object();
  // Without regex a rule matches by prefix, so "/docs/notes" covers "/docs/notes.txt". The link
  // exists and the password is right, yet the owner's rule decides: 403.
  settings["rules"] = json::array{json::object{{"regex", false}, {"allow", false}, {"path", "/docs/notes"}}};
  ASSERT_EQ(Send("PUT", "/api/settings", json::serialize(settings)).status, 200);
  EXPECT_EQ(Call("GET", "/api/public/share/" + hash + "?pass=" + pass).status, 403);
  // The rule has to go before the file is removed; otherwise the 403 would hide the 404 that is
  // checked next.
  settings["rules"] = json::array{};
  ASSERT_EQ(Send("PUT", "/api/settings", json::serialize(settings)).status, 200);
  fs::remove(folder_ + "/docs/notes.txt");
  EXPECT_EQ(Call("GET", "/api/public/share/" + hash + "?pass=" + pass).status, 404);

  EXPECT_EQ(Call("DELETE", "/api/share/").status, 400);
  // A slash after the hash is accepted. The link can still be deleted although its file is already
  // gone.
  Reply deleted = Call("DELETE", "/api/share/" + hash + "/");
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body, "200 OK");
  EXPECT_EQ(Call("DELETE", "/api/share/" + hash).status, 404);
}

// A link whose owner is gone leads nowhere.
TEST_F(ProcessTest, ShareLinkOfADeletedOwner) {
  Write("file.txt", "x");
  Start();
  ASSERT_EQ(Send("POST", "/api/users", R"({"what":"user","data":{"username":"bob","password":"pw","scope":".","perm":{"share":true}}})").status, 201);
  // The string key finds the user by name and gives the id that the link and the delete below
  // need.
  auto bob = pool_->Get(dbPath_)->storage->Users->Get(folder_, filemanager::UserKey{std::string("bob")});
  ASSERT_TRUE(bob);
  // Saved straight into the store to make bob its owner and to have a known hash and password.
  filemanager::Link link{.Hash = "AbCd-_12", .Path = "/file.txt", .UserID = bob->ID, .Expire = 0, .Pass = "pw12"};
  ASSERT_TRUE(pool_->Get(dbPath_)->storage->Share->Save(link));
  EXPECT_EQ(Call("GET", "/api/public/share/AbCd-_12?pass=pw12").status, 200);
  ASSERT_EQ(Call("DELETE", "/api/users/" + std::to_string(bob->ID)).status, 200);
  // The same request worked before the delete, so only the missing owner can be the reason.
  EXPECT_EQ(Call("GET", "/api/public/share/AbCd-_12?pass=pw12").status, 404);
}

// The service's record, folder, child services and the daemon's services, through the daemon's
// callback and the platform.
TEST_F(ProcessTest, ServiceEndpoints) {
  Start();
  // No detail is set yet, so the platform call fails and the route falls back on the record it
  // already has.
  json::object record = json::parse(Call("GET", "/api/service").body).as_object();
  EXPECT_EQ(record.at("id"), 42) << "the platform failed: the record as it was";
  // A copy of the shared record: changing its name must not show anywhere until the platform has
  // delivered it and the service has stored it.
  fennox_utils::Service fresh = *service_->Load();
  fresh.Name = "renamed";
  platform_.SetDetail(fresh);
  EXPECT_EQ(json::parse(Call("GET", "/api/service").body).at("name"), "renamed");
  EXPECT_EQ(service_->Load()->Name, "renamed") << "the shared record is replaced";
  // Both sides are serialized by the same library, so spacing in the answer does not matter.
  EXPECT_EQ(json::serialize(json::parse(Call("GET", "/api/serve-path").body)),
            json::serialize(filemanager::servePathSegments(folder_)));

  EXPECT_EQ(Send("POST", "/api/sub-basic-service/start",
                 R"({"service_id":7,"serve_path":"/kids","auth_cookie_name":"c","auth_cookie_value":"v"})").status,
            200);
  EXPECT_EQ(Send("POST", "/api/sub-basic-service/stop",
                 R"({"subdomain":"kid","auth_cookie_name":"c","auth_cookie_value":"v"})").status,
            200);
  EXPECT_EQ(Call("GET", "/api/local-services").body, R"([{"subdomain":"sub"}])");
  // Only the word "true" asks for a reset; "1" is recorded as "keep" in the list below.
  EXPECT_EQ(Call("POST", "/api/local-services?reset=1").status, 200);
  EXPECT_EQ(Call("POST", "/api/local-services?reset=true").status, 200);
  EXPECT_EQ(callback_.Calls(), (std::vector<std::string>{"start 7 /kids c=v", "stop kid c=v", "reload keep",
                                                         "reload reset"}));
  // An empty body and a JSON array instead of an object are refused by each of the three routes.
  for (const char* path : {"/api/sub-basic-service/start", "/api/sub-basic-service/stop", "/api/mobile/p2p-share"}) {
    EXPECT_EQ(Send("POST", path, "").status, 400) << path;
    EXPECT_EQ(Send("POST", path, "[1]").status, 400) << path;
  }
  EXPECT_EQ(Send("POST", "/api/sub-basic-service/start", R"({"service_id":"7"})").status, 400);
  // Calls() was emptied by the comparison above, so an empty list here proves that none of the
  // refused bodies reached the daemon.
  EXPECT_TRUE(callback_.Calls().empty());
}

// The mirror routes act only on the service's own sync peers, with the token from the cookie
// before the header, and end with a reload of the daemon's services.
TEST_F(ProcessTest, MirrorRoutes) {
  // Two peers are put into the record before Start: 9 is complete, 10 has no machine code. An id
  // such as 11 belongs to neither.
  fennox_utils::Service s = *service_->Load();
  fennox_utils::SyncService peer;
  peer.Id = 9;
  peer.MachineCode = "peer-machine";
  peer.Subdomain = "peer";
  fennox_utils::SyncService bare;
  bare.Id = 10;
  s.SyncServices = std::vector<fennox_utils::SyncService>{peer, bare};
  service_->Store(s);
  Start();
  // Both carry a token with different values, so the recorded call shows which of them the route
  // took.
  const std::string cookie = "-b 'fennox_access_token=fromcookie' -H 'fennox-access-token: fromheader'";
  // Does what Send does, with its own body file, but takes further curl arguments for the cookie
  // and the header.
  auto post = [&](const std::string& path, const std::string& body, const std::string& extra) {
    std::ofstream(tmp_.path() + "/mirror", std::ios::binary) << body;
    return Call("POST", path, "--data-binary @" + tmp_.path() + "/mirror " + extra).status;
  };
  EXPECT_EQ(post("/api/mirror-update", R"({"id":9,"name":"laptop"})", cookie), 200);
  EXPECT_EQ(post("/api/mirror-reload", R"({"id":9})", "-H 'fennox-access-token: fromheader'"), 200);
  EXPECT_EQ(post("/api/mirror-pause", R"({"id":9})", cookie), 200);
  EXPECT_EQ(post("/api/mirror-resume", R"({"id":9})", cookie), 200);
  // Update goes to the peer's machine, pause and resume to the service's own, "machine" from
  // Start. The order counts too: the mirror is reloaded after the pause or resume, not before.
  // Without a cookie the header's token is used, as the second line shows.
  EXPECT_EQ(platform_.Calls(),
            (std::vector<std::string>{"update peer-machine 9 laptop fennox_access_token=fromcookie",
                                      "reload-mirror peer fennox_access_token=fromheader",
                                      "pause machine 9 fennox_access_token=fromcookie",
                                      "reload-mirror peer fennox_access_token=fromcookie",
                                      "resume machine 9 fennox_access_token=fromcookie",
                                      "reload-mirror peer fennox_access_token=fromcookie"}));
  // One reload of the daemon's services for each of the four requests, none of them with a reset.
  EXPECT_EQ(callback_.Calls(), std::vector<std::string>(4, "reload keep"));
  // Not one of the service's peers, or one without a machine: nothing happens.
  for (const char* body : {R"({"id":11})", R"({"id":10})"}) {
    // Ignored, yet answered with 200; the empty lists below are what proves that nothing was done.
    EXPECT_EQ(post("/api/mirror-pause", body, cookie), 200) << body;
  }
  EXPECT_EQ(post("/api/mirror-pause", "{", cookie), 400);
  EXPECT_TRUE(platform_.Calls().empty());
  EXPECT_TRUE(callback_.Calls().empty());
}

// Mobile share credentials: answered, kept for a path that exists, and renamed with it.
TEST_F(ProcessTest, MobileShareCredentials) {
  Write("photos/a.jpg", "a");
  Start();
  Reply created = Send("POST", "/api/mobile/p2p-share", R"({"path":"/photos/","days":3,"meta_data":{"k":1}})");
  ASSERT_EQ(created.status, 200) << created.body;
  json::object credentials = json::parse(created.body).as_object();
  EXPECT_EQ(credentials.at("username").as_string().size(), 32u);
  EXPECT_EQ(credentials.at("password").as_string().size(), 32u);
  // The route answers 200 for a path that does not exist as well, but keeps nothing for it: the
  // listing below has a single entry.
  Reply missing = Send("POST", "/api/mobile/p2p-share", R"({"path":"/none/","days":1})");
  EXPECT_EQ(missing.status, 200);
  json::object kept = json::parse(Call("GET", "/api/mobile/p2p-share").body).as_object();
  ASSERT_EQ(kept.size(), 1u) << json::serialize(kept);
  const json::object& entry = kept.at("/photos/").as_array()[0].as_object();
  EXPECT_EQ(entry.at("username"), credentials.at("username"));
  // The caller's own data comes back as it was sent, with the number still a number.
  EXPECT_EQ(entry.at("meta_data"), (json::object{{"k", 1}}));
  // The folder is renamed on disk first; the request then only tells the service to carry the
  // credentials over to the new path.
  fs::rename(folder_ + "/photos", folder_ + "/pictures");
  EXPECT_EQ(Send("PUT", "/api/mobile/p2p-share", R"({"old_path":"/photos/","new_path":"/pictures/"})").status, 200);
  EXPECT_NE(json::parse(Call("GET", "/api/mobile/p2p-share").body).as_object().if_contains("/pictures/"), nullptr);
  EXPECT_EQ(Send("PUT", "/api/mobile/p2p-share", "[]").status, 400);
}

// The sync engine's key, and its proxy without an address to go to.
TEST_F(ProcessTest, SyncthingEndpointsWithoutAnEngine) {
  // The first field is the engine's address, the second its key. With an empty address the key can
  // still be asked for, but the proxy has no place to go.
  callback_.SetGui({"", "the-key"});
  Start();
  EXPECT_EQ(Call("GET", "/api/syncthing-key").body, R"({"key":"the-key"})");
  Reply r = Raw("GET", "/api/syncthing/rest/system/status");
  EXPECT_EQ(r.status, 502);
  // Raw keeps the head in body, so the text has to follow the blank line that ends the head, with
  // nothing behind it.
  EXPECT_TRUE(r.body.ends_with("\r\n\r\nBad Gateway")) << r.body;
  EXPECT_NE(r.body.find("Connection: close"), std::string::npos) << r.body;
  // An engine address where nothing listens.
  int free = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // sin_port is still zero, so the kernel picks the port, and getsockname reads it back. The
  // socket is bound but never listens: connecting is refused, and no other program can take the
  // port while it stays open.
  ASSERT_EQ(::bind(free, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(free, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  callback_.SetGui({"127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), "k"});
  // An engine that cannot be reached is answered with 500, an engine without an address with 502.
  EXPECT_EQ(Call("GET", "/api/syncthing/rest/system/status").status, 500);
  ::close(free);
}

// The public download asks for the link's password like the description, honours the owner's
// download permission and rules, and never reaches above the shared folder.
TEST_F(ProcessTest, PublicDownload) {
  Write("docs/notes.txt", "notes");
  Write("docs/sub/inner.txt", "inner");
  Write("docs/sub/hidden.txt", "hidden");
  fs::create_directories(tmp_.path() + "/outside");
  std::ofstream(tmp_.path() + "/outside/secret.txt") << "secret";
  Start();
  json::object file = json::parse(Call("POST", "/api/share/docs/notes.txt").body).as_object();
  std::string hash(file.at("hash").as_string()), pass(file.at("pass").as_string());
  for (const std::string& query : {std::string(""), std::string("?pass="), "?pass=" + pass + "x"}) {
    // The download refuses with a plain 403, where the description answers 200 with an error text.
    EXPECT_EQ(Call("GET", "/api/public/dl/" + hash + query).status, 403) << query;
  }
  Reply bytes = Call("GET", "/api/public/dl/" + hash + "/notes.txt?pass=" + pass);
  EXPECT_EQ(bytes.status, 200);
  EXPECT_EQ(bytes.body, "notes");
  EXPECT_NE(HeaderOf(bytes, "Content-Disposition").find("attachment"), std::string::npos);

  auto settings = json::parse(Call("GET", "/api/settings").body).as_object();
  // The prefix hides "hidden.txt" from the owner, so the archive of the shared folder must leave
  // it out without failing.
  settings["rules"] = json::array{json::object{{"regex", false}, {"allow", false}, {"path", "/docs/sub/hidden"}}};
  ASSERT_EQ(Send("PUT", "/api/settings", json::serialize(settings)).status, 200);
  json::object folder = json::parse(Call("POST", "/api/share/docs").body).as_object();
  std::string url = Url("/api/public/dl/" + std::string(folder.at("hash").as_string()) +
                        "?pass=" + std::string(folder.at("pass").as_string()));
  std::string zip = tmp_.path() + "/docs.zip";
  // The archive goes to the file and -w prints the status, so the shell's output is just the three
  // digits.
  ASSERT_EQ(Shell("curl -s -o " + zip + " -w '%{http_code}' '" + url + "'"), "200");
  std::string listing = Shell("unzip -Z1 " + zip + " | sort");
  // Folders are entries of their own, ending in a slash, and all names start with the shared
  // folder's name.
  EXPECT_EQ(listing, "docs/\ndocs/notes.txt\ndocs/sub/\ndocs/sub/inner.txt\n") << listing;
  EXPECT_NE(Shell("unzip -t " + zip + " 2>&1").find("No errors detected"), std::string::npos);
  // "files" picks entries inside the shared folder and cannot climb out of it.
  for (const char* files : {"sub/inner.txt", "../../outside/secret.txt"}) {
    // Both requests answer 200, also the one that tries to climb; what matters is that the archive
    // names nothing from outside.
    ASSERT_EQ(Shell("curl -s -o " + zip + " -w '%{http_code}' '" + url + "&files=" + files + "'"), "200");
    listing = Shell("unzip -Z1 " + zip + " 2>&1");
    EXPECT_EQ(listing.find("secret"), std::string::npos) << files << ": " << listing;
  }
  ASSERT_EQ(Shell("curl -s -o " + zip + " '" + url + "&files=sub/inner.txt'"), "");
  // A picked file keeps its whole path from the shared folder on, not just its own name.
  EXPECT_EQ(Shell("unzip -Z1 " + zip), "docs/sub/inner.txt\n");

  // An owner without the download permission: 202, nothing sent.
  ASSERT_EQ(Send("POST", "/api/users", R"({"what":"user","data":{"username":"ann","password":"pw","scope":".","perm":{"share":true}}})").status, 201);
  // ann was given the share permission but not the one for downloads, so her link is valid while
  // its content may not be sent.
  auto ann = pool_->Get(dbPath_)->storage->Users->Get(folder_, filemanager::UserKey{std::string("ann")});
  ASSERT_TRUE(ann);
  filemanager::Link link{.Hash = "Ann-link", .Path = "/docs/notes.txt", .UserID = ann->ID, .Expire = 0, .Pass = "pw12"};
  ASSERT_TRUE(pool_->Get(dbPath_)->storage->Share->Save(link));
  Reply refused = Call("GET", "/api/public/dl/Ann-link?pass=pw12");
  // Neither an error nor the file: the visitor gets 202 and only the status text as the body.
  EXPECT_EQ(refused.status, 202);
  EXPECT_EQ(refused.body, "202 Accepted");
}

}  // namespace
}  // namespace process
