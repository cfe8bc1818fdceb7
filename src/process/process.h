// Process: one resource service's file service. Run opens the service's own database (first-run
// defaults, the administrator, generated peer WebDAV credentials), builds the request handler
// with its two WebDAV endpoints ("/sync/" for the user, "/p2p/<subdomain>/" for peers), starts
// the service's tunnel client (relay logins; relay streams reach the file server, the peer
// WebDAV endpoint or the NFS export; streams of direct sessions with other clients reach the
// file server as the peer's, and the peer WebDAV endpoint) and serves HTTP on the file-server
// listener until Stop.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/kv_store.h"
#include "fennox_utils/certkey.h"
#include "filemanager/storage.h"
#include "http_server/server.h"
#include "process/file_process.h"
#include "proxy/client.h"
#include "webdav/handler.h"

namespace process {

// An open file-service database and its stores, shared by whoever reads it while it is open.
struct OpenDb {
  std::unique_ptr<core::KvStore> db;
  std::unique_ptr<filemanager::Storage> storage;  // over db
};

// The daemon's map from a database path to the open database of the file service using it
// (`dbPool`). An entry exists while that service's Run is active. Thread-safe.
class DbPool {
 public:
  void Put(const std::string& path, std::shared_ptr<OpenDb> db);
  std::shared_ptr<OpenDb> Get(const std::string& path) const;
  void Remove(const std::string& path);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<OpenDb>> dbs_;
};

// Deployment values every file service uses.
struct ProcessSettings {
  // The first administrator's password. Empty: a password is generated at the first run and
  // kept (mode 0600) in adminPasswordFile(dbPath), never logged.
  std::string adminPassword;
  // Host names under this domain are the service's own (the Host/Origin check).
  std::string serviceDomain = "tarnwell.local";
  // The API wants a login with a user's password and its session token.
  bool requireLogin = false;
  // The relays the tunnel client logs in to (host:port each) and the peer-to-peer TLS material
  // it presents. Without a relay or without the material the tunnel stays off.
  std::vector<std::string> serverAddrs{};
  fennox_utils::TlsConfig p2pTls{};
  // The executor each connection of the file server runs on (the daemon's connection pool);
  // unset: the listener's.
  std::function<asio::any_io_executor()> connectionExecutor{};
  // The executor each session of the tunnel client runs on (the daemon's tunnel pool, apart from
  // the connection pool so that a busy file connection never shares a thread with the session
  // that encrypts its bytes); unset: the service's.
  std::function<asio::any_io_executor()> tunnelExecutor{};
};

// The file next to a service database that holds a generated administrator password.
std::string adminPasswordFile(const std::string& dbPath);

// The icon a folder of the given service type gets ("Folder.icns" for 7, "Mirror.icns" for 10),
// or "" for none.
std::string_view folderIcon(std::int64_t serviceTypeId);

// Whether the database at path holds data: (exists, error). A missing or empty file counts as
// absent; a missing parent folder is created (mode 0700, with its missing ancestors).
core::Result<bool> dbExist(const std::string& path);

class Process : public FileProcess {
 public:
  static std::unique_ptr<Process> Create(const ProcessArgs& args, std::shared_ptr<DbPool> dbPool,
                                         ProcessSettings settings);
  ~Process() override;

  // Sets up (under the lock) and serves until Stop; a second Run while running fails with
  // "file already exists". Leaving Run removes the pool entry and closes the database.
  asio::awaitable<core::Result<void>> Run(Listener& zebListener, Listener& nfsListener) override;
  // Stops the servers gracefully; Run then returns. Stop before Run makes Run return at once.
  void Stop() override;

 private:
  Process(const ProcessArgs& args, std::shared_ptr<DbPool> dbPool, ProcessSettings settings);
  // Steps 3 to 12 of Run, under the lock; the database is registered in the pool on success.
  core::Result<void> setUp(const asio::any_io_executor& executor, const std::string& zebAddr,
                           const std::string& nfsAddr);
  // The tunnel client of this service, started; none (logged once) when the tunnel is off.
  std::shared_ptr<proxy::Client> startClient(const asio::any_io_executor& executor,
                                             const std::string& zebAddr, const std::string& nfsAddr);
  core::Result<void> quickSetup(filemanager::Storage& storage);
  core::Result<std::string> initialAdminPassword();
  void cleanUp();

  std::mutex mu_;
  const ProcessArgs args_;
  const std::shared_ptr<DbPool> dbPool_;
  const ProcessSettings settings_;
  bool stopped_ = false;
  bool tunnelOffLogged_ = false;
  std::optional<asio::any_io_executor> executor_;
  std::shared_ptr<OpenDb> db_;
  std::shared_ptr<webdav::Handler> p2pWebdavHandler_;
  std::shared_ptr<http_server::Server> server_;
  std::shared_ptr<http_server::Server> p2pWebdavServer_;
  // Ends the start-up walk that removes leftover temporaries.
  const std::shared_ptr<std::atomic<bool>> walkStop_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<proxy::Client> client_;
};

// Makes a Process for each ProcessArgs, all sharing one database pool.
ProcessFactory NewProcessFactory(ProcessSettings settings);

}  // namespace process
