#include "service/runner.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>
#include <mutex>
#include <optional>

#include "core/accept_loop.h"
#include "core/blocking.h"
#include "core/file_util.h"
#include "core/log.h"
#include "core/task.h"
#include "http_server/server.h"
#include "nfs/export.h"
#include "service/service_db.h"

namespace service {
namespace {

using tcp = asio::ip::tcp;
using core::Log;

// Listens on all interfaces: IPv6 and IPv4 together where the system has IPv6, else IPv4.
core::Result<std::shared_ptr<Listener>> listenAll(const asio::any_io_executor& ex,
                                                  unsigned short port) {
  boost::system::error_code ec;
  for (const tcp::endpoint& endpoint : {tcp::endpoint(tcp::v6(), port),
                                        tcp::endpoint(tcp::v4(), port)}) {
    auto listener = std::make_shared<Listener>(ex);
    listener->open(endpoint.protocol(), ec);
    if (ec) continue;  // no IPv6 on this system
    // Has to be set before bind to take effect. The results of both set_option calls are
    // overwritten by bind's, so only a failing bind or listen counts as an error.
    if (endpoint.protocol() == tcp::v6()) listener->set_option(asio::ip::v6_only(false), ec);
    listener->set_option(asio::socket_base::reuse_address(true), ec);
    listener->bind(endpoint, ec);
    if (!ec) listener->listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) return listener;
    // The protocol exists but the port could not be had, for example because it is taken. IPv4 is
    // not tried then, and ec still holds the reason.
    break;
  }
  return std::unexpected(core::Error::FromCode(ec, "listen tcp :" + std::to_string(port)));
}

// Listens at an address text "host:port" ("[::]:4000", "0.0.0.0:4000", "127.0.0.1:0", ":4000");
// an empty text or an empty host means all interfaces.
core::Result<std::shared_ptr<Listener>> listenAt(const asio::any_io_executor& ex,
                                                 std::string_view addr) {
  if (addr.empty()) return listenAll(ex, 0);
  // Splits at the last colon, since an IPv6 host contains colons itself: "[::]:4000" gives "[::]"
  // and 4000. Text without a colon is read as a port alone.
  auto colon = addr.rfind(':');
  std::string_view host = addr.substr(0, colon == std::string_view::npos ? 0 : colon);
  std::string_view portText = colon == std::string_view::npos ? addr : addr.substr(colon + 1);
  unsigned short port = 0;
  auto [end, err] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // The whole text must be a number that fits a port: "80x" leaves a rest, "70000" is out of range
  // and an empty port has no digits, so each of them fails.
  if (err != std::errc() || end != portText.data() + portText.size()) {
    return core::Fail(core::ErrorKind::kInvalid, "listen tcp " + std::string(addr) + ": bad port");
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  boost::system::error_code ec;
  auto address = asio::ip::make_address(std::string(host), ec);
  if (host.empty() || (!ec && address.is_unspecified())) return listenAll(ex, port);
  if (ec) return std::unexpected(core::Error::FromCode(ec, "listen tcp " + std::string(addr)));
  auto listener = std::make_shared<Listener>(ex);
  tcp::endpoint endpoint(address, port);
  listener->open(endpoint.protocol(), ec);
  if (!ec) listener->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) listener->bind(endpoint, ec);
  if (!ec) listener->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(core::Error::FromCode(ec, "listen tcp " + std::string(addr)));
  return listener;
}

// Closes listeners on the strand that serves them (Asio objects are not thread-safe).
void closeOn(asio::strand<asio::any_io_executor>& strand, std::shared_ptr<Listener> a,
             std::shared_ptr<Listener> b) {
  // The posted handler owns the listeners, so they live until it has run, even if the runner is
  // gone by then. Either may be null.
  asio::post(strand, [a = std::move(a), b = std::move(b)] {
    boost::system::error_code ec;
    if (a) a->close(ec);
    if (b) b->close(ec);
  });
}

// Arguments are taken by value because the task outlives the code that spawns it; the shared_ptr
// keeps the listener behind the reference valid while serve runs.
asio::awaitable<void> nfsTask(NfsServer serve, std::string folder,
                              std::shared_ptr<Listener> listener) {
  auto served = co_await serve(std::move(folder), *listener);
  if (!served) Log().Error("nfs serve error", {{"error", served.error()}});
}

// Holding the shared_ptr lets the shutdown finish after the process that asked for it is
// destroyed.
asio::awaitable<void> shutdown(std::shared_ptr<http_server::Server> server) {
  co_await server->Shutdown();
}

// Answers every file-server request with 503 until the file service is built.
class HoldingProcess : public FileProcess {
 public:
  explicit HoldingProcess(std::string subdomain)
      : server_(std::make_shared<http_server::Server>(
            [subdomain = std::move(subdomain)](http_server::Request&, http_server::Response& res)
                -> asio::awaitable<void> {
              res.SetStatus(503);
              res.Header().Set("Content-Type", "text/plain; charset=utf-8");
              res.SetBody("the file service of " + subdomain + " is not available yet\n");
              co_return;
            })) {}

  asio::awaitable<core::Result<void>> Run(Listener& zebListener, Listener&) override {
    auto executor = co_await asio::this_coro::executor;
    {
      // Checking stopped_ and storing the executor under one lock leaves no gap: an earlier Stop
      // keeps Run from serving, a later one finds the executor.
      std::lock_guard lock(mu_);
      if (stopped_) co_return core::Result<void>{};
      executor_ = executor;
    }
    co_await server_->Serve(zebListener);
    co_await server_->Shutdown();
    co_return core::Result<void>{};
  }

  void Stop() override {
    std::lock_guard lock(mu_);
    stopped_ = true;
    // Run has not started, so the flag alone is enough.
    if (!executor_) return;
    // Stop is called from other threads and must not block, so the shutdown is spawned on the
    // executor that runs Run.
    core::Spawn(*executor_, "file server shutdown", shutdown(server_));
  }

 private:
  std::shared_ptr<http_server::Server> server_;
  std::mutex mu_;
  bool stopped_ = false;
  std::optional<asio::any_io_executor> executor_;
};

asio::awaitable<core::Result<void>> exportNfs(std::string folder, Listener& listener,
                                              nfs::ServerOptions options) {
  auto served = co_await nfs::ServeFolder(std::move(folder), listener, std::move(options));
  // Closing the listener is how a runner ends the export.
  if (!served && served.error().IsKind(core::ErrorKind::kCanceled)) co_return core::Result<void>{};
  co_return served;
}

}  // namespace

std::unique_ptr<FileProcess> holdingProcess(const ProcessArgs& args) {
  return std::make_unique<HoldingProcess>(args.service->Load()->Subdomain);
}

NfsServer NfsExport(std::function<asio::any_io_executor()> connectionExecutor) {
  // Not a coroutine lambda: the export may outlive the closure that started it.
  return [connectionExecutor = std::move(connectionExecutor)](std::string folder, Listener& listener) {
    nfs::ServerOptions options;
    options.connectionExecutor = connectionExecutor;
    return exportNfs(std::move(folder), listener, std::move(options));
  };
}

// The brackets let listenAt parse the text back: "::" with port 4000 becomes "[::]:4000".
std::string addrText(const tcp::endpoint& endpoint) {
  std::string host = endpoint.address().to_string();
  if (endpoint.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(endpoint.port());
}

// The record is shared, so a reload's Store reaches a running process too. The subdomain is copied
// and stays fixed, since it is the key for the map and the database.
serviceProcess::serviceProcess(const RunnerEnv& env, fennox_utils::Service service,
                               std::string basePath, std::string servePath)
    : env_(env),
      record_(std::make_shared<fennox_utils::SharedService>(service)),
      subdomain_(service.Subdomain),
      basePath_(std::move(basePath)),
      servePath_(std::move(servePath)),
      strand_(asio::make_strand(env.executor)) {}

std::string serviceProcess::folder() const {
  if (basePath_.empty()) return servePath_;
  // Cleaning the path as a rooted one drops any ".." that would climb above it, so a child stays
  // inside its parent's folder: base "/srv/p" with "a/../../b" gives "/b", then "/srv/p/b".
  return core::JoinPath(basePath_, core::CleanPath("/" + servePath_));
}

std::pair<std::string, std::string> serviceProcess::getListenAddr() const {
  // One lock for both, so the pair comes from the same binding.
  std::shared_lock lock(mu_);
  return {zebAddr_, nfsAddr_};
}

serviceProcess::Step serviceProcess::bind() {
  std::unique_lock lock(mu_);
  if (stopped_ || process_) return Step::kEnd;

  std::shared_ptr<Listener> zeb;
  auto bound = env_.db->Update([&](core::WriteTx& tx) -> core::Result<void> {
    auto bucket = tx.CreateBucketIfNotExists(BucketListenAddr);
    if (!bucket) {
      Log().Error(std::string("create bucket ") + BucketListenAddr + " if not exsit error",
                  {{"error", bucket.error()}});
      return std::unexpected(bucket.error());
    }
    std::string stored(bucket->Get(subdomain_).value_or(""));
    auto listener = listenAt(strand_, stored);
    if (!listener) listener = listenAt(strand_, "");
    if (!listener) {
      Log().Error("get available listen address error", {{"error", listener.error()}});
      return std::unexpected(listener.error());
    }
    zeb = std::move(*listener);
    if (auto put = bucket->Put(subdomain_, addrText(zeb->local_endpoint())); !put) {
      Log().Warning("update database error", {{"error", put.error()}});
    }
    return {};
  });
  if (!bound) {
    Log().Error("get listen address from database error", {{"error", bound.error()}});
    return Step::kRetry;
  }

  // The folder keeps its permissions: the daemon reaches it with its own rights, and the programs
  // run for it run as its owner.
  std::string dir = folder();

  auto nfs = listenAt(strand_, "127.0.0.1:0");
  if (!nfs) {
    Log().Error("listen nfs error", {{"error", nfs.error()}});
    boost::system::error_code ec;
    zeb->close(ec);
    return Step::kEnd;
  }

  ProcessArgs args{record_,          env_.callback,
                   env_.installDir,  core::JoinPath(env_.dbDir, subdomain_ + ".db"),
                   env_.machineCode, dir,
                   env_.platform};
  process_ = env_.newProcess(args);
  zebListener_ = std::move(zeb);
  nfsListener_ = std::move(*nfs);
  zebAddr_ = addrText(zebListener_->local_endpoint());
  nfsAddr_ = addrText(nfsListener_->local_endpoint());
  serving_ = true;
  return Step::kServe;
}

asio::awaitable<void> serviceProcess::run() {
  // Taken now, while the caller holds the runner: the loop may first run after the caller has
  // let it go.
  return loop(shared_from_this());
}

asio::awaitable<void> serviceProcess::loop(std::shared_ptr<serviceProcess> self) {
  // `self` keeps the runner alive for the whole loop.
  asio::steady_timer wait(strand_);
  for (;;) {
    Step step = co_await core::RunBlocking([this] { return bind(); });
    if (step == Step::kEnd) co_return;
    if (step == Step::kServe) {
      std::shared_ptr<Listener> zeb, nfs;
      std::shared_ptr<FileProcess> process;
      {
        // These copies keep the objects alive while Run uses them by reference, since release()
        // may empty the members at any time.
        std::shared_lock lock(mu_);
        zeb = zebListener_;
        nfs = nfsListener_;
        process = process_;
      }
      // A stop between binding and here already took them; there is nothing left to run.
      if (process) {
        // Not awaited: it ends when release() has its listener closed.
        core::Spawn(strand_, "nfs task " + subdomain_, nfsTask(env_.serveNfs, folder(), nfs));
        core::Result<void> ran;
        // An exception is treated as a failed run. Let through, it would skip the step below, and
        // stop() would wait its full time for serving_ to clear.
        try {
          ran = co_await process->Run(*zeb, *nfs);
        } catch (const std::exception& e) {
          ran = core::Fail(core::ErrorKind::kInternal, e.what());
        }
        if (!ran) Log().Warning("run process error", {{"error", ran.error()}});
      }
      bool stopped;
      {
        std::unique_lock lock(mu_);
        serving_ = false;
        serveEnded_.notify_all();
        stopped = stopped_;
        // Without a stop, the old process must be cleared here, or the next bind() would find it
        // and end the loop. After a stop, stop() does the release itself.
        if (!stopped) release(lock);
      }
      if (stopped) co_return;
    }
    // Applies after a failed bind as well as after a run that ended. A stop during the delay is
    // noticed by the next bind(), which returns kEnd.
    wait.expires_after(env_.restartDelay);
    co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// Called with the lock held and returns with it held, but lets go of it in between, so that Stop()
// can't deadlock on mu_. The members are moved out first, so a second caller in that gap finds
// them null and does nothing.
void serviceProcess::release(std::unique_lock<std::shared_mutex>& lock) {
  std::shared_ptr<FileProcess> process = std::move(process_);
  std::shared_ptr<Listener> zeb = std::move(zebListener_);
  std::shared_ptr<Listener> nfs = std::move(nfsListener_);
  zebAddr_.clear();
  nfsAddr_.clear();
  lock.unlock();
  if (process) process->Stop();
  if (zeb || nfs) closeOn(strand_, std::move(zeb), std::move(nfs));
  lock.lock();
}

void serviceProcess::stop() {
  std::unique_lock lock(mu_);
  if (stopped_) return;
  // Must be set before release() drops the lock; otherwise the loop could see a runner that isn't
  // stopped and bind again. A second stop() returns at once, without waiting for the first.
  stopped_ = true;
  release(lock);
  // Returns at once if nothing is being served. Otherwise the loop needs an I/O thread to clear
  // serving_, so calling this on the runner's strand would just use up stopWait. After a timeout
  // the loop still owns the runner and ends on its own.
  if (!serveEnded_.wait_for(lock, env_.stopWait, [this] { return !serving_; })) {
    Log().Warning("service " + subdomain_ + " did not stop in time");
  }
}

}  // namespace service
