// The service database: "service.db" in the database directory, the daemon's own small persistent
// state (the computer's identifiers, the default data directory, and per service its folder,
// listener address and local-mount mark). Texts are stored as their bytes; nothing is ever deleted.
//
//   conf/machine_id         machine code, a UUID text; written by set-up on first install only
//   conf/data_dir           default parent of service folders; written by every set-up run
//   conf/p2p_peer_id        peer-to-peer id, a UUID text; written by the daemon when absent
//   serve_paths/<subdomain> the service's folder
//   listen_addr/<subdomain> host:port of the service's file-server listener
//   local_mount/<subdomain> the single byte 1
//
// The store locks its file while open; a set-up run waits for a running daemon to release it, up
// to kServiceDbLockTimeout.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/error.h"
#include "core/kv_store.h"

namespace service {

inline constexpr const char* BucketConf = "conf";
inline constexpr const char* BucketServePaths = "serve_paths";
inline constexpr const char* BucketListenAddr = "listen_addr";
inline constexpr const char* BucketLocalMount = "local_mount";

inline constexpr const char* kServiceDbName = "service.db";
inline constexpr const char* kConfMachineId = "machine_id";
inline constexpr const char* kConfDataDir = "data_dir";
inline constexpr const char* kConfP2pPeerId = "p2p_peer_id";

// How long opening the database waits for another holder of the file.
inline constexpr std::chrono::seconds kServiceDbLockTimeout{60};

// Set-up mode: creates the database in dbDir when absent and seeds it. On first install (no file
// yet) a new machine code is stored; the data directory is stored on every run, also when empty.
// Fatal (exit 1) when the file cannot be queried or the store cannot be opened. A failing write
// transaction is logged; the store is closed before returning.
void writeConf(const std::string& dbDir, const std::string& dataDir);

// Daemon mode: opens the existing database in dbDir. Fatal (exit 1) when the file is missing or
// cannot be opened. Never returns null.
std::unique_ptr<core::KvStore> openServiceDb(const std::string& dbDir);

// The stored data directory, created (with parents, mode 0777; failures ignored) before it is
// returned. core::ErrNotExist when none or an empty one is stored.
core::Result<std::string> getDataDir(core::KvStore& db);

// The machine code: the stored machine_id, else the operating system's machine identifier, which
// is not stored. Fatal "get machine code error" when neither exists.
std::string getMachineCode(core::KvStore& db);

// Settles the peer-to-peer id: a stored non-empty id wins; otherwise a new random UUID is stored
// (failures to store are logged and the new id is used anyway). Returns the id in force; the only
// error is a failing random source.
core::Result<std::string> p2pPeerId(core::KvStore& db);

}  // namespace service
