// The daemon as its callers see it: command line, start-up and its failures, the port file, the
// IPC socket and the control API.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <thread>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon_harness.h"

namespace tarnwell_test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The temporary stream is destroyed at the end of the statement, so the text is flushed and the
// file closed before a daemon starts.
void writeText(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The reply is an eight-byte big-endian length followed by the JSON: 0x18 is 24, the size of the
// text after it. The explicit 8 is needed because the prefix starts with NUL bytes, which would
// otherwise end the string at once.
std::string emptyServicesReply() {
  return std::string("\0\0\0\0\0\0\0\x18", 8) + R"({"status":200,"body":[]})";
}

TEST(CommandLine, ModesAndUsage) {
  DaemonRoot d;
  RunResult os = d.Run({"-readOs"});
  EXPECT_EQ(os.status, 0);
  EXPECT_EQ(os.out, "goos=\"linux\"\n");
  EXPECT_TRUE(fs::is_directory(d.dbDir)) << "initialisation creates the database directory";

  RunResult twoDashes = d.Run({"--readOs"});
  EXPECT_EQ(twoDashes.out, "goos=\"linux\"\n");

  // No earlier run in this root wrote a configuration, so a missing service.db shows that
  // -writeConf had no effect here.
  RunResult clean = d.Run({"-cleanAllMountDirs", "-writeConf"});
  EXPECT_EQ(clean.status, 0);
  EXPECT_FALSE(fs::exists(d.dbDir / "service.db")) << "cleanAllMountDirs wins over writeConf";

  // Asking for help is a success with status 0, while an unknown flag gives 2; both print to
  // standard error.
  RunResult help = d.Run({"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.err, HasSubstr("  -writeDataDir string\n    \twrite data directory\n"));
  EXPECT_THAT(help.err, HasSubstr("  -readOs\n    \tread os\n"));

  RunResult unknown = d.Run({"-bogus"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_THAT(unknown.err, StartsWith("flag provided but not defined: -bogus\nUsage of "));
}

TEST(Setup, KeepsMachineCodeAndReplacesDataDir) {
  DaemonRoot d;
  // Uses the "-name=value" form, while Setup passes the value as a separate argument, so this test
  // covers both spellings.
  RunResult first = d.Run({"-writeConf", "-writeDataDir=" + d.dataDir.string()});
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_TRUE(fs::exists(d.dbDir / "service.db"));

  int port = d.StartAndWait();
  auto runtime = HttpRequest(port, "GET", "/runtime");
  ASSERT_TRUE(runtime);
  std::smatch m;
  // The raw string needs the delimiter "re" because the pattern itself contains a parenthesis
  // followed by a quote, which would end a plain one.
  std::regex code(R"re("machine_code":"([0-9a-f-]{36})")re");
  ASSERT_TRUE(std::regex_search(runtime->body, m, code)) << runtime->body;
  // Copied out now, since the match refers into runtime->body, which the second request replaces.
  std::string machineCode = m[1];
  EXPECT_THAT(runtime->body, HasSubstr("\"data_dir\":\"" + d.dataDir.string() + "\""));
  EXPECT_TRUE(fs::is_directory(d.dataDir)) << "the daemon creates the data directory";
  // The first daemon has to be gone before the next start: a second one beside it would exit
  // instead of serving the new directory.
  d.KillAll();

  fs::path other = d.root / "other";
  // Runs over the existing database: the data directory must change while the machine code stays
  // the same.
  d.Setup(other.string());
  port = d.StartAndWait();
  runtime = HttpRequest(port, "GET", "/runtime");
  ASSERT_TRUE(runtime);
  EXPECT_THAT(runtime->body, HasSubstr("\"machine_code\":\"" + machineCode + "\""));
  EXPECT_THAT(runtime->body, HasSubstr("\"data_dir\":\"" + other.string() + "\""));
}

TEST(Startup, FatalFailures) {
  DaemonRoot d;
  // Nothing has run -writeConf yet, so the database file is missing.
  pid_t noDb = d.Start();
  // Waiting for the exit first means the log read next is complete.
  EXPECT_EQ(d.Wait(noDb), 1);
  EXPECT_THAT(d.Stderr(0),
              HasSubstr("level=fatal msg=\"get database file " + (d.dbDir / "service.db").string() +
                        " stat error\""));

  // An empty directory name still creates the database, so this start gets past the first check
  // and fails at the next one. Its output has index 1.
  d.Setup("");
  pid_t noDataDir = d.Start();
  EXPECT_EQ(d.Wait(noDataDir), 1);
  EXPECT_THAT(d.Stderr(1), HasSubstr("level=fatal msg=\"get data directory error\""));
}

TEST(Startup, PortFile) {
  struct Case {
    std::string name;
    // Builds the file's text from the wanted port, which is known only once the case runs.
    std::function<std::string(int wanted)> content;
    bool expectWanted;
  };
  std::vector<Case> cases{
      {"blanks around the number", [](int p) { return "  " + std::to_string(p) + " \n"; }, true},
      {"garbage", [](int) { return std::string("abc"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DaemonRoot d;
    d.Setup(d.dataDir.string());
    int wanted = FreePort();
    // StartAndWait treats this file as the old one, so it returns a port only after the daemon has
    // written the file anew, even if the number is unchanged.
    writeText(d.portFile(), c.content(wanted));
    int port = d.StartAndWait();
    ASSERT_NE(port, 0);
    // With garbage in the file the daemon chooses the port itself, so there is no particular
    // number to expect.
    if (c.expectWanted) {
      EXPECT_EQ(port, wanted);
    }
    EXPECT_EQ(readText(d.portFile()), std::to_string(port)) << "no line end, nothing else";
    struct stat st {};
    ASSERT_EQ(::stat(d.portFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << "every local client reads it, none changes it";
  }
}

TEST(Startup, BusyPortFallsBackAndRewritesPortFile) {
  DaemonRoot d;
  d.Setup(d.dataDir.string());
  // An unrelated program holds the wanted port and answers the ping with something else.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // From here the kernel completes connections to the port, even before the thread reaches accept.
  ASSERT_EQ(::listen(fd, 16), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int busy = ntohs(addr.sin_port);
  writeText(d.portFile(), std::to_string(busy));

  // Serves a single connection: it takes the daemon's ping and answers with a valid HTTP reply
  // whose body is not the pong, so the daemon can tell that no fellow daemon holds the port.
  std::thread unrelated([fd] {
    int conn = ::accept(fd, nullptr, nullptr);
    if (conn < 0) return;
    char buf[1024];
    [[maybe_unused]] auto n = ::read(conn, buf, sizeof buf);
    const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";
    // The minus one leaves out the string's terminating NUL, so the body is exactly the five
    // announced bytes.
    [[maybe_unused]] auto w = ::write(conn, reply, sizeof reply - 1);
    ::close(conn);
  });
  d.Start();
  // The file names the busy port from the outset, so only a different number that is not zero
  // shows the fallback; zero may just be a file caught while it is being rewritten.
  ASSERT_TRUE(WaitFor([&] { return d.ControlPort() != busy && d.ControlPort() != 0; }));
  // Joined before the close because the thread still uses fd.
  unrelated.join();
  ::close(fd);
  int port = d.ControlPort();
  auto pong = HttpRequest(port, "GET", "/fennox/tarnwell/service/ping");
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->body, ".fennox.tarnwell.service.pong");
  EXPECT_NE(port, busy);
}

TEST(Startup, SecondDaemonLeavesTheFirstAlone) {
  DaemonRoot d;
  d.Setup(d.dataDir.string());
  int port = d.StartAndWait();
  ASSERT_NE(port, 0);
  // Planted after the first daemon is up, as a marker: if the second one got as far as writing its
  // port file, this text would be gone.
  writeText(d.portFile(), "garbage that a second daemon would replace");

  // Uses Start, not StartAndWait, because this daemon is expected to exit with status 0 and never
  // write a port file.
  pid_t second = d.Start();
  EXPECT_EQ(d.Wait(second), 0);
  EXPECT_THAT(d.Stderr(1), HasSubstr("msg=\"get ipc listener error\""));
  EXPECT_EQ(readText(d.portFile()), "garbage that a second daemon would replace");
  EXPECT_EQ(IpcExchange(d.socketPath(), R"({"func":"services","args":[]})"), emptyServicesReply())
      << "the first daemon keeps its socket";
}

TEST(Startup, StaleSocketOfAKilledDaemonIsReplaced) {
  DaemonRoot d;
  d.Setup(d.dataDir.string());
  pid_t first = d.Start();
  // Waits for both files, so that the kill comes after the socket exists and surely leaves it
  // behind.
  ASSERT_TRUE(WaitFor([&] { return fs::exists(d.socketPath()) && d.ControlPort() != 0; }));
  d.Kill(first);
  ASSERT_TRUE(fs::exists(d.socketPath()));

  d.StartAndWait();
  // A socket file without a listener refuses connections and would give nullopt, so this reply
  // proves that the new daemon has bound the path.
  EXPECT_EQ(IpcExchange(d.socketPath(), R"({"func":"services","args":[]})"), emptyServicesReply());
  struct stat st {};
  ASSERT_EQ(::stat(d.socketPath().c_str(), &st), 0);
  // Every local user may connect: on Linux that takes write permission on the socket file.
  EXPECT_EQ(st.st_mode & 0777, 0777u);
}

// Googletest builds a new fixture for each test, so every test has its own root and daemon, and
// the destructor of d stops them. The start is in SetUp because ASSERT macros cannot be used in a
// constructor; a failure there skips the test body.
class RunningDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    d.Setup(d.dataDir.string());
    port = d.StartAndWait();
    ASSERT_NE(port, 0);
  }
  DaemonRoot d;
  int port = 0;
};

TEST_F(RunningDaemon, IpcAnswers) {
  EXPECT_EQ(IpcExchange(d.socketPath(), R"({"func":"services","args":[]})"), emptyServicesReply());
  // Arguments and unknown keys make no difference to the answer.
  EXPECT_EQ(IpcExchange(d.socketPath(), R"({"func":"services","args":[1,"x",{}],"extra":true})"),
            emptyServicesReply());
  // 0x1a is 26: "null" is two characters longer than the "[]" of the 24-byte reply.
  EXPECT_EQ(IpcExchange(d.socketPath(), R"({"func":"status"})"),
            std::string("\0\0\0\0\0\0\0\x1a", 8) + R"({"status":400,"body":null})");
  // Expects an empty string, not nullopt: the daemon accepts the connection but sends nothing
  // back.
  EXPECT_EQ(IpcExchange(d.socketPath(), "this is not json"), "");
}

TEST_F(RunningDaemon, ControlApiAnswers) {
  auto get = HttpRequest(port, "GET", "/fennox/tarnwell/service/ping");
  auto post = HttpRequest(port, "POST", "/fennox/tarnwell/service/ping");
  ASSERT_TRUE(get && post);
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->body, ".fennox.tarnwell.service.pong");
  EXPECT_EQ(post->status, get->status);
  EXPECT_EQ(post->body, get->body);

  auto runtime = HttpRequest(port, "GET", "/runtime");
  ASSERT_TRUE(runtime);
  EXPECT_EQ(runtime->status, 200);
  EXPECT_THAT(runtime->headers["content-type"], StartsWith("application/json"));
  // The pattern covers the whole body in a fixed key order, so an added, renamed or reordered
  // field fails the test.
  std::regex record(
      R"(^\{"start_at":"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d","runtime":"[0-9.hmsµn]+","available":(true|false),"startupms":\d+,"machine_code":"[0-9a-f-]+","data_dir":"[^"]+"\}$)");
  EXPECT_TRUE(std::regex_match(runtime->body, record)) << runtime->body;

  auto services = HttpRequest(port, "GET", "/services");
  ASSERT_TRUE(services);
  EXPECT_EQ(services->status, 200);
  EXPECT_EQ(services->body, "[]");

  // A JSON body without a Content-Type is refused. The same body with the type gives 500 further
  // down, so the 400 here comes from the missing header.
  auto noType = HttpRequest(port, "POST", "/start", "{}");
  ASSERT_TRUE(noType);
  EXPECT_EQ(noType->status, 400);

  auto badJson = HttpRequest(port, "POST", "/stop", "{", "application/json");
  ASSERT_TRUE(badJson);
  EXPECT_EQ(badJson->status, 400);

  auto unavailable = HttpRequest(port, "POST", "/start", "{}", "application/json");
  ASSERT_TRUE(unavailable);
  EXPECT_EQ(unavailable->status, 500);
  EXPECT_FALSE(unavailable->body.empty());

  auto missing = HttpRequest(port, "GET", "/no/such/route");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);

  // The answers are const here, so at() is used instead of operator[]; a missing header throws and
  // fails the test.
  for (const auto* answer : {&*get, &*post, &*runtime, &*services, &*noType, &*missing}) {
    EXPECT_EQ(answer->headers.at("connection"), "close");
  }
}

TEST_F(RunningDaemon, KeepAliveClientGetsOneAnswerPerConnection) {
  // Both requests go out in one write. HttpExchange returns everything after the first blank line
  // as the body, so a second answer would appear behind the pong.
  auto answer = HttpExchange(
      port,
      "GET /fennox/tarnwell/service/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
      "GET /fennox/tarnwell/service/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->headers["connection"], "close");
  EXPECT_EQ(answer->body, ".fennox.tarnwell.service.pong") << "one answer, then the close";
}

// Web pages in the user's browser may not drive the control API: not by DNS rebinding (a
// foreign Host) nor by a cross-site request (a foreign Origin).
TEST_F(RunningDaemon, ControlApiRefusesWebPages) {
  std::string p = std::to_string(port);
  // Each refused row has a single cause: the foreign Host comes without an Origin, and the foreign
  // Origins come with a local Host. An empty origin means the header is left out; "null" is what
  // browsers send for an opaque origin such as a sandboxed frame.
  struct Case {
    std::string host, origin;
    int status;
  } cases[] = {
      {"127.0.0.1:" + p, "", 200},
      {"localhost:" + p, "http://localhost:" + p, 200},
      {"[::1]:" + p, "", 200},
      {"abc.tarnwell.local", "https://abc.tarnwell.local", 200},
      {"rebind.attacker.example:" + p, "", 403},
      {"127.0.0.1:" + p, "https://attacker.example", 403},
      {"127.0.0.1:" + p, "null", 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + " " + c.origin);
    std::string request = "POST /fennox/tarnwell/service/ping HTTP/1.1\r\nHost: " + c.host +
                          "\r\nContent-Length: 0\r\n";
    if (!c.origin.empty()) request += "Origin: " + c.origin + "\r\n";
    auto answer = HttpExchange(port, request + "\r\n");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->headers["connection"], "close");
    if (c.status == 200) {
      EXPECT_EQ(answer->body, ".fennox.tarnwell.service.pong");
    }
  }
}

// Clients that never finish their request lose their connection at the deadline; the daemon
// answers everyone else meanwhile.
TEST(LocalLimits, StalledClientsAreDisconnected) {
  DaemonRoot d;
  // Must be set before the start, because the environment is put together when the daemon is
  // spawned.
  d.env["TARNWELL_LOCAL_TIMEOUT_MS"] = "200";
  d.Setup(d.dataDir.string());
  int port = d.StartAndWait();
  ASSERT_NE(port, 0);

  auto start = std::chrono::steady_clock::now();
  std::vector<RawConn> stalled;
  stalled.push_back(RawConn::Tcp(port));  // sends nothing
  stalled.push_back(RawConn::Tcp(port));  // half a head
  stalled.back().Send("GET /runtime HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  stalled.push_back(RawConn::Tcp(port));  // a complete head, then part of its body
  stalled.back().Send(
      "POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: 100\r\n\r\n{\"service_id\":");
  stalled.push_back(RawConn::Unix(d.socketPath()));  // half an IPC request
  stalled.back().Send(R"({"func":"serv)");
  for (const RawConn& c : stalled) ASSERT_TRUE(c.connected());

  // Sent while the four stalled connections are open, to show that they do not hold up other
  // clients on either socket.
  auto ping = HttpRequest(port, "GET", "/fennox/tarnwell/service/ping");
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->status, 200);
  EXPECT_EQ(IpcExchange(d.socketPath(), R"({"func":"services"})"), emptyServicesReply());

  for (RawConn& c : stalled) {
    // Draining one after another adds little time, since the daemon's deadlines run side by side.
    RawConn::Drained drained = c.ReadUntilClosed();
    EXPECT_TRUE(drained.closed);
    // An error answer before the close is accepted; a success is not.
    EXPECT_THAT(drained.bytes, Not(HasSubstr("200 OK")));
  }
  auto elapsed = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the clients were given their 200 ms. The upper one stays under the
  // client's own 10-second read limit, so running into that limit cannot pass for a disconnect.
  EXPECT_GE(elapsed, std::chrono::milliseconds(200));
  EXPECT_LT(elapsed, std::chrono::seconds(8));
}

TEST_F(RunningDaemon, LogCaptureSwitchesBetweenFileAndStandardError) {
  auto toFile = HttpRequest(port, "POST", "/logging/1");
  ASSERT_TRUE(toFile);
  EXPECT_EQ(toFile->status, 200);
  EXPECT_EQ(toFile->body, "OK");
  std::vector<fs::path> logs;
  // The harness keeps its stderr logs in the root, not in the install directory, so the one .log
  // file found here is the daemon's.
  for (const auto& e : fs::directory_iterator(d.installDir)) {
    if (e.path().extension() == ".log") logs.push_back(e.path());
  }
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_TRUE(std::regex_match(logs[0].filename().string(),
                               std::regex(R"(\d{4}-\d\d-\d\d-\d\d-\d\d-\d\d\.log)")));

  // A bad IPC request is logged: the line lands in the file, not on standard error.
  IpcExchange(d.socketPath(), "not json");
  EXPECT_TRUE(WaitFor([&] { return readText(logs[0]).find("read json from conn error") !=
                                   std::string::npos; }));
  // Checked only after the line has reached the file; earlier, its absence would prove nothing.
  EXPECT_THAT(d.Stderr(0), Not(HasSubstr("read json from conn error")));

  // A value other than 1, even one that is not a number, switches back to standard error and still
  // answers 200.
  auto back = HttpRequest(port, "POST", "/logging/abc");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->status, 200);
  IpcExchange(d.socketPath(), "still not json");
  // Standard error had no such line before, so a match now must come from the second bad request.
  // It is polled because the line may be written after the connection closes.
  EXPECT_TRUE(WaitFor([&] { return d.Stderr(0).find("read json from conn error") !=
                                   std::string::npos; }));
}

}  // namespace
}  // namespace tarnwell_test
