// Runs the real TarnwellService in a temporary root (directory overrides) and talks to it as the
// desktop app and the Finder extension do: plain HTTP/1.1 over loopback and the IPC socket.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarnwell_test {

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

struct HttpAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// Polls cond until it holds or the deadline passes.
bool WaitFor(const std::function<bool()>& cond,
             std::chrono::milliseconds deadline = std::chrono::seconds(10));

// One raw HTTP exchange on a new connection to 127.0.0.1:port; the answer is read until the
// daemon closes the connection. nullopt when the connection fails.
std::optional<HttpAnswer> HttpExchange(int port, const std::string& rawRequest);
std::optional<HttpAnswer> HttpRequest(int port, const std::string& method, const std::string& path,
                                      const std::string& body = {},
                                      const std::string& contentType = {});

// Switches on the "/sync/" WebDAV endpoint of the file server at 127.0.0.1:port with the
// credentials u:p. Empty on success, else what went wrong.
std::string EnableSyncWebdav(int port);

// One IPC exchange: writes request, returns every byte the daemon sends before closing.
std::optional<std::string> IpcExchange(const std::string& socketPath, const std::string& request);

// A free loopback TCP port at the time of the call.
int FreePort();

// A client connection that sends only what it is told to: for clients that stall. Reads wait
// at most 10 seconds.
class RawConn {
 public:
  static RawConn Tcp(int port);
  static RawConn Unix(const std::string& socketPath);
  RawConn(RawConn&& other) noexcept;
  ~RawConn();

  bool connected() const { return connected_; }
  void Send(const std::string& data);
  struct Drained {
    std::string bytes;
    bool closed = false;  // the daemon ended the connection (not the 10 s read limit)
  };
  // Reads until the daemon closes the connection.
  Drained ReadUntilClosed();

 private:
  explicit RawConn(int fd) : fd_(fd) {}
  int fd_ = -1;
  bool connected_ = false;
};

class DaemonRoot {
 public:
  DaemonRoot();
  ~DaemonRoot();

  std::filesystem::path root, installDir, dbDir, runDir, dataDir;
  // Environment variables set for the daemons started from now on.
  std::map<std::string, std::string> env;
  // Puts engine beside the binary as its sync engine ("syncthing"); a new root has the fake
  // engine (tests/engines/fake-syncthing) there.
  void InstallEngine(const std::filesystem::path& engine);
  std::filesystem::path syncHome() const { return dbDir / "syncthing"; }
  std::string socketPath() const { return (runDir / "service.sock").string(); }
  std::filesystem::path portFile() const { return installDir / "port"; }
  std::string errPath(int n) const;

  // Runs the binary to completion with the given arguments.
  RunResult Run(const std::vector<std::string>& args);
  // Runs -writeConf -writeDataDir dir.
  void Setup(const std::string& dataDir);

  // Starts the daemon in the background; its standard error goes to errPath(index).
  pid_t Start();
  // Starts the daemon and waits until it has written its port file and answers its ping there;
  // returns its control port.
  int StartAndWait();
  // Waits for the process to end; its exit status.
  int Wait(pid_t pid, std::chrono::milliseconds deadline = std::chrono::seconds(10));
  // Kills the process (the service manager's way of stopping it) and reaps it.
  void Kill(pid_t pid);
  // The processes running with this root's sync engine home (recognised by their "-home="
  // argument).
  std::vector<pid_t> Engines() const;
  // Kills every daemon started so far, and the sync engines they left running.
  void KillAll();
  // What the nth started daemon wrote to standard error so far.
  std::string Stderr(int n) const;
  int ControlPort() const;

 private:
  std::vector<pid_t> started_;  // not yet reaped
  int startCount_ = 0;
};

}  // namespace tarnwell_test
