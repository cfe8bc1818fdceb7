// What an export offers the NFS server: the mount decision, file handles, attribute changes and
// file-system statistics. NullAuthHandler exports one file system to everyone; CachingHandler
// wraps a handler with random file handles and remembered directory listings.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "nfs/file_system.h"
#include "nfs/listing_cache.h"

namespace nfs {

using FileSystemPtr = std::shared_ptr<FileSystem>;

struct MountRequest {
  std::string remoteAddr;  // the client's address ("127.0.0.1:812")
  std::string dirPath;     // the directory the client asked for
};

struct MountResult {
  std::uint32_t status = 0;  // MNT3_OK = 0
  FileSystemPtr fs;
  std::vector<std::uint32_t> flavors;
};

// File-system statistics (FSSTAT); the handler may lower the defaults it is given.
struct FSStat {
  std::uint64_t totalSize = 0, freeSize = 0, availableSize = 0;
  std::uint64_t totalFiles = 0, freeFiles = 0, availableFiles = 0;
  std::chrono::seconds cacheHint{0};
};

struct Resolved {
  FileSystemPtr fs;
  Path path;
};

// Safe for concurrent use: every connection of the server shares one handler.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual MountResult Mount(const MountRequest& request) = 0;
  virtual Change* ChangeOf(FileSystem& fs) = 0;
  virtual core::Result<void> Stat(FileSystem& fs, FSStat& stat) = 0;
  virtual std::string ToHandle(const FileSystemPtr& fs, const Path& path) = 0;
  // An unknown handle fails with an NFS status error (STALE) in every procedure.
  virtual core::Result<Resolved> FromHandle(std::string_view handle) = 0;
  // How many handles stay alive; negative: no limit announced.
  virtual int HandleLimit() const = 0;
  // The listing cache, when the handler keeps one.
  virtual ListingCache* Listings() { return nullptr; }
};

// Exports one file system to every client without authentication: every mount gets it (MNT
// answers the folder asked for below its root), every caller acts with the rights of the server
// process.
class NullAuthHandler : public Handler {
 public:
  // Opens the file system when it is first needed.
  using Opener = std::function<core::Result<FileSystemPtr>()>;

  explicit NullAuthHandler(FileSystemPtr fs) : fs_(std::move(fs)) {}
  // Opens the file system at the first mount, and again at each mount until it opens (a folder
  // that does not exist yet is served once it does); a mount while it cannot be opened answers
  // the error at once (MNT3ERR_NOENT, MNT3ERR_ACCES, MNT3ERR_IO).
  static std::unique_ptr<NullAuthHandler> OpeningAtMount(Opener open) {
    auto handler = std::make_unique<NullAuthHandler>(nullptr);
    handler->open_ = std::move(open);
    return handler;
  }

  MountResult Mount(const MountRequest& request) override;
  Change* ChangeOf(FileSystem& fs) override { return fs.AsChange(); }
  core::Result<void> Stat(FileSystem& fs, FSStat& stat) override { return {}; }
  std::string ToHandle(const FileSystemPtr& fs, const Path& path) override { return {}; }
  core::Result<Resolved> FromHandle(std::string_view handle) override { return Resolved{}; }
  int HandleLimit() const override { return -1; }

 private:
  Opener open_;
  std::mutex mu_;
  FileSystemPtr fs_;  // guarded by mu_ while open_ is set
  std::string lastError_;  // why the last mount was refused; guarded by mu_
};

// A file handle's 16 bytes, kept without an allocation.
using HandleId = std::array<char, 16>;

// The handles a CachingHandler gives out, the least recently used evicted first. Found by id, and
// by path: resolving a handle makes the handles of its path and of every ancestor recent along
// with it, so that the directories above a handle in use are not evicted before it. Entries live
// in a fixed array chained into two hash indexes, so that no operation allocates once the cache
// is full or walks more than the handles of one path and its ancestors. Not synchronised: its
// owner locks.
class HandleCache {
 public:
  explicit HandleCache(std::size_t capacity);

  // A path joined with "/" and its hash: how entries are found by path.
  struct PathKey {
    explicit PathKey(const Path& path);
    std::string joined;
    std::size_t hash;
  };

  // Keeps (fs, path) under id as the most recent entry; key is the path's.
  void Put(const HandleId& id, FileSystemPtr fs, Path path, PathKey key);
  // The id kept for (fs, path), made recent as Find makes it; nullopt when there is none.
  std::optional<HandleId> Touch(const FileSystemPtr& fs, const Path& path, const PathKey& key);
  // The entry of id, made the most recent after the entries of its path and its ancestors, which
  // are made recent in their previous order; nullopt when unknown.
  std::optional<Resolved> Find(const HandleId& id);

 private:
  static constexpr std::uint32_t kNone = ~0u;
  struct Slot {
    HandleId id{};
    Resolved value;
    std::string key;  // the path joined
    std::size_t keyHash = 0;
    std::uint64_t used = 0;  // when last made recent; larger = more recent
    std::uint32_t prev = kNone, next = kNone;  // the recency list
    std::uint32_t nextById = kNone, nextByPath = kNone;  // the hash chains
  };

  std::uint32_t& idBucket(const HandleId& id);
  std::uint32_t& pathBucket(std::size_t hash) { return byPath_[hash & mask_]; }
  void unchain(std::uint32_t& head, std::uint32_t i, std::uint32_t Slot::*next);
  void unlink(std::uint32_t i);
  void pushBack(std::uint32_t i);  // makes slot i the most recent
  void refresh(std::uint32_t found);  // see Find

  std::size_t capacity_;
  std::vector<Slot> slots_;
  std::uint32_t head_ = kNone, tail_ = kNone;  // least and most recent
  std::uint64_t clock_ = 0;
  std::size_t mask_;
  std::vector<std::uint32_t> byId_, byPath_;  // bucket heads
};

class CachingHandler : public Handler {
 public:
  CachingHandler(std::unique_ptr<Handler> inner, int handleLimit, int verifierLimit);

  MountResult Mount(const MountRequest& request) override { return inner_->Mount(request); }
  Change* ChangeOf(FileSystem& fs) override { return inner_->ChangeOf(fs); }
  core::Result<void> Stat(FileSystem& fs, FSStat& stat) override { return inner_->Stat(fs, stat); }
  // The path's handle, made recent with its ancestors; a path without one gets a new random
  // version-4 UUID. One handle per path: were every call to make a new one, the handles of a path
  // used by every client (the root, one per mount) would fill the cache, each use of one keeping
  // them all recent, and a handle just given to a client would be evicted within a few calls.
  std::string ToHandle(const FileSystemPtr& fs, const Path& path) override;
  // Keeps the handles of the found path's ancestors recent along with it.
  core::Result<Resolved> FromHandle(std::string_view handle) override;
  int HandleLimit() const override { return handleLimit_; }
  ListingCache* Listings() override { return &listings_; }

 private:
  // What the remembered listings may hold in memory: a 10,000-entry listing takes about 1.8 MB.
  static constexpr std::size_t kListingBytes = 64 * 1024 * 1024;

  std::unique_ptr<Handler> inner_;
  int handleLimit_;
  std::mutex handlesMu_;
  HandleCache handles_;
  ListingCache listings_;
};

// Builds a CachingHandler; limits below 2 are logged as too small for directory listings.
std::unique_ptr<CachingHandler> NewCachingHandlerWithVerifierLimit(std::unique_ptr<Handler> inner,
                                                                   int handleLimit,
                                                                   int verifierLimit);

}  // namespace nfs
