/*
 * Keeps WebDAV locks in memory, behind one mutex. A lock is a node found by path and by token, and
 * each of its ancestors has a node too, so that a lock further down can be seen from above.
 * Create, Refresh, Unlock and Confirm first drop what has expired by the given time, using a heap
 * ordered by expiry. Confirm holds the locks that a request relies on until the returned Release
 * runs. parseTimeout reads the duration that a client asks for.
 */
#include "webdav/lock.h"

#include <charconv>
#include <map>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include "core/file_util.h"

namespace webdav {

namespace {

// The errors below take the addresses of these. Distinct objects have distinct addresses, even
// though all of them hold 0.
const char kLockedId = 0, kNoSuchLockId = 0, kConfirmationFailedId = 0, kForbiddenId = 0,
           kInvalidTimeoutId = 0;

// The leading slash makes each name absolute, which walkToRoot needs to arrive at "/".
std::string normalise(std::string_view name) { return core::CleanPath("/" + std::string(name)); }

// Visits name, then each ancestor up to "/", while visit returns true; false when it stopped.
template <typename Visit>
bool walkToRoot(std::string name, Visit visit) {
  // "/a/b" is visited as "/a/b", "/a" and "/", with first true only for "/a/b".
  for (bool first = true;; first = false) {
    if (!visit(name, first)) return false;
    if (name == "/") return true;
    auto slash = name.rfind('/');
    // For "/a" the slash is at 0, and cutting there would give an empty name that never equals
    // "/".
    name = slash == 0 ? "/" : name.substr(0, slash);
  }
}

struct Node {
  LockDetails details;
  std::string token;   // empty for a node that only holds locked descendants
  int refCount = 0;    // locks rooted here or below
  Clock::time_point expiry;
  int heapIndex = -1;  // place in the expiry heap, -1 when not in it
  // Set while a confirmed request uses the lock. Such a node is out of the heap and can be neither
  // refreshed nor unlocked.
  bool held = false;
};

class MemLS : public LockSystem {
 public:
  // Starts at the current time in seconds, so a new instance is unlikely to repeat the tokens of
  // an earlier one.
  MemLS() : gen_(static_cast<std::uint64_t>(Clock::to_time_t(Clock::now()))) {}

  core::Result<Release> Confirm(Clock::time_point now, std::string_view name0, std::string_view name1,
                                const std::vector<Condition>& conditions) override {
    std::lock_guard lock(mu_);
    collectExpired(now);
    Node* n0 = nullptr;
    Node* n1 = nullptr;
    if (!name0.empty()) {
      auto found = lookup(normalise(name0), conditions);
      // Nothing is held until both names are found, so a failure here has nothing to undo.
      if (!found) return std::unexpected(found.error());
      n0 = *found;
    }
    if (!name1.empty()) {
      auto found = lookup(normalise(name1), conditions);
      if (!found) return std::unexpected(found.error());
      n1 = *found;
    }
    if (n1 == n0) n1 = nullptr;  // one lock covering both is held once
    if (n0) hold(n0);
    if (n1) hold(n1);
    // The node pointers stay valid because a held node neither expires nor can be unlocked. The
    // lock system itself has to outlive the Release.
    return Release([this, n0, n1] {
      std::lock_guard lock(mu_);
      if (n1) unhold(n1);
      if (n0) unhold(n0);
    });
  }

  core::Result<std::string> Create(Clock::time_point now, LockDetails details) override {
    std::lock_guard lock(mu_);
    collectExpired(now);
    details.Root = normalise(details.Root);
    // This first walk only looks, so a refusal leaves the table unchanged.
    bool free = walkToRoot(details.Root, [&](const std::string& name, bool first) {
      auto it = byName_.find(name);
      if (it == byName_.end()) return true;
      const Node& n = *it->second;
      if (first) {
        if (!n.token.empty()) return false;
        return details.ZeroDepth;  // locked descendants allow only a zero-depth lock
      }
      // An ancestor is in the way only if it is locked itself and its lock reaches down.
      return n.token.empty() || n.details.ZeroDepth;
    });
    if (!free) return std::unexpected(ErrLocked);

    Node* target = nullptr;
    // The second walk counts the lock on the whole path: one on "/a/b" adds 1 to "/a/b", "/a" and
    // "/". remove takes the same steps back.
    walkToRoot(details.Root, [&](const std::string& name, bool first) {
      auto& slot = byName_[name];
      if (!slot) {
        slot = std::make_unique<Node>();
        slot->details.Root = name;
      }
      ++slot->refCount;
      if (first) target = slot.get();
      return true;
    });
    ++gen_;
    target->token = std::to_string(gen_);
    byToken_[target->token] = target;
    target->details = std::move(details);
    // A negative duration means no expiry, and such a lock does not enter the heap.
    if (target->details.Duration.count() >= 0) {
      target->expiry = now + std::chrono::duration_cast<Clock::duration>(target->details.Duration);
      heapPush(target);
    }
    return target->token;
  }

  core::Result<LockDetails> Refresh(Clock::time_point now, std::string_view token,
                                    std::chrono::nanoseconds duration) override {
    std::lock_guard lock(mu_);
    collectExpired(now);
    auto it = byToken_.find(std::string(token));
    if (it == byToken_.end()) return std::unexpected(ErrNoSuchLock);
    Node* n = it->second;
    if (n->held) return std::unexpected(ErrLocked);
    // The node has to leave the heap before its expiry changes, since the heap finds its order by
    // that value.
    if (n->heapIndex >= 0) heapRemove(n);
    n->details.Duration = duration;
    if (duration.count() >= 0) {
      n->expiry = now + std::chrono::duration_cast<Clock::duration>(duration);
      heapPush(n);
    }
    return n->details;
  }

  core::Result<void> Unlock(Clock::time_point now, std::string_view token) override {
    std::lock_guard lock(mu_);
    collectExpired(now);
    auto it = byToken_.find(std::string(token));
    if (it == byToken_.end()) return std::unexpected(ErrNoSuchLock);
    if (it->second->held) return std::unexpected(ErrLocked);
    remove(it->second);
    return {};
  }

 private:
  // The lock that one of the conditions names and that covers name; nullptr when none does and
  // nothing at or below name is locked.
  core::Result<Node*> lookup(const std::string& name, const std::vector<Condition>& conditions) {
    for (const Condition& c : conditions) {
      auto it = byToken_.find(c.Token);
      if (it == byToken_.end()) continue;
      Node* n = it->second;
      if (n->held) continue;
      const std::string& root = n->details.Root;
      // The character after the root must be a slash: a lock on "/a" covers "/a/b" but not "/ab".
      // A root of "/" already ends in one and is handled apart.
      if (name == root ||
          (!n->details.ZeroDepth && (root == "/" || (name.starts_with(root) && name[root.size()] == '/')))) {
        return n;
      }
    }
    if (byName_.contains(name)) return std::unexpected(ErrConfirmationFailed);
    return nullptr;
  }

  void hold(Node* n) {
    if (n->held) throw std::logic_error("webdav: memLS inconsistent held state");
    n->held = true;
    if (n->heapIndex >= 0) heapRemove(n);
  }

  void unhold(Node* n) {
    if (!n->held) throw std::logic_error("webdav: memLS inconsistent held state");
    n->held = false;
    // The expiry is still the old one, so a lock that ran out while held is dropped by the next
    // call.
    if (n->details.Duration.count() >= 0) heapPush(n);
  }

  // A lock is gone at the very moment of its expiry, not just after it. remove takes the front off
  // the heap, which moves the loop on.
  void collectExpired(Clock::time_point now) {
    while (!heap_.empty() && !(now < heap_.front()->expiry)) remove(heap_.front());
  }

  void remove(Node* n) {
    byToken_.erase(n->token);
    // The node may stay for locks below it, and an empty token then says that it is not locked
    // itself.
    n->token.clear();
    if (n->heapIndex >= 0) heapRemove(n);
    // walkToRoot works on its own copy of the path. That matters because the first visit may
    // destroy n, and details.Root with it.
    walkToRoot(n->details.Root, [&](const std::string& name, bool) {
      auto it = byName_.find(name);
      if (it != byName_.end() && --it->second->refCount == 0) byName_.erase(it);
      return true;
    });
  }

  // A binary min-heap on expiry; each node keeps its index.
  bool less(std::size_t a, std::size_t b) const { return heap_[a]->expiry < heap_[b]->expiry; }
  void swapAt(std::size_t a, std::size_t b) {
    std::swap(heap_[a], heap_[b]);
    // The indexes have to follow each swap, or heapRemove would take out the wrong node.
    heap_[a]->heapIndex = static_cast<int>(a);
    heap_[b]->heapIndex = static_cast<int>(b);
  }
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
  void heapPush(Node* n) {
    heap_.push_back(n);
    n->heapIndex = static_cast<int>(heap_.size() - 1);
    up(heap_.size() - 1);
  }
  void heapRemove(Node* n) {
    std::size_t i = static_cast<std::size_t>(n->heapIndex);
    std::size_t last = heap_.size() - 1;
    if (i != last) swapAt(i, last);
    heap_.pop_back();
    n->heapIndex = -1;
    // The former last node now sits at i, and may belong further down or further up, so both are
    // tried. If the removed node was the last one, there is no gap to repair.
    if (i < heap_.size()) {
      down(i);
      up(i);
    }
  }

  std::mutex mu_;
  // Owns the nodes. The pointers in byToken_ and heap_ survive a rehash because the nodes live on
  // the heap, but they must be dropped before a node is erased here.
  std::unordered_map<std::string, std::unique_ptr<Node>> byName_;
  std::unordered_map<std::string, Node*> byToken_;
  std::uint64_t gen_;
  std::vector<Node*> heap_;
};

}  // namespace

const core::Error ErrLocked = core::Error::Shared(core::ErrorKind::kUnavailable, "webdav: locked", &kLockedId);
const core::Error ErrNoSuchLock =
    core::Error::Shared(core::ErrorKind::kNotExist, "webdav: no such lock", &kNoSuchLockId);
const core::Error ErrConfirmationFailed =
    core::Error::Shared(core::ErrorKind::kPermission, "webdav: confirmation failed", &kConfirmationFailedId);
const core::Error ErrForbidden = core::Error::Shared(core::ErrorKind::kPermission, "webdav: forbidden", &kForbiddenId);
const core::Error ErrInvalidTimeout =
    core::Error::Shared(core::ErrorKind::kInvalid, "webdav: invalid timeout", &kInvalidTimeoutId);

std::unique_ptr<LockSystem> NewMemLS() { return std::make_unique<MemLS>(); }

core::Result<std::chrono::nanoseconds> parseTimeout(std::string_view value) {
  constexpr auto kInfinite = std::chrono::nanoseconds(-1);
  if (value.empty()) return kInfinite;
  // Only the first choice of a comma-separated value counts: "Infinite, Second-60" is infinite.
  std::string s = core::TrimSpace(value.substr(0, value.find(',')));
  if (s == "Infinite") return kInfinite;
  constexpr std::string_view kPrefix = "Second-";
  // Insisting on a digit keeps out "Second--5", which from_chars would read as -5.
  if (!s.starts_with(kPrefix) || s.size() == kPrefix.size() || s[kPrefix.size()] < '0' ||
      s[kPrefix.size()] > '9') {
    return std::unexpected(ErrInvalidTimeout);
  }
  std::int64_t secs = 0;
  const char* begin = s.data() + kPrefix.size();
  const char* end = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(begin, end, secs);
  // The end check rejects trailing text as in "Second-5x". The limit is the largest 32-bit value,
  // and that many seconds in nanoseconds, about 4.3e18, still fits into 64 bits.
  if (ec != std::errc() || ptr != end || secs > 4294967295LL) return std::unexpected(ErrInvalidTimeout);
  return std::chrono::nanoseconds(std::chrono::seconds(secs));
}

}  // namespace webdav
