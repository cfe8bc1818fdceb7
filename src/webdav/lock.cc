/*
 * Keeps locks on paths in memory and decides whether a request may touch a path. One map owns the
 * locks by token, a second finds them by path, and a heap orders by expiry the finite ones that no
 * request holds, so adding or ending a lock must keep all three in step. Calls take the mutex and
 * drop expired locks before they answer, save for a lookup while no lock exists. Confirm holds the
 * locks a request relies on, out of reach of expiry, until its release runs. The Timeout parser
 * returns durations as the locks use them, negative for infinite.
 */
#include "webdav/lock.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include "core/file_util.h"
#include "core/uuid.h"

namespace webdav {

namespace {

// Separate objects because the errors below pass on their addresses, which differ although the
// values are all zero.
const char kLockedId = 0, kNoSuchLockId = 0, kLockElsewhereId = 0, kConfirmationFailedId = 0, kForbiddenId = 0,
           kInvalidTimeoutId = 0;

// The slash in front makes a relative name absolute. walkToRoot depends on that, as it ends only
// on reaching "/".
std::string normalise(std::string_view name) { return core::CleanPath("/" + std::string(name)); }

// Visits name, then each ancestor up to "/", while visit returns true; false when it stopped.
template <typename Visit>
bool walkToRoot(std::string name, Visit visit) {
  // "/a/b" is visited as "/a/b" with first set, then "/a", then "/".
  for (bool first = true;; first = false) {
    if (!visit(name, first)) return false;
    if (name == "/") return true;
    auto slash = name.rfind('/');
    // For "/a" the slash is at 0 and substr would give "", from which the loop would never reach
    // "/".
    name = slash == 0 ? "/" : name.substr(0, slash);
  }
}

// Whether a lock rooted at root covers name: its own root, or below it with infinite depth.
bool covers(const LockDetails& lock, const std::string& name) {
  const std::string& root = lock.Root;
  if (name == root) return true;
  if (lock.ZeroDepth) return false;
  // The character after the prefix must be a slash, or a lock on "/a" would cover "/ab". The root
  // "/" is tested apart because it already ends in one.
  return root == "/" || (name.starts_with(root) && name.size() > root.size() && name[root.size()] == '/');
}

// Whether root lies strictly below name.
bool below(const std::string& root, const std::string& name) {
  if (root == name) return false;
  return name == "/" || (root.starts_with(name) && root.size() > name.size() && root[name.size()] == '/');
}

// Invariant between calls: a lock is in the heap exactly when its Duration is not negative and
// held is 0.
struct Lock {
  LockDetails details;
  std::string token;
  std::uint64_t serial = 0;  // creation order
  // Set only for a finite Duration, so test that before reading it.
  Clock::time_point expiry;
  int heapIndex = -1;  // place in the expiry heap, -1 when not in it
  int held = 0;        // requests running under this lock
};

// Every lock root and each of its ancestors up to "/".
struct NameNode {
  // With locks at "/d" and "/d/x", both "/d" and "/" count 2. What exceeds locks.size() is rooted
  // strictly below.
  int refCount = 0;          // locks rooted here or below
  std::vector<Lock*> locks;  // locks rooted here
};

// The private helpers run with mu_ already held and must not call a public method, since
// std::mutex is not recursive. A Release captures this, so the object has to outlive it.
class MemLS : public LockSystem {
 public:
  core::Result<Release> Confirm(Clock::time_point now, std::string_view name0, std::string_view name1,
                                const std::vector<Condition>& conditions) override {
    std::lock_guard lock(mu_);
    collectExpired(now);
    if (byToken_.empty()) return Release([] {});  // nothing is locked: the usual case
    std::vector<Lock*> used;
    // Both names are checked before any lock is held, so a refusal has nothing to undo.
    for (std::string_view name : {name0, name1}) {
      if (name.empty()) continue;
      if (!confirmName(normalise(name), conditions, used)) return std::unexpected(ErrConfirmationFailed);
    }
    // Both names may pick the same lock, for example two members of one locked folder. unique
    // drops only neighbours, hence the sort; the address order has no other meaning.
    std::sort(used.begin(), used.end());
    used.erase(std::unique(used.begin(), used.end()), used.end());  // one lock is held once
    // The release keeps tokens rather than pointers because Drop can free a held Lock before it
    // runs.
    std::vector<std::string> tokens;
    for (Lock* l : used) {
      hold(l);
      tokens.push_back(l->token);
    }
    return Release([this, tokens = std::move(tokens)] {
      std::lock_guard lock(mu_);
      // A lock dropped meanwhile (its resource deleted) is simply gone.
      for (const std::string& t : tokens) {
        if (auto it = byToken_.find(t); it != byToken_.end()) unhold(it->second.get());
      }
    });
  }

  core::Result<std::string> Create(Clock::time_point now, LockDetails details) override {
    std::lock_guard lock(mu_);
    collectExpired(now);
    details.Root = normalise(details.Root);
    auto conflicts = [&](const Lock* l) { return !details.Shared || !l->details.Shared; };
    // On the root itself any lock counts, whatever its depth; on an ancestor only one of infinite
    // depth reaches down here.
    bool free = walkToRoot(details.Root, [&](const std::string& name, bool first) {
      auto it = byName_.find(name);
      if (it == byName_.end()) return true;
      for (const Lock* l : it->second.locks) {
        if ((first || !l->details.ZeroDepth) && conflicts(l)) return false;
      }
      return true;
    });
    // A zero-depth lock does not reach members, so locks below matter only to an infinite one.
    if (free && !details.ZeroDepth) {
      for (const Lock* l : locksBelow(details.Root)) {
        if (conflicts(l)) free = false;
      }
    }
    if (!free) return std::unexpected(ErrLocked);
    // Taken before any index changes, so a failure here leaves the system as it was.
    auto id = core::NewUuid();
    if (!id) return std::unexpected(id.error());

    auto owned = std::make_unique<Lock>();
    // Stays valid after owned moves into the map: the pointer moves, the Lock does not.
    Lock* l = owned.get();
    l->token = "urn:uuid:" + *id;
    l->serial = ++serial_;
    l->details = std::move(details);
    // Must mirror the walk in remove(). A lock on "/d/x" adds one to "/d/x", "/d" and "/", but
    // only the first node lists it.
    walkToRoot(l->details.Root, [&](const std::string& name, bool first) {
      NameNode& node = byName_[name];
      ++node.refCount;
      if (first) node.locks.push_back(l);
      return true;
    });
    byToken_[l->token] = std::move(owned);
    count_.store(byToken_.size(), std::memory_order_release);
    // Zero counts as finite: the lock expires at now and the next call with the same time drops
    // it.
    if (l->details.Duration.count() >= 0) {
      l->expiry = now + std::chrono::duration_cast<Clock::duration>(l->details.Duration);
      heapPush(l);
    }
    return l->token;
  }

  core::Result<LockDetails> Refresh(Clock::time_point now, std::string_view token, std::string_view name,
                                    std::chrono::nanoseconds duration) override {
    std::lock_guard lock(mu_);
    collectExpired(now);
    auto it = byToken_.find(std::string(token));
    if (it == byToken_.end()) return std::unexpected(ErrNoSuchLock);
    Lock* l = it->second.get();
    // An infinite lock on a folder can be refreshed through a member, since covering is enough.
    if (!covers(l->details, normalise(name))) return std::unexpected(ErrLockElsewhere);
    if (l->held > 0) return std::unexpected(ErrLocked);
    // The heap is ordered by expiry, so the lock leaves it before expiry changes. With an infinite
    // duration it stays out.
    if (l->heapIndex >= 0) heapRemove(l);
    l->details.Duration = duration;
    if (duration.count() >= 0) {
      l->expiry = now + std::chrono::duration_cast<Clock::duration>(duration);
      heapPush(l);
    }
    return l->details;
  }

  core::Result<void> Unlock(Clock::time_point now, std::string_view token, std::string_view name) override {
    std::lock_guard lock(mu_);
    collectExpired(now);
    auto it = byToken_.find(std::string(token));
    if (it == byToken_.end()) return std::unexpected(ErrNoSuchLock);
    if (!covers(it->second->details, normalise(name))) return std::unexpected(ErrLockElsewhere);
    if (it->second->held > 0) return std::unexpected(ErrLocked);
    remove(it->second.get());
    return {};
  }

  std::vector<ActiveLock> Discover(Clock::time_point now, std::string_view name) override {
    // Without any lock, as mostly, a listing asks this of every member without taking the mutex.
    if (count_.load(std::memory_order_acquire) == 0) return {};
    std::lock_guard lock(mu_);
    collectExpired(now);
    if (byToken_.empty()) return {};
    std::vector<const Lock*> found;
    std::string n = normalise(name);
    walkToRoot(n, [&](const std::string& at, bool) {
      if (auto it = byName_.find(at); it != byName_.end()) {
        for (const Lock* l : it->second.locks) {
          if (covers(l->details, n)) found.push_back(l);
        }
      }
      return true;
    });
    // The walk finds the deepest locks first; serial restores creation order, without ties.
    std::sort(found.begin(), found.end(), [](const Lock* a, const Lock* b) { return a->serial < b->serial; });
    std::vector<ActiveLock> out;
    for (const Lock* l : found) {
      ActiveLock a{l->token, l->details};
      // A held lock may be past its expiry, so it shows its whole Duration. Otherwise a 10s lock
      // seen 4s after its creation shows 6s.
      if (a.details.Duration.count() >= 0 && l->held == 0) {
        a.details.Duration = std::max<std::chrono::nanoseconds>(l->expiry - now, std::chrono::nanoseconds(0));
      }
      out.push_back(std::move(a));
    }
    return out;
  }

  void Drop(Clock::time_point now, std::string_view name) override {
    std::lock_guard lock(mu_);
    collectExpired(now);
    std::string n = normalise(name);
    // The pointers are gathered first because remove() changes the maps and lists read here.
    // locksBelow leaves out the locks on n itself, so none is added twice.
    std::vector<Lock*> doomed = locksBelow(n);
    if (auto it = byName_.find(n); it != byName_.end()) {
      doomed.insert(doomed.end(), it->second.locks.begin(), it->second.locks.end());
    }
    for (Lock* l : doomed) remove(l);
  }

 private:
  // The locks rooted strictly below name.
  std::vector<Lock*> locksBelow(const std::string& name) {
    std::vector<Lock*> out;
    auto it = byName_.find(name);
    // When the node counts no more than its own locks, nothing lies below and the scan over every
    // lock is spared.
    if (it == byName_.end() || it->second.refCount == static_cast<int>(it->second.locks.size())) return out;
    for (auto& [token, l] : byToken_) {
      if (below(l->details.Root, name)) out.push_back(l.get());
    }
    return out;
  }

  // Whether the tokens submitted let a request touch name; adds the locks they name to used.
  bool confirmName(const std::string& name, const std::vector<Condition>& conditions, std::vector<Lock*>& used) {
    auto submitted = [&](const Lock* l) {
      return std::any_of(conditions.begin(), conditions.end(), [&](const Condition& c) { return c.Token == l->token; });
    };
    // The locks covering name: one of them must be submitted.
    Lock* match = nullptr;
    // Kept apart from match: a name no lock covers passes, while one covered only by locks that
    // were not submitted is refused.
    bool covered = false;
    walkToRoot(name, [&](const std::string& at, bool) {
      if (auto it = byName_.find(at); it != byName_.end()) {
        for (Lock* l : it->second.locks) {
          if (!covers(l->details, name)) continue;
          covered = true;
          if (!match && submitted(l)) match = l;
        }
      }
      return true;
    });
    if (covered && !match) return false;
    if (match) used.push_back(match);
    // Each resource locked below name: one of its locks must be submitted.
    std::unordered_map<std::string, Lock*> byRoot;
    for (Lock* l : locksBelow(name)) {
      // The entry is created, as null, even for a lock that was not submitted, and a root left
      // null refuses the request below. Of two shared locks on one root, either token will do.
      Lock*& chosen = byRoot[l->details.Root];
      if (!chosen && submitted(l)) chosen = l;
    }
    for (auto& [root, l] : byRoot) {
      if (!l) return false;
      used.push_back(l);
    }
    return true;
  }

  void hold(Lock* l) {
    ++l->held;
    // Several requests may run under one lock; only the first still finds it in the heap.
    if (l->heapIndex >= 0) heapRemove(l);
  }

  void unhold(Lock* l) {
    if (l->held == 0) throw std::logic_error("webdav: memLS inconsistent held state");
    // The last release puts it back with its old expiry, so a lock whose time ran out while held
    // goes at the next call.
    if (--l->held == 0 && l->details.Duration.count() >= 0) heapPush(l);
  }

  // A lock whose expiry equals now is already expired. remove() takes the front off the heap,
  // which moves the loop on.
  void collectExpired(Clock::time_point now) {
    while (!heap_.empty() && !(now < heap_.front()->expiry)) remove(heap_.front());
  }

  // Undoes the counting done by Create and drops nodes that reach zero, so byName_ keeps only
  // paths with a lock at or below them. l is dangling afterwards.
  void remove(Lock* l) {
    if (l->heapIndex >= 0) heapRemove(l);
    walkToRoot(l->details.Root, [&](const std::string& name, bool first) {
      auto it = byName_.find(name);
      if (it == byName_.end()) return true;
      if (first) std::erase(it->second.locks, l);
      if (--it->second.refCount == 0) byName_.erase(it);
      return true;
    });
    byToken_.erase(l->token);  // frees l
    count_.store(byToken_.size(), std::memory_order_release);
  }

  // A binary min-heap on expiry; each lock keeps its index.
  bool less(std::size_t a, std::size_t b) const { return heap_[a]->expiry < heap_[b]->expiry; }
  void swapAt(std::size_t a, std::size_t b) {
    std::swap(heap_[a], heap_[b]);
    heap_[a]->heapIndex = static_cast<int>(a);
    heap_[b]->heapIndex = static_cast<int>(b);
  }
  // The parent of i is (i - 1) / 2 and its children are 2i + 1 and 2i + 2: entry 4 has parent 1,
  // whose children are 3 and 4.
  void up(std::size_t i) {
    while (i > 0 && less(i, (i - 1) / 2)) {
      swapAt(i, (i - 1) / 2);
      i = (i - 1) / 2;
    }
  }
  void down(std::size_t i) {
    for (;;) {
      std::size_t smallest = i, l = 2 * i + 1, r = l + 1;
      if (l < heap_.size() && less(l, smallest)) smallest = l;
      if (r < heap_.size() && less(r, smallest)) smallest = r;
      if (smallest == i) return;
      swapAt(i, smallest);
      i = smallest;
    }
  }
  void heapPush(Lock* l) {
    heap_.push_back(l);
    l->heapIndex = static_cast<int>(heap_.size() - 1);
    up(heap_.size() - 1);
  }
  void heapRemove(Lock* l) {
    std::size_t i = static_cast<std::size_t>(l->heapIndex);
    std::size_t last = heap_.size() - 1;
    if (i != last) swapAt(i, last);
    heap_.pop_back();
    l->heapIndex = -1;
    // The entry moved into the gap may come from another branch and be smaller than its new
    // parent, so both directions are tried; at most one moves it.
    if (i < heap_.size()) {
      down(i);
      up(i);
    }
  }

  // Guards all the fields below; count_ alone is also read without it.
  std::mutex mu_;
  std::unordered_map<std::string, NameNode> byName_;
  std::unordered_map<std::string, std::unique_ptr<Lock>> byToken_;
  std::atomic<std::size_t> count_{0};  // byToken_'s size, for Discover's look without the mutex
  std::uint64_t serial_ = 0;
  std::vector<Lock*> heap_;
};

}  // namespace

const core::Error ErrLocked = core::Error::Shared(core::ErrorKind::kUnavailable, "webdav: locked", &kLockedId);
const core::Error ErrNoSuchLock =
    core::Error::Shared(core::ErrorKind::kNotExist, "webdav: no such lock", &kNoSuchLockId);
const core::Error ErrLockElsewhere = core::Error::Shared(core::ErrorKind::kInvalid,
                                                         "webdav: lock token does not match the resource",
                                                         &kLockElsewhereId);
const core::Error ErrConfirmationFailed =
    core::Error::Shared(core::ErrorKind::kPermission, "webdav: confirmation failed", &kConfirmationFailedId);
const core::Error ErrForbidden = core::Error::Shared(core::ErrorKind::kPermission, "webdav: forbidden", &kForbiddenId);
const core::Error ErrInvalidTimeout =
    core::Error::Shared(core::ErrorKind::kInvalid, "webdav: invalid timeout", &kInvalidTimeoutId);

std::unique_ptr<LockSystem> NewMemLS() { return std::make_unique<MemLS>(); }

core::Result<std::chrono::nanoseconds> parseTimeout(std::string_view value) {
  constexpr auto kInfinite = std::chrono::nanoseconds(-1);
  if (value.empty()) return kInfinite;
  // Without a comma find gives npos and substr keeps the whole value. A value of blanks only is
  // refused further on, unlike an empty one.
  std::string s = core::TrimSpace(value.substr(0, value.find(',')));
  if (s == "Infinite") return kInfinite;
  constexpr std::string_view kPrefix = "Second-";
  // The first digit is checked by hand because from_chars accepts a minus sign: "Second--5" would
  // read as -5, and negative means infinite.
  if (!s.starts_with(kPrefix) || s.size() == kPrefix.size() || s[kPrefix.size()] < '0' ||
      s[kPrefix.size()] > '9') {
    return std::unexpected(ErrInvalidTimeout);
  }
  std::int64_t secs = 0;
  const char* begin = s.data() + kPrefix.size();
  const char* end = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(begin, end, secs);
  // ptr stops short of end for "Second-5x", and ec reports numbers too large for 64 bits.
  if (ec != std::errc() || ptr != end || secs > 4294967295LL) return std::unexpected(ErrInvalidTimeout);
  // The largest value, 4294967295 s, is about 4.3e18 ns and fits in 64 signed bits, whose limit is
  // about 9.2e18.
  return std::chrono::nanoseconds(std::chrono::seconds(secs));
}

}  // namespace webdav
