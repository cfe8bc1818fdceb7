#include "process/process.h"

#include <sys/stat.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include <cerrno>
#include <utility>

#include "core/blocking.h"
#include "core/file_util.h"
#include "core/log.h"
#include "core/task.h"
#include "fennox_utils/os.h"
#include "fs/root.h"
#include "fennox_utils/rand.h"
#include "filemanager/handler.h"
#include "filemanager/http_peer_auth.h"
#include "filemanager/users.h"
#include "proxy/dial.h"

namespace process {
namespace {

using core::Log;

constexpr char kRecycleTrashBin[] = ".RecycleTrashBin";
constexpr std::size_t kCredentialLength = 32;
constexpr std::size_t kAdminPasswordLength = 20;

// Both servers: no size limit on request bodies, bodies streamed to handlers, every connection
// error logged. A request head must arrive within the server's head deadline and each read of a
// body within a minute of the previous one, so that a stalled client never holds a connection.
http_server::ServerOptions serverOptions(const ProcessSettings& settings) {
  http_server::ServerOptions options;
  options.connectionExecutor = settings.connectionExecutor;
  options.bodyReadTimeout = std::chrono::minutes(1);
  options.connectionError = [](const std::string& remoteAddr, const core::Error& error) {
    Log().Error("http connection error", {{"remote", remoteAddr}, {"error", error}});
  };
  return options;
}

// Stops the tunnel client first (no new streams), then the main server and the peer WebDAV one.
asio::awaitable<void> shutdownServers(std::shared_ptr<proxy::Client> client,
                                      std::shared_ptr<http_server::Server> server,
                                      std::shared_ptr<http_server::Server> p2pServer) {
  if (client) co_await client->Stop();
  if (server) co_await server->Shutdown();
  if (p2pServer) co_await p2pServer->Shutdown();
}

// "host:port" to dial a listener bound to `endpoint` from this machine: its own address, or
// loopback for one bound to every interface.
std::string localDialAddr(const asio::ip::tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  if (address.is_unspecified()) {
    address = address.is_v4() ? asio::ip::address(asio::ip::address_v4::loopback())
                              : asio::ip::address(asio::ip::address_v6::loopback());
  }
  std::string host = address.to_string();
  if (address.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(endpoint.port());
}

// Joins a tunnel stream to the local server at addr until either side ends. The local connection
// runs on `executor` (none: the stream's): reading the server's answer and encrypting it for the
// tunnel are then the work of two threads, which hand over whole chunks of the copy.
asio::awaitable<void> joinLocal(core::ConnPtr stream, std::string addr, asio::any_io_executor executor) {
  const proxy::TlsContextPtr plain;  // referenced by the dial until it completes
  auto local = co_await proxy::dialTCP(addr, proxy::ioTimeout, plain, std::move(executor));
  if (!local) {
    Log().Error("dial local connection " + addr + " error", {{"error", local.error()}});
    co_return;
  }
  (*local)->SetReadDeadline(std::nullopt);
  (*local)->SetWriteDeadline(std::nullopt);
  co_await proxy::Join(*stream, **local);
  (*local)->Close();
}

// Serves a tunnel stream as one connection of `server`.
asio::awaitable<void> serveStream(std::shared_ptr<http_server::Server> server, core::ConnPtr stream) {
  if (auto served = co_await server->ServeConn(std::move(stream)); !served) {
    Log().Error("serve connection error", {{"error", served.error()}});
  }
}

// The peer WebDAV endpoint's access hook: the peer credentials, or share credentials of the path
// or a folder above it (Basic credentials, else the query arguments "username" and "password"),
// read from the product settings of the database open at dbPath.
bool onAccessFile(const DbPool& pool, const std::string& dbPath, const http_server::Request& req,
                std::string_view user, std::string_view password, std::string_view path) {
  auto db = pool.Get(dbPath);
  if (!db) {
    Log().Debug("dbPool load p.dbPath=" + dbPath + " faild");
    return false;
  }
  auto fennox = db->storage->Fennox->Current();
  if (!fennox) {
    Log().Error("storage get fennox setting error", {{"error", fennox.error()}});
    return false;
  }
  std::string u = user.empty() ? req.Query("username") : std::string(user);
  std::string p = password.empty() ? req.Query("password") : std::string(password);
  return filemanager::peerAllowed(**fennox, path, u, p, std::chrono::system_clock::now());
}

// A stream from a direct session, presented to the file server as coming from the peer: its
// address is tagged so that admission never takes it for a local client, even when the peer
// dialled over loopback, and only the credentialed endpoints serve it.
class DirectPeerConn final : public core::Conn {
 public:
  explicit DirectPeerConn(core::ConnPtr inner) : inner_(std::move(inner)), remote_("peer/" + inner_->RemoteAddr()) {}

  asio::any_io_executor get_executor() override { return inner_->get_executor(); }
  void AsyncReadSome(asio::mutable_buffer buffer, core::IoHandler handler) override {
    inner_->AsyncReadSome(buffer, std::move(handler));
  }
  void AsyncWriteSome(asio::const_buffer buffer, core::IoHandler handler) override {
    inner_->AsyncWriteSome(buffer, std::move(handler));
  }
  void AsyncWriteSomeGathered(const core::ConstBuffers& buffers, core::IoHandler handler) override {
    inner_->AsyncWriteSomeGathered(buffers, std::move(handler));
  }
  void Close() override { inner_->Close(); }
  void SetReadDeadline(core::Deadline deadline) override { inner_->SetReadDeadline(deadline); }
  void SetWriteDeadline(core::Deadline deadline) override { inner_->SetWriteDeadline(deadline); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return remote_; }

 private:
  core::ConnPtr inner_;
  std::string remote_;
};

// A data stream of the tunnel: "p2p" to the peer WebDAV server, "nfs" to the NFS listener,
// anything else to the file server. Relay streams are joined to the local listeners as local
// clients; streams of a direct session are served by the file server itself as the peer's, and
// never reach NFS, which has no credentials of its own. Returns when the connection is over.
asio::awaitable<void> onStartProxy(std::string zebAddr, std::string nfsAddr,
                                   std::shared_ptr<http_server::Server> server,
                                   std::shared_ptr<http_server::Server> p2pServer,
                                   asio::any_io_executor localExecutor, core::ConnPtr stream,
                                   proxy::StartProxy msg, proxy::StreamOrigin origin) {
  if (msg.TargetAddr == "p2p") {
    if (p2pServer) {
      auto served = serveStream(std::move(p2pServer), std::move(stream));
      co_await std::move(served);
    }
    co_return;
  }
  if (origin.direct) {
    if (msg.TargetAddr == "nfs") {
      Log().Warning("nfs refused on a direct session", {{"remote", origin.remoteAddr}});
    } else if (server) {
      co_await serveStream(std::move(server), std::make_unique<DirectPeerConn>(std::move(stream)));
    }
    co_return;
  }
  co_await joinLocal(std::move(stream), msg.TargetAddr == "nfs" ? nfsAddr : zebAddr,
                     std::move(localExecutor));
}

}  // namespace

void DbPool::Put(const std::string& path, std::shared_ptr<OpenDb> db) {
  std::lock_guard lock(mu_);
  // An entry already under this path is replaced; its database stays open while someone still
  // holds a share of it.
  dbs_[path] = std::move(db);
}

std::shared_ptr<OpenDb> DbPool::Get(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = dbs_.find(path);
  return it == dbs_.end() ? nullptr : it->second;
}

void DbPool::Remove(const std::string& path) {
  std::lock_guard lock(mu_);
  dbs_.erase(path);
}

std::string adminPasswordFile(const std::string& dbPath) {
  // "/data/sub.db" gives "/data/sub.admin-password"; a path without the suffix keeps its whole
  // name in front.
  std::string base = dbPath.ends_with(".db") ? dbPath.substr(0, dbPath.size() - 3) : dbPath;
  return base + ".admin-password";
}

std::string_view folderIcon(std::int64_t serviceTypeId) {
  switch (serviceTypeId) {
    case 7:
      return "Folder.icns";
    case 10:
      return "Mirror.icns";
    default:
      return "";
  }
}

core::Result<bool> dbExist(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return st.st_size != 0;
  // Only a missing file counts as a new database. Any other failure is returned, so that a
  // database that cannot be examined is not taken for an empty one and given first-run defaults.
  if (errno != ENOENT) return std::unexpected(core::Error::FromErrno(errno, "stat " + path));
  // "/a/b.db" gives "/a". Both "b.db" and "/b.db" give an empty parent, for which there is no
  // folder to create.
  std::string parent = path.substr(0, path.rfind('/') == std::string::npos ? 0 : path.rfind('/'));
  if (parent.empty()) return false;
  if (::stat(parent.c_str(), &st) == 0) return false;
  if (errno != ENOENT) return std::unexpected(core::Error::FromErrno(errno, "stat " + parent));
  if (auto made = core::MkdirAll(parent, 0700); !made) return std::unexpected(made.error());
  return false;
}

Process::Process(const ProcessArgs& args, std::shared_ptr<DbPool> dbPool, ProcessSettings settings)
    : args_(args), dbPool_(std::move(dbPool)), settings_(std::move(settings)) {}

Process::~Process() = default;

std::unique_ptr<Process> Process::Create(const ProcessArgs& args, std::shared_ptr<DbPool> dbPool,
                                         ProcessSettings settings) {
  return std::unique_ptr<Process>(new Process(args, std::move(dbPool), std::move(settings)));
}

// Takes the configured password first, then the one kept in the file, and generates one last. If
// the database is deleted but the file stays, the next first run therefore gives the administrator
// the same password.
core::Result<std::string> Process::initialAdminPassword() {
  if (!settings_.adminPassword.empty()) return settings_.adminPassword;
  std::string file = adminPasswordFile(args_.dbPath);
  // A file that cannot be read or holds only white space falls through to a newly generated
  // password.
  if (auto kept = core::ReadFile(file); kept && !core::TrimSpace(*kept).empty()) {
    return core::TrimSpace(*kept);
  }
  auto generated = fennox_utils::GenRandUserPass(kAdminPasswordLength);
  if (!generated) return std::unexpected(generated.error());
  // The password is on disk before the caller hashes it, so an account is not created with a
  // generated password that nobody can look up.
  if (auto written = core::WriteFileAtomic(file, generated->password + "\n", 0600); !written) {
    return std::unexpected(written.error());
  }
  // WriteFileAtomic's mode is subject to the file-creation mask; the file holds a secret.
  ::chmod(file.c_str(), 0600);
  Log().Info("generated the administrator password of the file service, kept in " + file);
  return generated->password;
}

// Called only for a database that dbExist reported as absent. The settings are saved first, and
// the administrator then copies his values from the same defaults.
core::Result<void> Process::quickSetup(filemanager::Storage& storage) {
  auto key = filemanager::GenerateKey();
  if (!key) return std::unexpected(key.error());
  filemanager::Settings settings;
  settings.Key = std::move(*key);
  settings.CreateUserDir = false;
  settings.Defaults.Scope = ".";
  settings.Defaults.Locale = "zh-cn";
  settings.Defaults.Perm = {.Admin = false, .Execute = true, .Create = true, .Rename = true,
                            .Modify = true, .Delete = true, .Share = true, .Download = true};
  if (auto saved = storage.Settings->Save(settings); !saved) return saved;

  auto password = initialAdminPassword();
  if (!password) return std::unexpected(password.error());
  auto hash = filemanager::HashPwd(*password);
  if (!hash) return std::unexpected(hash.error());
  filemanager::User admin;
  admin.Username = "admin";
  admin.Password = std::move(*hash);
  admin.LockPassword = false;
  admin.Scope = settings.Defaults.Scope;
  admin.Locale = settings.Defaults.Locale;
  admin.ViewMode = settings.Defaults.ViewMode;
  admin.Sorting = settings.Defaults.Sorting;
  admin.Perm = settings.Defaults.Perm;
  admin.Commands = settings.Defaults.Commands;
  // Set after the copy because the defaults withhold this permission; setting it in the defaults
  // would pass it on to users created from them.
  admin.Perm.Admin = true;
  return storage.Users->Save(admin);
}

std::shared_ptr<proxy::Client> Process::startClient(const asio::any_io_executor& executor,
                                                    const std::string& zebAddr,
                                                    const std::string& nfsAddr) {
  auto tunnelOff = [this](const std::string& why) -> std::shared_ptr<proxy::Client> {
    if (!tunnelOffLogged_) Log().Info("tunnel off: " + why);
    tunnelOffLogged_ = true;
    return nullptr;
  };
  if (settings_.serverAddrs.empty()) return tunnelOff("no relay configured (ServerAddrs)");
  const auto& tls = settings_.p2pTls;
  if (tls.RootCaPem.empty() || tls.ProxyClientCertPem.empty() || tls.ProxyClientKeyPem.empty()) {
    return tunnelOff("peer-to-peer certificates not configured (p2pCa, p2pCert, p2pKey)");
  }
  const std::string subdomain = args_.service->Load()->Subdomain;
  proxy::Client::Callbacks callbacks;
  callbacks.onAuthErr = [executor, callback = args_.callback](const core::Error&) {
    if (callback != nullptr) {
      core::Spawn(executor, "reload after refused login",
                  [](filemanager::Callback* cb) -> asio::awaitable<void> {
                    auto reloaded = co_await core::RunBlocking([cb] { return cb->ReloadServices(false); });
                    if (!reloaded) {
                      Log().Error("reload services error", {{"error", reloaded.error()}});
                    } else {
                      Log().Info("services reloaded after a refused tunnel login");
                    }
                  }(callback));
    }
    return false;
  };
  std::weak_ptr<http_server::Server> main = server_;
  std::weak_ptr<http_server::Server> p2p = p2pWebdavServer_;
  // A relay stream's local connection runs on the connection pool, off the session's thread.
  callbacks.onStartProxy = [zebAddr, nfsAddr, main, p2p, pool = settings_.connectionExecutor](
                               core::ConnPtr stream, proxy::StartProxy msg, proxy::StreamOrigin origin) {
    return onStartProxy(zebAddr, nfsAddr, main.lock(), p2p.lock(), pool ? pool() : asio::any_io_executor(),
                        std::move(stream), std::move(msg), std::move(origin));
  };
  callbacks.onReqPush = [](const proxy::ReqPush& push) {
    Log().Debug("payload={" + push.TargetControlId + " " + push.Payload + "}");
  };
  callbacks.onConnStateChanged = [](proxy::ConnState state) {
    Log().Debug("state=" + std::to_string(static_cast<int>(state)));
  };
  proxy::ClientOptions options;
  options.connectionExecutor = settings_.tunnelExecutor;
  auto client = std::make_shared<proxy::Client>(executor, subdomain, tls, std::move(callbacks), std::move(options));
  if (auto started = client->Start(args_.machineCode, ":0", settings_.serverAddrs); !started) {
    return tunnelOff("the tunnel client does not start: " + started.error().text());
  }
  return client;
}

core::Result<void> Process::setUp(const asio::any_io_executor& executor, const std::string& zebAddr,
                                  const std::string& nfsAddr) {
  auto exists = dbExist(args_.dbPath);
  if (!exists) {
    Log().Error("check database exist error", {{"error", exists.error()}});
    return std::unexpected(exists.error());
  }
  auto db = std::make_shared<OpenDb>();
  auto opened = filemanager::OpenDatabase(args_.dbPath);
  if (!opened) {
    Log().Error("open object store error", {{"error", opened.error()}});
    return std::unexpected(opened.error());
  }
  db->db = std::move(*opened);
  auto storage = filemanager::NewStorage(*db->db);
  if (!storage) {
    Log().Error("new storage error", {{"error", storage.error()}});
    return std::unexpected(storage.error());
  }
  db->storage = std::move(*storage);
  dbPool_->Put(args_.dbPath, db);
  // From here on a failure takes the entry out again (and the database closes with `db`).
  auto fail = [this](const char* msg, const core::Error& err) -> core::Result<void> {
    Log().Error(msg, {{"error", err}});
    dbPool_->Remove(args_.dbPath);
    return std::unexpected(err);
  };

  if (!*exists) {
    if (auto setup = quickSetup(*db->storage); !setup) return fail("quick setup error", setup.error());
  }
  auto fennox = db->storage->Fennox->Get();
  if (!fennox) return fail("set p2p username password error", fennox.error());
  if (fennox->P2pWebdavUsername.empty() || fennox->P2pWebdavPassword.empty()) {
    auto pair = fennox_utils::GenRandUserPass(kCredentialLength);
    if (!pair) return fail("set p2p username password error", pair.error());
    if (auto set = db->storage->Fennox->SetP2pUserPass(pair->user, pair->password); !set) {
      return fail("set p2p username password error", set.error());
    }
  }

  const std::string subdomain = args_.service->Load()->Subdomain;
  std::shared_ptr<webdav::LockSystem> lockSystem = webdav::NewMemLS();
  auto p2pHandler = std::make_shared<webdav::Handler>();
  p2pHandler->Prefix = "/p2p/" + subdomain + "/";
  p2pHandler->FileSystem =
      std::make_shared<webdav::Dir>(args_.folder, kRecycleTrashBin, filemanager::skipPatterns());
  p2pHandler->LockSystem = lockSystem;
  p2pHandler->AppendOnIfMatch = true;  // resumable uploads of the offering's own apps
  p2pHandler->OnAccessFile = [pool = dbPool_, dbPath = args_.dbPath](
                                 const http_server::Request& req, std::string_view,
                                 std::string_view user, std::string_view password,
                                 std::string_view path) {
    return onAccessFile(*pool, dbPath, req, user, password, path);
  };
  auto p2pServer = std::make_shared<http_server::Server>(
      [p2pHandler](http_server::Request& req, http_server::Response& res) {
        return p2pHandler->Handle(req, res);
      },
      serverOptions(settings_));

  filemanager::NewHandlerArgs handlerArgs;
  handlerArgs.p2pWebdavRouteRegexp = "^/p2p/" + subdomain + "(/.*)?$";
  handlerArgs.p2pWebdavHandler = p2pHandler;
  handlerArgs.service = args_.service;
  handlerArgs.callback = args_.callback;
  handlerArgs.platform = args_.platform;
  handlerArgs.store = db->storage.get();
  handlerArgs.installDir = args_.installDir;
  handlerArgs.machineCode = args_.machineCode;
  handlerArgs.servePath = args_.folder;
  handlerArgs.lockSystem = lockSystem;
  handlerArgs.recycleBin = kRecycleTrashBin;
  handlerArgs.serviceDomain = settings_.serviceDomain;
  handlerArgs.requireLogin = settings_.requireLogin;
  auto server = std::make_shared<http_server::Server>(filemanager::NewHandler(std::move(handlerArgs)),
                                                      serverOptions(settings_));

  db_ = std::move(db);
  p2pWebdavHandler_ = std::move(p2pHandler);
  server_ = std::move(server);
  p2pWebdavServer_ = std::move(p2pServer);
  executor_ = executor;
  client_ = startClient(executor, zebAddr, nfsAddr);
  return {};
}

asio::awaitable<core::Result<void>> Process::Run(Listener& zebListener, Listener& nfsListener) {
  auto executor = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  const std::string zebAddr = localDialAddr(zebListener.local_endpoint(ec));
  const std::string nfsAddr = localDialAddr(nfsListener.local_endpoint(ec));
  std::shared_ptr<http_server::Server> server, p2pServer;
  std::shared_ptr<proxy::Client> client;
  auto setUpDone = co_await core::RunBlocking([&]() -> core::Result<bool> {
    std::lock_guard lock(mu_);
    if (stopped_) return false;
    if (server_) return std::unexpected(core::ErrExist);
    if (auto done = setUp(executor, zebAddr, nfsAddr); !done) return std::unexpected(done.error());
    server = server_;
    client = client_;
    p2pServer = p2pWebdavServer_;
    return true;
  });
  if (!setUpDone) co_return std::unexpected(setUpDone.error());
  if (!*setUpDone) co_return core::Result<void>{};

  const auto service = args_.service->Load();
  if (auto icon = folderIcon(service->ServiceTypeId); !icon.empty()) {
    std::string iconFile = core::JoinPath(args_.installDir, icon);
    core::Spawn(executor, "folder icon", [](std::string folder, std::string file) -> asio::awaitable<void> {
      co_await core::RunBlocking([&] { fennox_utils::SetFolderIcon(folder, file); });
    }(args_.folder, std::move(iconFile)));
  }

  // Temporaries of uploads that a crash or a kill cut short, where the file system has no
  // unnamed files: only those older than this start, so an upload begun since is left alone.
  core::Spawn(executor, "leftover temporaries",
              [](std::string folder, std::chrono::system_clock::time_point before,
                 std::shared_ptr<std::atomic<bool>> stop) -> asio::awaitable<void> {
                co_await core::RunBlocking([&] {
                  auto root = fs::Root::Open(folder);
                  if (!root) return;
                  std::size_t removed = fs::RemoveTemporaries(*root, before, stop.get());
                  if (removed > 0) {
                    Log().Info("removed leftover temporaries",
                               {{"count", static_cast<std::uint64_t>(removed)}, {"path", folder}});
                  }
                });
              }(args_.folder, std::chrono::system_clock::now(), walkStop_));

  co_await server->Serve(zebListener);
  co_await shutdownServers(std::move(client), std::move(server), std::move(p2pServer));
  co_await core::RunBlocking([this] { cleanUp(); });
  co_return core::Result<void>{};
}

void Process::cleanUp() {
  std::lock_guard lock(mu_);
  client_.reset();
  server_.reset();
  p2pWebdavServer_.reset();
  p2pWebdavHandler_.reset();
  dbPool_->Remove(args_.dbPath);
  db_.reset();
}

void Process::Stop() {
  std::lock_guard lock(mu_);
  walkStop_->store(true);
  if (stopped_) return;
  stopped_ = true;
  if (!executor_ || (!client_ && !server_ && !p2pWebdavServer_)) return;
  core::Spawn(*executor_, "file server shutdown", shutdownServers(client_, server_, p2pWebdavServer_));
}

ProcessFactory NewProcessFactory(ProcessSettings settings) {
  // One pool is made per factory and captured by the lambda, so that the processes it creates find
  // each other's databases. The settings are copied for each process, since the factory can be
  // called repeatedly.
  auto pool = std::make_shared<DbPool>();
  return [pool, settings = std::move(settings)](const ProcessArgs& args) {
    return std::unique_ptr<FileProcess>(Process::Create(args, pool, settings));
  };
}

}  // namespace process
