#include "relay/relay.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <sstream>
#include <variant>

#include "core/file_util.h"
#include "core/log.h"
#include "core/task.h"
#include "core/timeout.h"
#include "proxy/dial.h"
#include "proxy/listener.h"
#include "proxy/msg.h"

namespace relay {
namespace {

using namespace std::chrono_literals;
using core::Error;
using core::ErrorKind;

// How long a refused client has to read its answer before the session is closed.
constexpr auto kRefusalGrace = 5s;

// Compares a token in time that does not depend on where it differs.
bool sameSecret(const std::string& given, const std::string& expected) {
  // Only the comparison of equal lengths takes constant time; a different length returns at once.
  // An empty expected token matches nothing, not even an empty one.
  if (given.size() != expected.size() || expected.empty()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < given.size(); ++i) {
    // Collects every differing bit, so a single mismatch anywhere leaves diff non-zero without
    // ending the loop early.
    diff |= static_cast<unsigned char>(given[i] ^ expected[i]);
  }
  return diff == 0;
}

// Addresses without repeats or empty entries, at most `max`; null stays null.
proxy::AddrList cleanAddrs(const proxy::AddrList& in, std::size_t max) {
  if (!in) return in;
  std::vector<std::string> out;
  for (const auto& a : *in) {
    // Skipped entries do not count towards the limit: with max 2, the list a, empty, a, b, c gives
    // a, b. Entries longer than 64 bytes are dropped too.
    if (out.size() == max) break;
    if (a.empty() || a.size() > 64 || std::find(out.begin(), out.end(), a) != out.end()) continue;
    out.push_back(a);
  }
  return out;
}

// Counts a session that has not logged in yet, for as long as it is held.
class PendingLogin {
 public:
  explicit PendingLogin(std::atomic<std::size_t>& n) : n_(&n) { ++*n_; }
  ~PendingLogin() { release(); }
  // May be called early, once the login has succeeded. Clearing the pointer keeps the destructor
  // from counting down a second time.
  void release() {
    if (n_ != nullptr) --*n_;
    n_ = nullptr;
  }

 private:
  std::atomic<std::size_t>* n_;
};

// Gives the end of a session the result type that the timeout wrapper is used with here. The
// session is taken by value, which keeps it alive during the wait.
asio::awaitable<core::Result<void>> ended(proxy::SessionPtr session) {
  co_await session->Done();
  co_return core::Result<void>();
}

class RelayImpl final : public Relay, public std::enable_shared_from_this<RelayImpl> {
 public:
  RelayImpl(asio::any_io_executor executor, Options options)
      : executor_(std::move(executor)), options_(std::move(options)) {}

  core::Result<void> listen() {
    std::weak_ptr<RelayImpl> weak = weak_from_this();
    proxy::ListenerOptions listening;
    listening.connectionExecutor = options_.connectionExecutor;
    auto listener = proxy::NewListener(
        executor_, options_.listen, options_.tls,
        [weak](std::string network, core::ConnPtr conn) { return serveConn(weak, network, std::move(conn)); },
        std::move(listening));
    if (!listener) return std::unexpected(listener.error());
    listener_ = std::move(*listener);
    return {};
  }

  std::string Addr() const override { return listener_->Addr().String(); }

  // Sorted by control id, as the map is. An id can still be listed briefly after its session has
  // closed, until login() removes it.
  std::vector<std::string> Clients() const override {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [id, entries] : clients_) out.push_back(id);
    return out;
  }

  asio::awaitable<core::Result<core::ConnPtr>> OpenProxy(std::string controlId,
                                                         std::string targetAddr) override {
    auto stream = co_await openTo(controlId, proxy::StartProxy{targetAddr});
    if (!stream) co_return std::unexpected(stream.error());
    (*stream)->SetReadDeadline(std::nullopt);
    (*stream)->SetWriteDeadline(std::nullopt);
    co_return core::ConnPtr(std::move(*stream));
  }

  bool Kill(const std::string& controlId) override {
    std::vector<Entry> gone;
    {
      std::lock_guard lock(mu_);
      auto it = clients_.find(controlId);
      if (it == clients_.end()) return false;
      // The entries are moved out so that the sessions can be closed without the lock. The login()
      // loops of those sessions then end, and their remove() finds nothing left to erase.
      gone = std::move(it->second);
      clients_.erase(it);
    }
    for (auto& e : gone) e.session->Close();
    core::Log().Info("client killed", {{"controlId", controlId}});
    return true;
  }

  void RefuseNextLogin(std::string error) override {
    std::lock_guard lock(mu_);
    // An empty string means that no refusal is pending, so an empty reason is replaced by a
    // default one.
    refuseNext_ = error.empty() ? std::string("refused") : std::move(error);
  }

  void Close() override {
    if (listener_) listener_->Close();
    std::map<std::string, std::vector<Entry>> all;
    {
      std::lock_guard lock(mu_);
      all.swap(clients_);
    }
    for (auto& [id, entries] : all) {
      for (auto& e : entries) e.session->Close();
    }
  }

 private:
  struct Entry {
    std::string network;
    proxy::SessionPtr session;
  };

  static asio::awaitable<void> serveConn(std::weak_ptr<RelayImpl> weak, std::string network,
                                         core::ConnPtr conn) {
    if (auto self = weak.lock()) co_await self->login(network, std::move(conn));
  }

  static asio::awaitable<void> serveStream(std::weak_ptr<RelayImpl> weak, std::string from,
                                           proxy::StreamPtr stream) {
    if (auto self = weak.lock()) co_await self->dispatch(from, std::move(stream));
  }

  // Returns the reason for refusing, or an empty string to accept. A pending RefuseNextLogin()
  // comes first and is used up by one login, whatever its id. The lock is released before the
  // configured rule is called.
  std::string decide(const proxy::Auth& auth) {
    {
      std::lock_guard lock(mu_);
      if (!refuseNext_.empty()) return std::exchange(refuseNext_, std::string());
    }
    if (auth.ControlId.empty()) return "invalid control id";
    return options_.auth ? options_.auth(auth.ControlId, auth.Token) : std::string();
  }

  asio::awaitable<void> login(std::string network, core::ConnPtr conn) {
    if (pending_.load() >= options_.maxPendingLogins) {
      core::Log().Warning("too many sessions not logged in, refusing", {{"network", network}});
      conn->Close();
      co_return;
    }
    PendingLogin pending(pending_);
    std::string remote = conn->RemoteAddr();
    auto session = proxy::Server(std::move(conn), options_.mux);
    auto accept = core::WithTimeout(session->AcceptStream(), proxy::ioTimeout);
    auto first = co_await std::move(accept);
    if (!first) {
      core::Log().Debug("accept login stream error", {{"error", first.error()}, {"remote", remote}});
      session->Close();
      co_return;
    }
    auto stream = std::move(*first);
    proxy::Message msg = proxy::Auth{};
    if (auto r = co_await proxy::ReadMsgInto(*stream, msg, proxy::ioTimeout); !r) {
      core::Log().Debug("read auth message error", {{"error", r.error()}, {"remote", remote}});
      session->Close();
      co_return;
    }
    auto auth = std::get<proxy::Auth>(std::move(msg));
    if (std::string refusal = decide(auth); !refusal.empty()) {
      core::Log().Info("login refused", {{"controlId", auth.ControlId}, {"network", network},
                                         {"remote", remote}, {"reason", refusal}});
      proxy::Message answer = proxy::AuthResp{refusal};
      co_await proxy::WriteMsg(*stream, answer, proxy::ioTimeout);
      stream->Close();
      // The client closes once it has read the answer; closing first could lose it.
      co_await core::WithTimeout(ended(session), kRefusalGrace);
      session->Close();
      co_return;
    }
    pending.release();
    add(auth.ControlId, network, session);
    proxy::Message welcome = proxy::AuthResp{};
    if (auto w = co_await proxy::WriteMsg(*stream, welcome, proxy::ioTimeout); !w) {
      remove(auth.ControlId, session);
      session->Close();
      co_return;
    }
    stream->Close();
    stream.reset();
    core::Log().Info("client logged in", {{"controlId", auth.ControlId}, {"network", network},
                                          {"remote", remote}});
    std::weak_ptr<RelayImpl> weak = weak_from_this();
    for (;;) {
      auto next = co_await session->AcceptStream();
      if (!next) break;
      auto ex = (*next)->get_executor();
      core::Spawn(ex, "relay stream", serveStream(weak, auth.ControlId, std::move(*next)));
    }
    remove(auth.ControlId, session);
    session->Close();
    core::Log().Info("client session ended", {{"controlId", auth.ControlId}, {"network", network}});
  }

  // A new login replaces the client's earlier session over the same transport.
  void add(const std::string& id, const std::string& network, const proxy::SessionPtr& session) {
    proxy::SessionPtr replaced;
    {
      std::lock_guard lock(mu_);
      auto& entries = clients_[id];
      for (auto& e : entries) {
        // Entries are kept per network: a client online over two transports has two, and a second
        // login over one of them replaces only that one.
        if (e.network == network) {
          replaced = std::exchange(e.session, session);
          break;
        }
      }
      if (!replaced) entries.push_back(Entry{network, session});
    }
    // Closed after the lock is released. The old session's login() loop then ends and calls
    // remove(), which takes the same mutex.
    if (replaced) replaced->Close();
  }

  void remove(const std::string& id, const proxy::SessionPtr& session) {
    std::lock_guard lock(mu_);
    auto it = clients_.find(id);
    if (it == clients_.end()) return;
    // Matches the session, not just the id: when a replaced session ends, its successor under the
    // same id stays registered. An id without entries is erased, so Clients() does not list it.
    std::erase_if(it->second, [&](const Entry& e) { return e.session == session; });
    if (it->second.empty()) clients_.erase(it);
  }

  // Returns the first open session in the order in which the transports were added, or null.
  // Closed sessions may still be in the table until login() removes them, so they are skipped.
  proxy::SessionPtr find(const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = clients_.find(id);
    if (it == clients_.end()) return nullptr;
    for (auto& e : it->second) {
      if (!e.session->IsClosed()) return e.session;
    }
    return nullptr;
  }

  // Opens a stream to a logged-in client and writes `first` on it.
  asio::awaitable<core::Result<proxy::StreamPtr>> openTo(const std::string& id, proxy::Message first) {
    auto session = find(id);
    if (!session) co_return core::Fail(ErrorKind::kNotExist, "client " + id + " not online");
    auto stream = co_await session->OpenStream();
    if (!stream) co_return std::unexpected(stream.error());
    if (auto w = co_await proxy::WriteMsg(**stream, first, proxy::ioTimeout); !w) {
      co_return std::unexpected(w.error());
    }
    co_return std::move(*stream);
  }

  // A stream a logged-in client opened on its control session: one request.
  asio::awaitable<void> dispatch(std::string from, proxy::StreamPtr stream) {
    auto msg = co_await proxy::ReadMsg(*stream, proxy::ioTimeout);
    if (!msg) {
      core::Log().Debug("read message error", {{"controlId", from}, {"error", msg.error()}});
      co_return;
    }
    if (auto* hop = std::get_if<proxy::ReqHop>(&*msg)) {
      auto targetOp = openTo(hop->ControlId, proxy::StartProxy{hop->TargetAddr});
      auto target = co_await std::move(targetOp);
      proxy::Message answer = proxy::HopResp{target ? std::string() : target.error().text()};
      if (auto w = co_await proxy::WriteMsg(*stream, answer, proxy::ioTimeout); !w || !target) {
        co_return;
      }
      for (core::Conn* c : {static_cast<core::Conn*>(stream.get()), static_cast<core::Conn*>(target->get())}) {
        c->SetReadDeadline(std::nullopt);
        c->SetWriteDeadline(std::nullopt);
      }
      co_await proxy::Join(*stream, **target);
    } else if (auto* push = std::get_if<proxy::ReqPush>(&*msg)) {
      auto targetOp = openTo(push->TargetControlId, *push);
      auto target = co_await std::move(targetOp);
      proxy::Message answer = proxy::PushResp{target ? std::string() : target.error().text()};
      co_await proxy::WriteMsg(*stream, answer, proxy::ioTimeout);
    } else if (auto* hip = std::get_if<proxy::ReqHip>(&*msg)) {
      // The target learns who asks from the login, not from what the asker wrote.
      hip->ControlId = from;
      hip->Addrs = cleanAddrs(hip->Addrs, options_.maxHipAddrs);
      proxy::Message answer = proxy::HipResp{};
      auto target = co_await openTo(hip->TargetControlId, *hip);
      if (!target) {
        answer = proxy::HipResp{target.error().text(), "", std::nullopt};
      } else if (auto r = co_await proxy::ReadMsgInto(**target, answer, proxy::ioTimeout); !r) {
        answer = proxy::HipResp{"read hip response error: " + r.error().text(), "", std::nullopt};
      }
      auto& resp = std::get<proxy::HipResp>(answer);
      resp.Addrs = cleanAddrs(resp.Addrs, options_.maxHipAddrs);
      co_await proxy::WriteMsg(*stream, answer, proxy::ioTimeout);
    } else {
      core::Log().Debug("invalid message", {{"controlId", from}, {"type", std::string(proxy::TypeName(*msg))}});
    }
  }

  asio::any_io_executor executor_;
  Options options_;
  std::unique_ptr<proxy::Listener> listener_;
  std::atomic<std::size_t> pending_{0};
  // Guards clients_ and refuseNext_. It is not recursive, so no method that locks it may be called
  // while it is held.
  mutable std::mutex mu_;
  std::map<std::string, std::vector<Entry>> clients_;
  std::string refuseNext_;
};

}  // namespace

core::Result<AuthRule> AuthRuleFromFile(const std::string& path) {
  auto text = core::ReadFile(path);
  if (!text) return std::unexpected(text.error());
  // A multimap, so one control id may be listed with several tokens, each of them accepted.
  std::multimap<std::string, std::string> accepted;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    // A '#' starts a comment anywhere in a line, so neither an id nor a token can contain one. The
    // line "alpha t1 # note" gives id alpha and token t1, and a line with nothing before the '#'
    // is skipped.
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream fields(line);
    std::string id, token;
    if (!(fields >> id)) continue;
    if (!(fields >> token)) return core::Fail(ErrorKind::kInvalid, path + ": no token for " + id);
    accepted.emplace(id, token);
  }
  // The rule owns the parsed table, so later changes to the file have no effect on it. All entries
  // of the id are visited even after a match. A "*" is special only as a token, not as an id.
  return AuthRule([accepted = std::move(accepted)](const std::string& id, const std::string& token) {
    bool ok = false;
    auto [begin, end] = accepted.equal_range(id);
    for (auto it = begin; it != end; ++it) ok |= it->second == "*" || sameSecret(token, it->second);
    return ok ? std::string() : std::string("invalid control id or token");
  });
}

// Construction and listening are separate steps because weak_from_this() works only once the
// shared_ptr exists. If listening fails, the relay is dropped and the error returned, so a
// returned relay has a listener for Addr().
core::Result<std::shared_ptr<Relay>> Relay::Start(asio::any_io_executor executor, Options options) {
  auto relay = std::make_shared<RelayImpl>(std::move(executor), std::move(options));
  if (auto r = relay->listen(); !r) return std::unexpected(r.error());
  return relay;
}

}  // namespace relay
