/*
 * Answers mounts with one shared file system and translates between paths and random 16-byte
 * handles. A path keeps its handle while it stays cached: making a handle looks the path up first,
 * and resolving one searches by id, both under handlesMu_. The cache does no locking itself. It
 * keeps its slots in one vector, linked by index into an id chain, a path chain and a recency list
 * whose head is evicted first.
 */
#include "nfs/handler.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "nfs/log.h"
#include "nfs/status.h"
#include "nfs/xdr.h"

namespace nfs {

// With no opener, fs_ is handed out as it stands, without the lock. Otherwise the first successful
// mount opens it under mu_ and later ones share it; a refusal leaves fs_ null, so the next mount
// tries again.
MountResult NullAuthHandler::Mount(const MountRequest& request) {
  if (!open_) return MountResult{0, fs_, {0}};  // MNT3_OK, the export root, AUTH_NULL
  std::lock_guard lock(mu_);
  if (!fs_) {
    auto opened = open_();
    if (!opened) {
      // Logged once for a run of refusals with the same cause: clients retry mounts.
      if (opened.error().text() != lastError_) {
        lastError_ = opened.error().text();
        Log().Warn("nfs: mount from " + request.remoteAddr + " refused: " + lastError_);
      }
      return MountResult{MountStatusFor(opened.error()), nullptr, {}};
    }
    fs_ = std::move(*opened);
  }
  return MountResult{0, fs_, {0}};
}

// Limits are raised to 1 before the cast, since a negative int would become a huge size_t.
CachingHandler::CachingHandler(std::unique_ptr<Handler> inner, int handleLimit, int verifierLimit)
    : inner_(std::move(inner)),
      handleLimit_(handleLimit),
      handles_(static_cast<std::size_t>(std::max(handleLimit, 1))),
      listings_(static_cast<std::size_t>(std::max(verifierLimit, 1)), kListingBytes) {}

std::unique_ptr<CachingHandler> NewCachingHandlerWithVerifierLimit(std::unique_ptr<Handler> inner,
                                                                   int handleLimit,
                                                                   int verifierLimit) {
  if (handleLimit < 2 || verifierLimit < 2) {
    Log().Warn("Caching handler created with insufficient cache to support directory listing size " +
               std::to_string(handleLimit) + " verifiers " + std::to_string(verifierLimit));
  }
  return std::make_unique<CachingHandler>(std::move(inner), handleLimit, verifierLimit);
}

namespace {

// Fills out with bytes from the system's random source, drawn 4 KiB at a time per thread: a
// listing makes a handle per entry, and a system call for each costs more than the rest of the
// entry.
bool randomBytes(std::array<char, 16>& out) {
  thread_local std::array<char, 4096> pool;
  // Starting at the end makes a thread's first call fill the pool. 16 divides 4096, so used lands
  // exactly on the end after 256 handles; after a failed refill it stays there and the next call
  // tries again.
  thread_local std::size_t used = pool.size();
  if (used == pool.size()) {
    std::size_t got = 0;
    while (got < pool.size()) {
      ssize_t n = ::getrandom(pool.data() + got, pool.size() - got, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      got += static_cast<std::size_t>(n);
    }
    used = 0;
  }
  std::memcpy(out.data(), pool.data() + used, out.size());
  // Each byte is handed out once.
  std::memset(pool.data() + used, 0, out.size());
  used += out.size();
  return true;
}

}  // namespace

std::string CachingHandler::ToHandle(const FileSystemPtr& fs, const Path& path) {
  // Joining and hashing need no shared state, so they are done before taking the lock.
  HandleCache::PathKey key(path);
  std::lock_guard lock(handlesMu_);
  HandleId id;
  if (std::optional<HandleId> known = handles_.Touch(fs, path, key)) {
    id = *known;
  } else {
    if (!randomBytes(id)) {
      // Without randomness no handle can be made safely; an empty handle is answered STALE.
      Log().Error("no random file handle: " + core::Error::FromErrno(errno).text());
      return {};
    }
    // Only the marked bits change: 0xAB in byte 6 becomes 0x4B, and 0xFF in byte 8 becomes 0xBF.
    id[6] = static_cast<char>((id[6] & 0x0f) | 0x40);  // version 4
    id[8] = static_cast<char>((id[8] & 0x3f) | 0x80);  // RFC 4122 variant
    handles_.Put(id, fs, path, std::move(key));
  }
  return std::string(id.data(), id.size());
}

core::Result<Resolved> CachingHandler::FromHandle(std::string_view handle) {
  auto stale = [] {
    return std::unexpected(core::Error(core::ErrorKind::kNotExist, std::string(StatusText(kNfsErrStale))));
  };
  HandleId id;
  // The copy below reads exactly 16 bytes, so any other length, the empty handle included, is
  // stale.
  if (handle.size() != id.size()) return stale();
  std::memcpy(id.data(), handle.data(), id.size());
  std::lock_guard lock(handlesMu_);
  std::optional<Resolved> found = handles_.Find(id);
  if (!found) return stale();
  return std::move(*found);
}

// Buckets are a power of two, at least twice the capacity, so a mask replaces the modulo: capacity
// 1000 gives 2048 buckets and mask 2047. Slots never outgrow the reservation, so references to
// them stay valid.
HandleCache::HandleCache(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {
  std::size_t buckets = std::bit_ceil(2 * capacity_);
  mask_ = buckets - 1;
  byId_.assign(buckets, kNone);
  byPath_.assign(buckets, kNone);
  slots_.reserve(capacity_);
}

std::uint32_t& HandleCache::idBucket(const HandleId& id) {
  // Being random, a handle's first bytes are a good hash.
  std::size_t h;
  std::memcpy(&h, id.data(), sizeof h);
  return byId_[h & mask_];
}

// Takes slot i out of the chain selected by next. The walk holds the address of each link, so the
// head needs no special case: in 5, 2, 7, removing 2 writes 7 into slot 5's link.
void HandleCache::unchain(std::uint32_t& head, std::uint32_t i, std::uint32_t Slot::*next) {
  for (std::uint32_t* at = &head; *at != kNone; at = &(slots_[*at].*next)) {
    if (*at == i) {
      *at = slots_[i].*next;
      return;
    }
  }
}

void HandleCache::unlink(std::uint32_t i) {
  Slot& s = slots_[i];
  (s.prev == kNone ? head_ : slots_[s.prev].next) = s.next;
  (s.next == kNone ? tail_ : slots_[s.next].prev) = s.prev;
  s.prev = s.next = kNone;
}

void HandleCache::pushBack(std::uint32_t i) {
  Slot& s = slots_[i];
  // The clock makes used rise from head to tail, which refresh relies on for sorting.
  s.used = ++clock_;
  s.prev = tail_;
  s.next = kNone;
  (tail_ == kNone ? head_ : slots_[tail_].next) = i;
  tail_ = i;
}

HandleCache::PathKey::PathKey(const Path& path)
    : joined(JoinPath(path)), hash(std::hash<std::string_view>{}(joined)) {}

// Stores an entry as the most recent, in the slot already holding this id, else a new one, else
// the least recent.
void HandleCache::Put(const HandleId& id, FileSystemPtr fs, Path path, PathKey key) {
  std::uint32_t i = kNone;
  for (std::uint32_t at = idBucket(id); at != kNone; at = slots_[at].nextById) {
    if (slots_[at].id == id) i = at;
  }
  if (i == kNone && slots_.size() < capacity_) {
    i = static_cast<std::uint32_t>(slots_.size());
    slots_.emplace_back();
  } else {
    if (i == kNone) i = head_;  // the least recent makes room
    // The old id and key hash locate the chains, so the slot must leave them before its fields are
    // overwritten.
    unchain(idBucket(slots_[i].id), i, &Slot::nextById);
    unchain(pathBucket(slots_[i].keyHash), i, &Slot::nextByPath);
    unlink(i);
  }
  Slot& s = slots_[i];
  s.id = id;
  s.value.fs = std::move(fs);
  s.value.path = std::move(path);
  s.key = std::move(key.joined);
  s.keyHash = key.hash;
  std::uint32_t& byId = idBucket(id);
  s.nextById = byId;
  byId = i;
  std::uint32_t& byPath = pathBucket(s.keyHash);
  s.nextByPath = byPath;
  byPath = i;
  pushBack(i);
}

std::optional<HandleId> HandleCache::Touch(const FileSystemPtr& fs, const Path& path,
                                           const PathKey& key) {
  for (std::uint32_t at = pathBucket(key.hash); at != kNone; at = slots_[at].nextByPath) {
    const Slot& s = slots_[at];
    // The joined key alone is not enough: another file system may have the same path, and {} and
    // {""} both join to "".
    if (s.keyHash == key.hash && s.key == key.joined && s.value.fs == fs && s.value.path == path) {
      refresh(at);
      return s.id;
    }
  }
  return std::nullopt;
}

std::optional<Resolved> HandleCache::Find(const HandleId& id) {
  std::uint32_t found = kNone;
  for (std::uint32_t at = idBucket(id); at != kNone; at = slots_[at].nextById) {
    if (slots_[at].id == id) found = at;
  }
  if (found == kNone) return std::nullopt;
  refresh(found);
  return slots_[found].value;
}

// Using an entry also renews its ancestors, so a busy file's directories are not evicted before
// it. For a/b the prefixes tried are "", "a" and "a/b".
void HandleCache::refresh(std::uint32_t found) {
  const Path& path = slots_[found].value.path;
  // The entries of the path and of each ancestor (names hold no "/": a joined prefix names one
  // path), refreshed in the order they had.
  std::vector<std::uint32_t> touched;
  std::string prefix;
  for (std::size_t depth = 0; depth <= path.size(); ++depth) {
    if (depth > 0) {
      if (depth > 1) prefix += '/';
      prefix += path[depth - 1];
    }
    // Must be the same hash PathKey computes, or the ancestors' buckets would be missed.
    std::size_t hash = std::hash<std::string_view>{}(prefix);
    for (std::uint32_t at = pathBucket(hash); at != kNone; at = slots_[at].nextByPath) {
      const Slot& s = slots_[at];
      if (at != found && s.keyHash == hash && s.key == prefix) touched.push_back(at);
    }
  }
  // Sorted before any move, because pushBack overwrites used. With root at 3, a at 7 and a/b
  // found, they are appended as root, a, a/b, leaving the found entry most recent.
  std::sort(touched.begin(), touched.end(),
            [&](std::uint32_t a, std::uint32_t b) { return slots_[a].used < slots_[b].used; });
  touched.push_back(found);
  for (std::uint32_t i : touched) {
    unlink(i);
    pushBack(i);
  }
}

}  // namespace nfs
