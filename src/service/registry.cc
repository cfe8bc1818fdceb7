#include "service/registry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/object.hpp>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "core/file_util.h"
#include "core/log.h"
#include "core/task.h"
#include "fennox_utils/os.h"
#include "service/service_db.h"

namespace service {
namespace {

using core::Log;
namespace json = boost::json;

void logCreateBucketError(const char* bucket, const core::Error& err) {
  Log().Error(std::string("create bucket ") + bucket + " if not exsit error", {{"error", err}});
}

// Makes a service's default folder when it does not exist: mode 0755, and, under a root daemon,
// owned by the data folder's owner and group (the user who chose that folder), so that it is
// neither root's alone nor open to every local user.
core::Result<void> makeDefaultFolder(const std::string& folder, const std::string& dataDir) {
  if (core::Exists(folder)) return {};
  if (auto made = core::MkdirAll(folder, 0755); !made) return made;
  struct stat st;
  if (::geteuid() != 0 || ::stat(dataDir.c_str(), &st) != 0 || st.st_uid == 0) return {};
  if (::chown(folder.c_str(), st.st_uid, st.st_gid) != 0) {
    return std::unexpected(core::Error::FromErrno(errno, "chown " + folder));
  }
  return {};
}

}  // namespace

Registry::Registry(RegistryEnv env) : env_(std::move(env)) {
  env_.runner.callback = &callback_;
  env_.runner.platform = env_.platform;
}

Registry::~Registry() { StopAll(); }

// The copied shared_ptrs keep a runner alive for the caller even if a reload erases it meanwhile,
// and let the caller block on it without holding mapMu_.
std::map<std::string, std::shared_ptr<serviceProcess>> Registry::snapshot() {
  std::lock_guard lock(mapMu_);
  return services_;
}

std::string Registry::defaultFolder(const std::string& subdomain) const {
  return core::JoinPath(env_.dataDir, subdomain + "." + env_.serviceDomain);
}

// Lookup and first store share one write transaction. An empty stored value counts as none.
core::Result<std::string> Registry::decideServePath(const std::string& subdomain) {
  std::string folder;
  auto decided = env_.runner.db->Update([&](core::WriteTx& tx) -> core::Result<void> {
    auto bucket = tx.CreateBucketIfNotExists(BucketServePaths);
    if (!bucket) {
      logCreateBucketError(BucketServePaths, bucket.error());
      return std::unexpected(bucket.error());
    }
    if (auto stored = bucket->Get(subdomain); stored && !stored->empty()) {
      folder = std::string(*stored);
      return {};
    }
    folder = defaultFolder(subdomain);
    // A failed write is only logged: the service still gets its folder, and the same default is
    // derived next time from dataDir and serviceDomain.
    if (auto put = bucket->Put(subdomain, folder); !put) {
      Log().Warning("update database error", {{"error", put.error()}});
    }
    return {};
  });
  if (!decided) return std::unexpected(decided.error());
  return folder;
}

void Registry::startRunner(const fennox_utils::Service& s, std::string basePath,
                           std::string servePath) {
  auto runner =
      std::make_shared<serviceProcess>(env_.runner, s, std::move(basePath), std::move(servePath));
  {
    // The runner enters the map before its coroutine is spawned, so a listing or a stop can find
    // it from its first step on.
    std::lock_guard lock(mapMu_);
    services_[s.Subdomain] = runner;
  }
  core::Spawn(runner->strand(), "service " + s.Subdomain, runner->run());
}

core::Result<void> Registry::reloadServices(bool reset) {
  // Held across the platform request and the stopping of runners, so two reloads can't both start
  // a runner for one subdomain. The mutex is not recursive: restartSync must not call
  // reloadServices on the same thread.
  std::lock_guard reload(reloadMutex_);
  auto list = env_.platform->PostResourceServices(env_.machineCode, fennox_utils::GOOS(),
                                                  env_.syncDeviceId(), env_.hostname);
  if (!list) {
    Log().Error("get resource services error", {{"error", list.error()}});
    return std::unexpected(list.error());
  }
  // Subdomains name folders, databases and host names: anything but a DNS label is refused.
  std::erase_if(*list, [](const fennox_utils::Service& s) {
    if (fennox_utils::IsDnsLabel(s.Subdomain)) return false;
    Log().Warning("skip service with invalid subdomain",
                  {{"id", s.Id}, {"subdomain", s.Subdomain}});
    return true;
  });

  // Folder by service id, filled from existing runners without a base path here and from new
  // top-level services in startEntries; child services look up their parent in it.
  std::map<std::int64_t, std::string> basePaths;
  for (auto& [subdomain, runner] : snapshot()) {
    if (runner->getBasePath().empty()) basePaths[runner->record()->Load()->Id] = runner->folder();
    auto entry = std::find_if(list->begin(), list->end(), [&](const fennox_utils::Service& s) {
      return s.Subdomain == subdomain;
    });
    if (entry != list->end()) {
      runner->record()->Store(*entry);
      // What is left in the list after this loop is new. If a subdomain was listed twice, the
      // second entry stays and is caught by the check in startEntries.
      list->erase(entry);
      continue;
    }
    // May block until the runner's serving has ended, so it comes before mapMu_ is taken.
    runner->stop();
    std::lock_guard lock(mapMu_);
    // StopAll may have emptied the map during the wait, so the entry is looked up again and erased
    // only if it is still this runner.
    if (auto it = services_.find(subdomain); it != services_.end() && it->second == runner) {
      services_.erase(it);
    }
  }

  // Run twice so that a parent's folder is known before its children need it, whatever the list's
  // order. With kid (id 3, parent 1) listed before parent (id 1), the first pass sets basePaths[1]
  // and the second finds it. A child without a match gets an empty base path and uses its own
  // serve path.
  auto startEntries = [&](bool children) -> core::Result<void> {
    for (const fennox_utils::Service& s : *list) {
      if ((s.ParentId != 0) != children) continue;
      if (snapshot().contains(s.Subdomain)) {
        Log().Warning("skip service listed twice", {{"subdomain", s.Subdomain}});
        continue;
      }
      auto servePath = decideServePath(s.Subdomain);
      if (!servePath) {
        Log().Error("get serve path from database error", {{"error", servePath.error()}});
        // Runners started earlier in this pass stay in the map, and the sync engine is not
        // restarted by this reload.
        return std::unexpected(servePath.error());
      }
      std::string basePath;
      if (children) {
        if (auto parent = basePaths.find(s.ParentId); parent != basePaths.end()) {
          basePath = parent->second;
        }
      } else {
        // Must precede the startRunner call below, which moves the path away.
        basePaths[s.Id] = *servePath;
      }
      startRunner(s, std::move(basePath), std::move(*servePath));
    }
    return {};
  };
  if (auto started = startEntries(false); !started) return started;
  if (auto started = startEntries(true); !started) return started;
  return env_.restartSync(reset);
}

core::Result<void> Registry::startService(std::int64_t serviceId, const std::string& servePath,
                                          const std::string& cookieName,
                                          const std::string& cookieValue) {
  if (auto stored = startAndStoreFolder(serviceId, servePath, cookieName, cookieValue); !stored) {
    return stored;
  }
  return reloadServices(false);
}

// Held under reloadMutex: a reload that ran between the platform's start and the stored folder
// would find the service started without a folder, give it a runner on its default folder, and
// every later reload would keep that runner.
core::Result<void> Registry::startAndStoreFolder(std::int64_t serviceId, const std::string& servePath,
                                                 const std::string& cookieName,
                                                 const std::string& cookieValue) {
  std::lock_guard reload(reloadMutex_);
  auto s = env_.platform->StartService(env_.machineCode, serviceId, {cookieName, cookieValue});
  if (!s) {
    Log().Error("start service error", {{"error", s.error()}});
    return std::unexpected(s.error());
  }
  if (!fennox_utils::IsDnsLabel(s->Subdomain)) {
    core::Error err(core::ErrorKind::kInvalid, "invalid subdomain \"" + s->Subdomain + "\"");
    Log().Error("start service error", {{"error", err}});
    return std::unexpected(err);
  }
  std::string folder = servePath;
  if (folder.empty()) {
    folder = defaultFolder(s->Subdomain);
    if (auto made = makeDefaultFolder(folder, env_.dataDir); !made) {
      Log().Warning("runSyncthingProcess create sync folder error", {{"error", made.error()}});
    }
  }
  core::KvStore& db = *env_.runner.db;
  auto stored = db.Update([&](core::WriteTx& tx) -> core::Result<void> {
    auto bucket = tx.CreateBucketIfNotExists(BucketServePaths);
    if (!bucket) {
      logCreateBucketError(BucketServePaths, bucket.error());
      return std::unexpected(bucket.error());
    }
    return bucket->Put(s->Subdomain, folder);
  });
  if (!stored) {
    Log().Error("update database error", {{"error", stored.error()}});
    return stored;
  }
  (void)db.Update([&](core::WriteTx& tx) -> core::Result<void> {
    auto bucket = tx.CreateBucketIfNotExists(BucketLocalMount);
    if (!bucket) {
      logCreateBucketError(BucketLocalMount, bucket.error());
      return std::unexpected(bucket.error());
    }
    return bucket->Put(s->Subdomain, std::string_view("\x01", 1));
  });
  return {};
}

core::Result<void> Registry::stopService(const std::string& subdomain,
                                         const std::string& cookieName,
                                         const std::string& cookieValue) {
  auto services = snapshot();
  if (auto it = services.find(subdomain); it != services.end()) {
    // Done before the platform is asked, and so whatever its answer.
    env_.forgetFolder(it->second->folder());
    auto stopped = env_.platform->StopService(env_.machineCode, it->second->record()->Load()->Id,
                                              {cookieName, cookieValue});
    if (!stopped) Log().Error("stop service error", {{"error", stopped.error()}});
  }
  // The platform's list decides whether the runner ends: if the service is still listed, it goes
  // on running.
  return reloadServices(false);
}

bool Registry::getLocalMount(const serviceProcess& runner) {
  if (!runner.getBasePath().empty()) return false;
  bool mounted = false;
  (void)env_.runner.db->View([&](core::ReadTx& tx) -> core::Result<void> {
    auto bucket = tx.GetBucket(BucketLocalMount);
    if (!bucket) return {};
    auto value = bucket->Get(runner.subdomain());
    // With the bucket present, a missing or empty entry means mounted, as does a first byte of 1;
    // a first byte of 0 means not mounted. Without the bucket, or if the read fails, the answer
    // stays false.
    mounted = !value || value->empty() || (*value)[0] == 1;
    return {};
  });
  return mounted;
}

boost::json::array Registry::getServices() {
  struct Row {
    std::shared_ptr<const fennox_utils::Service> record;
    std::shared_ptr<serviceProcess> runner;
    const std::string* subdomain;
  };
  auto runners = snapshot();
  std::vector<Row> rows;
  for (auto& [subdomain, runner] : runners) rows.push_back({runner->record()->Load(), runner, &subdomain});
  // Newest first; equal ids in subdomain order, as the snapshot lists them.
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    return a.record->Id != b.record->Id ? a.record->Id > b.record->Id : *a.subdomain < *b.subdomain;
  });
  json::array out;
  out.reserve(rows.size());
  for (const Row& row : rows) {
    json::object& element = out.emplace_back(fennox_utils::ToJson(*row.record)).as_object();
    auto [zeb, nfs] = row.runner->getListenAddr();
    element["serve_path"] = row.runner->folder();
    element["base_path"] = row.runner->getBasePath();
    element["listen_address"] = zeb;
    element["zeb_listen_address"] = zeb;
    element["nfs_listen_address"] = nfs;
    element["recycle_trash_bin"] = true;
    element["local_mount"] = getLocalMount(*row.runner);
  }
  return out;
}

std::vector<sync_engine::SyncedService> Registry::syncedServices() {
  std::vector<sync_engine::SyncedService> out;
  for (auto& [subdomain, runner] : snapshot()) out.push_back({runner->record()->Load(), runner->folder()});
  return out;
}

void Registry::StopAll() {
  std::map<std::string, std::shared_ptr<serviceProcess>> services;
  {
    std::lock_guard lock(mapMu_);
    // Emptying the map first lets the runners be stopped without mapMu_, so listings aren't held
    // up. The stops run one after another, so their waits add up.
    services.swap(services_);
  }
  for (auto& [subdomain, runner] : services) runner->stop();
}

}  // namespace service
