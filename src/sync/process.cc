#include "sync/process.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <cstring>
#include <filesystem>

#include "core/blocking.h"
#include "core/file_util.h"
#include "core/log.h"
#include "core/task.h"
#include "fennox_utils/rand.h"
#include "sync/engines.h"
#include "sync/xml.h"

extern char** environ;

namespace sync_engine {
namespace {

using core::Log;
constexpr std::size_t kApiKeyLength = 32;

// How an engine ended, as the log shows it: "exit status 3", "signal: killed".
std::string stateText(const core::ExitStatus& status) {
  if (status.signal == SIGKILL) return "signal: killed";
  if (status.signal != 0) return "signal: " + std::string(::strsignal(status.signal));
  return "exit status " + std::to_string(status.code);
}

}  // namespace

mutexProcess::mutexProcess(SyncProcessEnv env)
    : env_(std::move(env)),
      home_(core::JoinPath(env_.dbDir, kSyncHomeName)),
      exe_(core::JoinPath(env_.installDir, kSyncExeName)),
      strand_(asio::make_strand(env_.executor)) {}

mutexProcess::~mutexProcess() {
  stop();
  std::unique_lock lock(mu_);
  tasksDone_.wait(lock, [this] { return tasks_ == 0; });
}

core::ChildOptions mutexProcess::childOptions(std::vector<std::string> args) const {
  core::ChildOptions o;
  o.program = exe_;
  o.args = std::move(args);
  // The daemon's own HOME, STMONITORED and marker give way: a program may read the first of two
  // entries.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("HOME=") || entry.starts_with("STMONITORED=") ||
        entry.starts_with(std::string(kEngineMarker) + "=")) {
      continue;
    }
    env.emplace_back(entry);
  }
  env.emplace_back("STMONITORED=1");
  env.push_back("HOME=" + home_);
  env.push_back(std::string(kEngineMarker) + "=" + exe_);
  o.env = std::move(env);
  o.dir = env_.installDir;
  o.in = core::ChildStream::Fd(STDIN_FILENO);
  o.out = env_.logFile.empty() ? core::ChildStream::Fd(env_.logFd)
                                : core::ChildStream::File(env_.logFile);
  o.err = o.out;
  // The engine ends with the daemon, however the daemon ends (it handles no signal, so a service
  // manager's SIGTERM ends it at once): a leftover engine would hold its home and make the next
  // daemon's engine fail. SIGKILL, as stop sends: the engine's database survives it.
  o.parentDeathSignal = SIGKILL;
  return o;
}

core::Result<void> mutexProcess::startSyncthingProcess() {
  std::vector<std::string> args{"-generate=" + home_};
  auto generate = core::ChildProcess::Start(strand_, childOptions(args));
  if (!generate) {
    Log().Error("start syncthing process generate error", {{"error", generate.error()}});
    return std::unexpected(generate.error());
  }
  std::shared_ptr<core::ChildProcess> child = std::move(*generate);
  auto waited = asio::co_spawn(
      strand_, [child]() -> asio::awaitable<void> { (void)co_await child->Wait(); },
      asio::use_future);
  waited.get();

  auto id = LoadDeviceID(core::JoinPath(home_, "cert.pem"), core::JoinPath(home_, "key.pem"));
  if (!id) {
    Log().Error("get syncthing device id error", {{"error", id.error()}});
    return std::unexpected(id.error());
  }
  auto key = fennox_utils::GenRandUserPass(kApiKeyLength);
  if (!key) return std::unexpected(key.error());
  {
    std::lock_guard lock(mu_);
    selfId_ = *id;
    config_ = NewSyncConfig(selfId_, std::move(key->password));
    args_ = std::move(args);
    prepared_ = true;
  }
  return restart(false);
}

core::Result<void> mutexProcess::writeConfig() {
  std::string path = core::JoinPath(home_, "config.xml");
  // The file holds the GUI API key: only the daemon's user may read it, whatever an earlier
  // version of the file allowed.
  auto file = core::OpenTruncated(path, 0600);
  if (file && ::fchmod(file->Get(), 0600) != 0) {
    file = std::unexpected(core::Error::FromErrno(errno, "chmod " + path));
  }
  if (!file) {
    Log().Error("open syncthing configuration file error", {{"error", file.error()}});
    return std::unexpected(file.error());
  }
  if (auto saved = core::WriteAll(file->Get(), SyncConfigXml(config_), path); !saved) {
    Log().Error("save configuration error", {{"error", saved.error()}});
    return saved;
  }
  return {};
}

core::Result<void> mutexProcess::restart(bool reset) {
  std::lock_guard lock(mu_);
  if (process_) {
    reset_ = reset_ || reset;
    killed_ = true;
    asio::post(strand_, [child = process_] { (void)child->Signal(SIGKILL); });
    return {};
  }
  return launch(reset);
}

core::Result<void> mutexProcess::launch(bool reset) {
  if (stopped_ || !prepared_) return {};
  reset = reset || reset_;

  KillProcesses(listEngines(exe_, home_));
  if (auto set = setConfig(config_, selfId_, env_.config); !set) {
    Log().Error("set services error", {{"error", set.error()}});
    return set;
  }
  if (auto written = writeConfig(); !written) return written;
  if (reset) {
    std::string index = core::JoinPath(home_, kSyncIndexName);
    std::error_code ec;
    std::filesystem::remove_all(index, ec);
    if (ec) Log().Warning("remove all path " + index + " error", {{"error", core::Error::FromCode(ec)}});
  }

  std::vector<std::string> args{"-no-browser", "-home=" + home_};
  if (reset) args.emplace_back("-reset-deltas");
  auto started = core::ChildProcess::Start(strand_, childOptions(std::move(args)));
  if (!started) {
    Log().Error("start syncthing process generate error", {{"error", started.error()}});
    return std::unexpected(started.error());
  }
  process_ = std::move(*started);
  reset_ = false;
  killed_ = false;
  ++tasks_;
  core::Spawn(strand_, "syncthing monitor", monitor(process_));
  return {};
}

asio::awaitable<void> mutexProcess::monitor(std::shared_ptr<core::ChildProcess> child) {
  TaskEnd ended{this};
  auto status = co_await child->Wait();
  if (!status) {
    Log().Error("process " + std::to_string(child->Pid()) + " wait error", {{"error", status.error()}});
  } else {
    Log().Info("process wait state " + stateText(*status));
  }
  std::chrono::milliseconds delay{0};
  {
    std::lock_guard lock(mu_);
    if (process_ == child) process_.reset();
    if (stopped_) co_return;
    // An engine that ended by itself is given a moment before the next launch, so one that
    // cannot start does not spin.
    if (!killed_) delay = env_.exitRestartDelay;
    ++tasks_;
  }
  core::Spawn(strand_, "syncthing restart", restartAfter(delay));
}

asio::awaitable<void> mutexProcess::restartAfter(std::chrono::milliseconds delay) {
  TaskEnd ended{this};
  if (delay.count() > 0) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
  }
  // A restart that came in meanwhile may have launched an engine already: that one stays.
  co_await core::RunBlocking([this] {
    std::lock_guard lock(mu_);
    if (!process_) (void)launch(false);
    return 0;
  });
}

mutexProcess::TaskEnd::~TaskEnd() {
  std::lock_guard lock(self->mu_);
  if (--self->tasks_ == 0) self->tasksDone_.notify_all();
}

void mutexProcess::stop() {
  std::lock_guard lock(mu_);
  if (process_) {
    killed_ = true;
    asio::post(strand_, [child = process_] { (void)child->Signal(SIGKILL); });
  }
  stopped_ = true;
}

SyncConfig mutexProcess::GetSyncthingConfig() {
  std::lock_guard lock(mu_);
  return config_;
}

std::string mutexProcess::DeviceIDText() {
  std::lock_guard lock(mu_);
  return prepared_ ? DeviceIDString(selfId_) : std::string();
}

pid_t mutexProcess::Pid() {
  std::lock_guard lock(mu_);
  return process_ ? process_->Pid() : 0;
}

}  // namespace sync_engine
