/*
 * Starts the service binary in a throwaway directory tree and speaks HTTP and IPC to it over
 * blocking sockets. A test builds a DaemonRoot, calls Setup to write the configuration, then
 * StartAndWait, which polls with WaitFor for a freshly written port file and a ping answer. Start
 * adds its pid to started_; Wait and Kill reap the process and take the pid out again, so KillAll
 * signals only children not yet reaped. The exchange helpers send one request and read until the
 * peer closes, so they suit servers that end the connection after one answer.
 */
#include "daemon_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

namespace tarnwell_test {
namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as an empty string. ControlPort and Engines count on this:
// the port file may not exist yet, and a process may vanish while /proc is being listed.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A timeout or error ends the loop just as the peer's close does, and the bytes so far are
// returned; ReadUntilClosed is the variant that tells them apart.
std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// A stream socket may take only part of the data: if 4 of 10 bytes go out, off becomes 4 and the
// next call offers the other 6.
bool writeAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// The ten seconds apply to each read or write call, not to a whole exchange; an expired limit
// shows up as a failed call.
void setTimeouts(int fd) {
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// The body is whatever follows the first blank line. Content-Length is not consulted, so surplus
// bytes from the server stay visible to the test.
std::optional<HttpAnswer> parseAnswer(const std::string& raw) {
  auto headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string::npos) return std::nullopt;
  HttpAnswer answer;
  std::istringstream head(raw.substr(0, headEnd));
  std::string line;
  std::getline(head, line);
  // "HTTP/1.1 200" is exactly 12 characters, with the status at positions 9 to 11; a shorter line
  // cannot hold one.
  if (line.size() < 12) return std::nullopt;
  answer.status = std::atoi(line.substr(9, 3).c_str());
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    // The cast to unsigned char matters: tolower is undefined for negative char values.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    // For a value of blanks only, the search gives npos and erase empties the string.
    value.erase(0, value.find_first_not_of(' '));
    answer.headers[name] = value;
  }
  answer.body = raw.substr(headEnd + 4);
  return answer;
}

}  // namespace

// The call after the loop means cond is tried at least once, even with a zero deadline, and
// catches a change made during the last sleep.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

// Sends the credentials first and the switch second, and stops at the first failure. Each entry is
// split at its first space: "/api/webdav-enable {}" gives that path and the body "{}".
std::string EnableSyncWebdav(int port) {
  for (std::string call : {R"(/api/webdav-settings {"username":"u","password":"p"})", "/api/webdav-enable {}"}) {
    std::string path = call.substr(0, call.find(' ')), body = call.substr(call.find(' ') + 1);
    // HttpExchange reads until the close, so without "Connection: close" a server that keeps
    // connections alive would hold it up until the read limit.
    auto answer = HttpExchange(port, "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                     "Content-Type: application/json\r\nContent-Length: " +
                                         std::to_string(body.size()) + "\r\n\r\n" + body);
    if (!answer) return path + ": no answer";
    if (answer->status != 200) return path + ": " + std::to_string(answer->status) + " " + answer->body;
  }
  return "";
}

// An answer without a complete head also gives nullopt, through parseAnswer.
std::optional<HttpAnswer> HttpExchange(int port, const std::string& rawRequest) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  setTimeouts(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      !writeAll(fd, rawRequest)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string raw = readAll(fd);
  ::close(fd);
  return parseAnswer(raw);
}

// A failed connect does not throw: the result is kept for connected(), which the caller has to
// check.
RawConn RawConn::Tcp(int port) {
  RawConn conn(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  setTimeouts(conn.fd_);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  conn.connected_ = ::connect(conn.fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  return conn;
}

RawConn RawConn::Unix(const std::string& socketPath) {
  RawConn conn(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  setTimeouts(conn.fd_);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The zeroed address and the length minus one keep sun_path terminated. It holds 108 bytes on
  // Linux, so the socket path must fit in 107.
  std::strncpy(addr.sun_path, socketPath.c_str(), sizeof(addr.sun_path) - 1);
  conn.connected_ = ::connect(conn.fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  return conn;
}

// The source is left with -1, so its destructor closes nothing. A vector of connections needs this
// when it grows and moves its elements.
RawConn::RawConn(RawConn&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), connected_(other.connected_) {}

RawConn::~RawConn() {
  if (fd_ >= 0) ::close(fd_);
}

// The outcome of the write is not reported; a test learns the connection's fate from
// ReadUntilClosed.
void RawConn::Send(const std::string& data) { writeAll(fd_, data); }

RawConn::Drained RawConn::ReadUntilClosed() {
  Drained drained;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) {
      drained.bytes.append(buf, static_cast<size_t>(n));
      continue;
    }
    // A reset counts as a close, because Linux sends one when a socket is closed with input still
    // unread. The read limit gives another errno and leaves closed false.
    drained.closed = n == 0 || errno == ECONNRESET;
    return drained;
  }
}

// Sends no Connection header, which in HTTP/1.1 means keep-alive, so it relies on the server
// closing by itself after the answer.
std::optional<HttpAnswer> HttpRequest(int port, const std::string& method, const std::string& path,
                                      const std::string& body, const std::string& contentType) {
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!contentType.empty()) req += "Content-Type: " + contentType + "\r\n";
  // A POST without a body still announces "Content-Length: 0"; a GET without one sends no length.
  if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  return HttpExchange(port, req);
}

// An empty string means the request was sent but no bytes came back; nullopt means connecting or
// writing failed. The write side stays open, so the daemon gets no end of stream to mark the end
// of the request.
std::optional<std::string> IpcExchange(const std::string& socketPath, const std::string& request) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  setTimeouts(fd);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socketPath.c_str(), sizeof(addr.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      !writeAll(fd, request)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string reply = readAll(fd);
  ::close(fd);
  return reply;
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, which asks the kernel to pick one; getsockname then reads the choice
  // back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Creates only the install directory. The database and data directories are left for the binary to
// make, which the tests check.
DaemonRoot::DaemonRoot() {
  // mkdtemp replaces the X's in place, so it needs this writable string.
  std::string tmpl = (fs::temp_directory_path() / "tarnwell-XXXXXX").string();
  root = ::mkdtemp(tmpl.data());
  installDir = root / "install";
  dbDir = root / "db";
  runDir = root / "run";
  dataDir = root / "data";
  fs::create_directories(installDir);
  InstallEngine(fs::path(TARNWELL_SOURCE_DIR) / "tests/engines/fake-syncthing");
  // Video thumbnails are taken by the ffmpeg beside the binary, run as the served folder's
  // owner ("nobody" for a folder root owns), who must reach it.
  fs::permissions(root, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  fs::create_symlink("/usr/bin/ffmpeg", installDir / "ffmpeg");
  // The sync engine never looks beyond this machine: no LAN discovery, global discovery, relays
  // or gateway search.
  for (const char* name : {"TARNWELL_LOCAL_ANNOUNCE_ENABLED", "TARNWELL_GLOBAL_ANNOUNCE_ENABLED",
                           "TARNWELL_RELAYS_ENABLED", "TARNWELL_NAT_ENABLED"}) {
    env[name] = "false";
  }
}

// Overwriting lets a test replace the fake engine that the constructor put there.
void DaemonRoot::InstallEngine(const fs::path& engine) {
  fs::copy_file(engine, installDir / "syncthing", fs::copy_options::overwrite_existing);
}

// Processes are killed before the tree they write to is removed. The error_code overload keeps a
// failed removal from throwing out of the destructor.
DaemonRoot::~DaemonRoot() {
  KillAll();
  std::error_code ec;
  fs::remove_all(root, ec);
}

std::string DaemonRoot::errPath(int n) const {
  return (root / ("stderr-" + std::to_string(n) + ".log")).string();
}

namespace {

// Starts the binary with the directory overrides; standard output and error go to the given
// files (or pipes when empty). Its environment and arguments are made before the fork: the child
// of a process with threads may only make calls that are safe after a fork, and an allocation
// may wait for ever on a lock that another thread held.
pid_t spawn(const DaemonRoot& d, const std::vector<std::string>& args, int outFd, int errFd) {
  // The map keeps one value per name and later assignments win: inherited variables, then the
  // directories, then d.env.
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  vars["TARNWELL_INSTALL_DIR"] = d.installDir.string();
  vars["TARNWELL_DB_DIR"] = d.dbDir.string();
  vars["TARNWELL_RUN_DIR"] = d.runDir.string();
  for (const auto& [name, value] : d.env) vars[name] = value;
  std::vector<std::string> entries;
  for (const auto& [name, value] : vars) entries.push_back(name + "=" + value);
  // Pointers are taken only once entries is complete: growing the vector would move its strings
  // and could leave earlier pointers dangling.
  std::vector<char*> envp;
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(TARNWELL_SERVICE_BINARY));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Each descriptor is close-on-exec, but dup2 clears that flag on its copies, so the daemon
  // inherits just the three standard streams from here. If execve fails, the child ends with
  // status 127.
  int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_t pid = ::fork();
  if (pid != 0) {
    ::close(devnull);
    return pid;
  }
  ::dup2(outFd, STDOUT_FILENO);
  ::dup2(errFd, STDERR_FILENO);
  ::dup2(devnull, STDIN_FILENO);
  ::execve(TARNWELL_SERVICE_BINARY, argv.data(), envp.data());
  ::_exit(127);
}

// Follows the shell's convention: a process ended by SIGKILL, signal 9, gives 137.
int statusOf(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

}  // namespace

// Output goes to files, not pipes, so a talkative child cannot block on a full pipe while Wait is
// polling. They are read once the process has ended.
RunResult DaemonRoot::Run(const std::vector<std::string>& args) {
  fs::path outPath = root / "run.out", errPath = root / "run.err";
  int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_t pid = spawn(*this, args, out, err);
  ::close(out);
  ::close(err);
  RunResult result;
  result.status = Wait(pid, std::chrono::seconds(30));
  result.out = readFile(outPath);
  result.err = readFile(errPath);
  return result;
}

// The result is dropped, so a failed setup shows only in what the test does next. An empty dir is
// passed on as an empty argument.
void DaemonRoot::Setup(const std::string& dir) {
  Run({"-writeConf", "-writeDataDir", dir});
}

pid_t DaemonRoot::Start() {
  // The index counts calls to Start, whatever became of earlier daemons; Run does not use one up.
  int n = startCount_++;
  int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  int err = ::open(errPath(n).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_t pid = spawn(*this, {}, out, err);
  ::close(out);
  ::close(err);
  started_.push_back(pid);
  return pid;
}

// Gives 0 for a missing or empty file and for text that does not start with a number, which
// callers take as "not ready".
int DaemonRoot::ControlPort() const {
  std::string text = readFile(portFile());
  return text.empty() ? 0 : std::atoi(text.c_str());
}

int DaemonRoot::StartAndWait() {
  // After a restart the port file still names the port of the killed daemon, which another
  // program (another test's daemon) may hold by now: only the file this start writes counts.
  struct stat before {};
  bool hadFile = ::stat(portFile().c_str(), &before) == 0;
  Start();
  int port = 0;
  WaitFor([&] {
    struct stat now {};
    if (::stat(portFile().c_str(), &now) != 0) return false;
    // A file rewritten in place gets a new modification time and one replaced by a rename gets a
    // new inode; either marks it as fresh.
    if (hadFile && now.st_ino == before.st_ino && now.st_mtim.tv_sec == before.st_mtim.tv_sec &&
        now.st_mtim.tv_nsec == before.st_mtim.tv_nsec) {
      return false;
    }
    port = ControlPort();
    if (port == 0) return false;
    auto pong = HttpRequest(port, "GET", "/fennox/tarnwell/service/ping");
    return pong && pong->body == ".fennox.tarnwell.service.pong";
  });
  return port;
}

// A process that outlasts the deadline is killed and reaped, so it is gone on return and its
// status is 137.
int DaemonRoot::Wait(pid_t pid, std::chrono::milliseconds deadline) {
  int raw = 0;
  bool done = WaitFor([&] { return ::waitpid(pid, &raw, WNOHANG) == pid; }, deadline);
  if (!done) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &raw, 0);
  }
  // Once reaped, the pid may be given to another process, so KillAll must no longer see it.
  std::erase(started_, pid);
  return statusOf(raw);
}

// SIGKILL cannot be caught, so the daemon leaves its socket and port file behind, as after a
// crash.
void DaemonRoot::Kill(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  std::erase(started_, pid);
}

// Searches /proc because engines are started by the daemon, not by this process, so their pids are
// not in started_.
std::vector<pid_t> DaemonRoot::Engines() const {
  std::vector<pid_t> pids;
  std::string home = "-home=" + syncHome().string();
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = readFile(entry.path() / "cmdline");
    for (std::size_t at = 0; at < cmdline.size();) {
      // Arguments in cmdline are separated by NUL bytes. Without a NUL after the last one, find
      // gives npos and min clamps it to the end of the text.
      std::size_t end = std::min(cmdline.find('\0', at), cmdline.size());
      if (cmdline.compare(at, end - at, home) == 0) pids.push_back(std::stoi(name));
      at = end + 1;
    }
  }
  return pids;
}

void DaemonRoot::KillAll() {
  // Loops over a copy because Kill erases from started_.
  for (pid_t pid : std::vector<pid_t>(started_)) Kill(pid);
  // A killed daemon may leave its engine running.
  for (pid_t pid : Engines()) ::kill(pid, SIGKILL);
}

std::string DaemonRoot::Stderr(int n) const { return readFile(errPath(n)); }

}  // namespace tarnwell_test
