#include "proxy/client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <utility>
#include <variant>

#include "core/task.h"
#include "core/timeout.h"
#include "proxy/hip_addrs.h"
#include "proxy/listener.h"
#include "proxy/sessions.h"
#include "proxy/tunnel_log.h"

namespace proxy {
namespace {

using namespace std::chrono_literals;

std::atomic<core::Logger*> gLogger{nullptr};

// A one-shot signal that any thread may give and coroutines await. Each wait is a timer of the
// waiter's own executor, which the signal cancels from there: the waiter's context is the only
// one involved, so a coroutine on a short-lived io_context may wait too, and a wait raced with
// core::FirstOf is cancelled like any timer.
class Event : public std::enable_shared_from_this<Event> {
 public:
  void Set() {
    std::lock_guard lock(mu_);
    if (set_) return;
    set_ = true;
    // Posted under the lock: a waiter that ended meanwhile cannot have left its context yet.
    for (auto& weak : waits_) {
      if (auto timer = weak.lock()) {
        auto ex = timer->get_executor();
        asio::post(ex, [weak] {
          if (auto t = weak.lock()) t->cancel();
        });
      }
    }
    waits_.clear();
  }

  bool IsSet() const {
    std::lock_guard lock(mu_);
    return set_;
  }

  // Waits for the signal, at most `limit`; true when it was given.
  asio::awaitable<bool> Wait(std::chrono::steady_clock::duration limit = std::chrono::hours(24 * 365)) {
    auto self = shared_from_this();
    auto executor = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(executor, limit);
    // The wait begins and is filed under the lock, so a cancel posted by Set can never come
    // first; once the signal is given the wait ends through a posted completion, never by a
    // cancel from here (the waiter may resume on another thread and drop the timer while a
    // cancel is still inside it). The initiation owns nothing: this frame holds the event and
    // the timer until the wait is over.
    auto initiate = [event = this, &timer](auto handler) {
      std::lock_guard lock(event->mu_);
      if (event->set_) {
        asio::post(timer->get_executor(),
                   [h = std::move(handler)]() mutable { std::move(h)(boost::system::error_code{}); });
        return;
      }
      timer->async_wait(std::move(handler));
      event->waits_.push_back(timer);
    };
    auto token = asio::as_tuple(asio::use_awaitable);
    co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(initiate, token);
    std::lock_guard lock(mu_);
    std::erase_if(waits_, [&](const std::weak_ptr<asio::steady_timer>& w) { return w.lock() == timer; });
    co_return set_;
  }

 private:
  mutable std::mutex mu_;
  bool set_ = false;
  std::vector<std::weak_ptr<asio::steady_timer>> waits_;
};

// The host part of host:port; empty when it has none.
std::string hostOf(const std::string& address) {
  auto split = SplitHostPort(address);
  return split ? split->first : std::string();
}

// Whether a ping on the session is answered.
asio::awaitable<bool> answersPing(SessionPtr session) {
  auto pinged = co_await session->Ping();
  co_return pinged.has_value();
}

// Turns the first outcome of several tasks into a wake-up: the first stream offered is kept
// (later ones are handed back to be closed), and once every task has finished without one the
// hand-over closes empty.
class Handover {
 public:
  explicit Handover(int tasks) : done_(std::make_shared<Event>()), pending_(tasks) {}

  // Takes the stream when nothing has been offered yet; otherwise leaves it with the caller.
  bool Offer(StreamPtr& stream) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      stream_ = std::move(stream);
      closed_ = true;
    }
    done_->Set();
    return true;
  }

  // One task has finished.
  void Finish() {
    {
      std::lock_guard lock(mu_);
      if (--pending_ > 0) return;
      closed_ = true;
    }
    done_->Set();
  }

  // The stream offered, or none once every task finished without one.
  asio::awaitable<StreamPtr> Take() {
    co_await done_->Wait();
    std::lock_guard lock(mu_);
    co_return std::move(stream_);
  }

 private:
  const std::shared_ptr<Event> done_;
  std::mutex mu_;
  int pending_;
  bool closed_ = false;
  StreamPtr stream_;
};

const core::Error errLocalAndServerFailed(core::ErrorKind::kUnavailable,
                                          "get proxy stream from local and server failed");

}  // namespace

void SetLogger(core::Logger& logger) { gLogger.store(&logger); }

core::Logger& tlog() {
  core::Logger* l = gLogger.load();
  return l != nullptr ? *l : core::Log();
}

class ServerHandler;

// Our own addresses for an address exchange: the one toward a relay and every interface's.
struct HipAddrs {
  std::string addr;
  std::vector<std::string> addrs;
};

struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
  Impl(asio::any_io_executor ex, std::string id, fennox_utils::TlsConfig tls, Callbacks cb,
       ClientOptions opts)
      : executor(std::move(ex)), id(std::move(id)), tlsMaterial(std::move(tls)),
        callbacks(std::move(cb)), options(std::move(opts)) {}

  void serverHandlerConnStateChanged();
  asio::awaitable<void> handleStream(StreamPtr stream, StreamOrigin origin);
  asio::awaitable<void> handleStartProxy(StreamPtr stream, StartProxy msg, bool answer,
                                         StreamOrigin origin);
  asio::awaitable<void> handleReqHip(Stream& stream, ReqHip msg);
  asio::awaitable<void> stop();
  void clearSessions();

  // Direct sessions.
  asio::awaitable<void> handleConn(std::string network, core::ConnPtr conn);
  asio::awaitable<void> handleSession(SessionPtr session, Sessions& registry, std::string network);
  asio::awaitable<void> handleClient(SessionPtr session, std::string controlId, Sessions& registry,
                                     std::string network);
  bool isStarted() const;
  // The executor of the next session dialled (options.connectionExecutor); none: the caller's.
  asio::any_io_executor sessionExecutor() const {
    return options.connectionExecutor ? options.connectionExecutor() : asio::any_io_executor();
  }
  // Serves a filed session (handleClient) in a task of its own.
  void serveClient(SessionPtr session, std::string controlId, Sessions& registry, std::string network);
  // Files a logged-in session unless the client is stopped or the registry full.
  bool file(Sessions& registry, const std::string& controlId, SessionPtr session);
  asio::awaitable<SessionPtr> liveSession(Sessions& registry, std::string controlId);
  asio::awaitable<SessionPtr> createClientSession(std::vector<std::string> addrs, std::string target);
  asio::awaitable<bool> dialClient(RawAddr addr, std::string target);
  // Our addresses with the port of the listener, the first one on the host of `localAddr`; none
  // without a listener.
  std::optional<HipAddrs> ownAddrs(const std::string& localAddr) const;

  // Outgoing streams.
  std::vector<std::shared_ptr<ServerHandler>> relayHandlers() const;
  asio::awaitable<std::vector<std::string>> runHip(std::string target);
  asio::awaitable<core::Result<StreamPtr>> getProxyStreamFromLocal(StreamPtr stream,
                                                                   std::vector<std::string> addrs,
                                                                   std::string target,
                                                                   std::string targetAddr);
  asio::awaitable<StreamPtr> getProxyStreamFromServers(std::string target, std::string targetAddr);
  asio::awaitable<core::Result<StreamPtr>> getProxyStream(std::string target, std::string targetAddr);

  const asio::any_io_executor executor;
  const std::string id;
  const fennox_utils::TlsConfig tlsMaterial;
  const Callbacks callbacks;
  const ClientOptions options;

  mutable std::mutex mu;  // guards the fields below; taken before a registry's lock
  bool started = false;
  TlsContextPtr tls;
  std::unique_ptr<Listener> listener;
  std::vector<std::shared_ptr<ServerHandler>> quicServerHandlers;
  std::vector<std::shared_ptr<ServerHandler>> tcpServerHandlers;
  ConnState connState = ConnState::kNotConnected;

  Sessions inTcpClientSessions, outTcpClientSessions, inQuicClientSessions, outQuicClientSessions;
  std::atomic<std::size_t> pendingLogins{0};
  std::atomic<bool> pendingFloodLogged{false};
};

// Keeps one logged-in control session with one relay over one transport: logs in, serves the
// streams the relay opens, and logs in again when the session ends (at once) or an attempt
// failed (after the retry delay), until stopped or a refused login is given up.
class ServerHandler : public std::enable_shared_from_this<ServerHandler> {
 public:
  ServerHandler(std::shared_ptr<Client::Impl> client, RawAddr addr)
      : client_(std::move(client)), serverAddr_(std::move(addr)),
        stop_(std::make_shared<Event>()),
        finished_(std::make_shared<Event>()) {}

  const RawAddr& serverAddr() const { return serverAddr_; }
  ConnState state() const { return static_cast<ConnState>(state_.load()); }

  void start(std::string token) {
    core::Spawn(client_->executor, "relay handler " + serverAddr_.network + " " + serverAddr_.address,
                keepalive(shared_from_this(), std::move(token)));
  }

  // Ends the control session and any login attempt; the handler then ends on its own.
  void signalStop() {
    SessionPtr session, loggingIn;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      session = session_;
      loggingIn = loggingIn_;
    }
    stop_->Set();
    if (session) session->Close();
    if (loggingIn) loggingIn->Close();
  }

  // signalStop, then waits until the handler has ended.
  asio::awaitable<void> stop() {
    signalStop();
    co_await finished_->Wait();
  }

  // A stream relayed to the service `targetAddr` of the client `target`.
  asio::awaitable<core::Result<StreamPtr>> getProxyStreamFromServer(std::string target,
                                                                    std::string targetAddr) {
    auto& log = tlog();
    auto stream = co_await openStream("create new hop stream error");
    if (!stream) co_return std::unexpected(stream.error());
    auto hopped = co_await runHop(std::move(*stream), target, targetAddr);
    if (!hopped) {
      log.Error("call run hop error", {{"error", hopped.error()}});
      co_return std::unexpected(hopped.error());
    }
    log.Debug("get proxy stream from server complete!");
    co_return hopped;
  }

  // Asks the relay to deliver `payload` to `target`.
  asio::awaitable<core::Result<void>> pushToServer(std::string target, std::string payload) {
    auto& log = tlog();
    auto stream = co_await openStream("create new hop stream error");
    if (!stream) co_return std::unexpected(stream.error());
    auto exchangeOp = exchange(**stream, ReqPush{target, payload}, PushResp{}, "send reqPushMsg error",
                               "read pushRespMsg error");
    auto answer = co_await std::move(exchangeOp);
    (*stream)->Close();
    if (!answer) co_return std::unexpected(answer.error());
    if (const auto& refusal = std::get<PushResp>(*answer).Error; !refusal.empty()) {
      log.Error("pushRespMsg.Error: " + refusal);
      co_return core::Fail(core::ErrorKind::kUnavailable, refusal);
    }
    log.Debug("write push message to server complete!");
    co_return core::Result<void>{};
  }

  // The direct addresses of `target`, asked of the relay, which hands our own to the target.
  asio::awaitable<core::Result<std::vector<std::string>>> runHip(std::string target) {
    auto& log = tlog();
    SessionPtr session = currentSession();
    if (!session) {
      log.Debug("session nil");
      co_return core::Fail(core::ErrorKind::kUnavailable, "control session == nil");
    }
    auto own = client_->ownAddrs(session->LocalAddr());
    if (!own) co_return core::Fail(core::ErrorKind::kUnavailable, "quic listener == nil");
    auto stream = co_await openStream("create new hip stream error");
    if (!stream) co_return std::unexpected(stream.error());
    ReqHip req{target, client_->id, own->addr, own->addrs};
    log.Debug("reqHipMsg={" + req.TargetControlId + " " + req.ControlId + " " + req.Addr + "}");
    auto exchangeOp = exchange(**stream, std::move(req), HipResp{}, "send reqHipmsg error",
                               "read hipRespMsg error");
    auto answer = co_await std::move(exchangeOp);
    (*stream)->Close();
    if (!answer) co_return std::unexpected(answer.error());
    const auto& resp = std::get<HipResp>(*answer);
    if (!resp.Error.empty()) {
      log.Error("hipRespMsg error", {{"error", resp.Error}});
      co_return core::Fail(core::ErrorKind::kUnavailable, resp.Error);
    }
    co_return peerAddrs(resp.Addrs, resp.Addr, client_->options.maxHipAddrs);
  }

 private:
  SessionPtr currentSession() {
    std::lock_guard lock(mu_);
    return session_;
  }

  // A new stream on the control session; "session not exsit" without one.
  asio::awaitable<core::Result<StreamPtr>> openStream(const char* errorText) {
    SessionPtr session = currentSession();
    if (!session) co_return core::Fail(core::ErrorKind::kUnavailable, "session not exsit");
    auto stream = co_await session->OpenStream();
    if (!stream) tlog().Error(errorText, {{"error", stream.error()}});
    co_return stream;
  }

  // Writes `request` and reads the answer into `answer`'s type, each failure logged with its text.
  static asio::awaitable<core::Result<Message>> exchange(Stream& stream, Message request, Message answer,
                                                         const char* writeError, const char* readError) {
    if (auto w = co_await WriteMsg(stream, request, ioTimeout); !w) {
      tlog().Error(writeError, {{"error", w.error()}});
      co_return std::unexpected(w.error());
    }
    if (auto r = co_await ReadMsgInto(stream, answer, ioTimeout); !r) {
      tlog().Error(readError, {{"error", r.error()}});
      co_return std::unexpected(r.error());
    }
    co_return answer;
  }

  // Asks the relay to join `stream` to the service `targetAddr` of `target`: from then on it
  // carries that service's bytes.
  static asio::awaitable<core::Result<StreamPtr>> runHop(StreamPtr stream, std::string target,
                                                         std::string targetAddr) {
    auto exchangeOp = exchange(*stream, ReqHop{target, targetAddr}, HopResp{}, "send reqHopMsg error",
                               "read hopRespMsg error");
    auto answer = co_await std::move(exchangeOp);
    if (!answer) {
      stream->Close();
      co_return std::unexpected(answer.error());
    }
    if (const auto& refusal = std::get<HopResp>(*answer).Error; !refusal.empty()) {
      stream->Close();
      tlog().Error("hopRespMsg.Error: " + refusal);
      co_return core::Fail(core::ErrorKind::kUnavailable, refusal);
    }
    stream->SetReadDeadline(std::nullopt);
    stream->SetWriteDeadline(std::nullopt);
    co_return stream;
  }

  void setState(ConnState s) {
    state_.store(static_cast<int>(s));
    client_->serverHandlerConnStateChanged();
  }

  // Files a session whose login is under way, so that a stop closes it too: when the stop and
  // the login end at once, the race between them drops the login's outcome. False once stopping.
  bool track(const SessionPtr& session) {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    loggingIn_ = session;
    return true;
  }

  // One login: dial, "Auth", "AuthResp". On success the session is kept in session_.
  asio::awaitable<core::Result<SessionPtr>> run(std::string token, TlsContextPtr tls) {
    auto& log = tlog();
    log.Debug("Start running!", {{"server", serverAddr_.address}, {"network", serverAddr_.network}});
    auto dialed = co_await DialSession(serverAddr_, client_->options.dialTimeout, tls, client_->options.mux,
                                       client_->sessionExecutor());
    if (!dialed) {
      log.Error("dial network " + serverAddr_.network + " server " + serverAddr_.address + " error",
                {{"error", dialed.error()}});
      co_return std::unexpected(dialed.error());
    }
    SessionPtr session = std::move(*dialed);
    if (!track(session)) {
      session->Close();
      co_return std::unexpected(ErrSessionShutdown);
    }
    log.Debug("using " + serverAddr_.address + " as proxy server");
    auto stream = co_await session->OpenStream();
    if (!stream) {
      log.Error("create new stream error", {{"error", stream.error()}});
      session->Close();
      co_return std::unexpected(stream.error());
    }
    Message auth = Auth{client_->id, token};
    if (auto w = co_await WriteMsg(**stream, auth, ioTimeout); !w) {
      log.Error("write message error", {{"error", w.error()}});
      session->Close();
      co_return std::unexpected(w.error());
    }
    Message resp = AuthResp{};
    if (auto r = co_await ReadMsgInto(**stream, resp, ioTimeout); !r) {
      log.Error("read auth response message error", {{"error", r.error()}});
      session->Close();
      co_return std::unexpected(r.error());
    }
    if (const auto& refusal = std::get<AuthResp>(resp).Error; !refusal.empty()) {
      log.Error("auth response with error", {{"error", refusal}});
      (*stream)->Close();
      session->Close();
      co_return std::unexpected(AuthError(refusal));
    }
    (*stream)->Close();
    log.Debug("authenticated with server client id: " + client_->id);
    co_return session;
  }

  // Serves the streams the relay opens until the session ends.
  asio::awaitable<void> runHandle(SessionPtr session) {
    std::string remote = session->RemoteAddr();
    for (;;) {
      auto next = co_await session->AcceptStream();
      if (!next) {
        tlog().Debug("accept new stream error address " + remote, {{"error", next.error()}});
        co_return;
      }
      auto ex = (*next)->get_executor();
      core::Spawn(ex, "relay stream",
                  [](std::shared_ptr<Client::Impl> client, StreamPtr stream,
                     std::string remote) -> asio::awaitable<void> {
                    co_await client->handleStream(std::move(stream), StreamOrigin{false, std::move(remote)});
                  }(client_, std::move(*next), remote));
    }
  }

  static asio::awaitable<void> keepalive(std::shared_ptr<ServerHandler> self, std::string token) {
    auto& log = tlog();
    TlsContextPtr tls;
    {
      std::lock_guard lock(self->client_->mu);
      tls = self->client_->tls;
    }
    for (;;) {
      if (self->stop_->IsSet()) break;
      self->setState(ConnState::kConnecting);
      auto stopped = self->stop_->Wait();
      auto attempt = co_await core::FirstOf(self->run(token, tls), std::move(stopped));
      {
        std::lock_guard lock(self->mu_);
        self->loggingIn_.reset();
      }
      if (attempt.index() == 1) break;
      auto& result = std::get<0>(attempt);
      if (result) {
        SessionPtr session = *result;
        {
          std::lock_guard lock(self->mu_);
          if (self->stopping_) {
            session->Close();
            break;
          }
          self->session_ = session;
        }
        self->setState(ConnState::kConnected);
        co_await self->runHandle(session);
        session->Close();
        {
          std::lock_guard lock(self->mu_);
          if (self->session_ == session) self->session_.reset();
        }
        continue;  // the session ended: log in again at once
      }
      if (IsAuthError(result.error())) {
        if (!self->client_->callbacks.onAuthErr(result.error())) {
          log.Error("Run with auth error", {{"error", result.error()}});
          auto client = self->client_;
          core::Spawn(client->executor, "client stop after refused login",
                      [](std::shared_ptr<Client::Impl> c) -> asio::awaitable<void> {
                        co_await c->stop();
                      }(client));
          break;
        }
      }
      if (self->stop_->IsSet()) break;
      char delay[32];
      std::snprintf(delay, sizeof delay, "%.2f",
                    std::chrono::duration<double>(self->client_->options.retryDelay).count());
      log.Error("Run with error: " + result.error().text() + " \nWait for " + delay +
                " seconds to reconnect");
      if (co_await self->stop_->Wait(self->client_->options.retryDelay)) break;
    }
    self->setState(ConnState::kNotConnected);
    self->finished_->Set();
  }

  const std::shared_ptr<Client::Impl> client_;
  const RawAddr serverAddr_;
  const std::shared_ptr<Event> stop_;
  const std::shared_ptr<Event> finished_;
  std::atomic<int> state_{0};
  std::mutex mu_;  // guards session_, loggingIn_ and stopping_
  SessionPtr session_;
  SessionPtr loggingIn_;
  bool stopping_ = false;
};

void Client::Impl::serverHandlerConnStateChanged() {
  ConnState aggregate = ConnState::kNotConnected;
  OnConnStateChanged notify;
  {
    std::lock_guard lock(mu);
    for (const auto* list : {&quicServerHandlers, &tcpServerHandlers}) {
      for (const auto& h : *list) {
        if (h->state() > aggregate) aggregate = h->state();
      }
    }
    if (aggregate == connState) return;
    connState = aggregate;
    notify = callbacks.onConnStateChanged;
  }
  if (notify) {
    core::Spawn(executor, "conn state changed", [](OnConnStateChanged f, ConnState s) -> asio::awaitable<void> {
      f(s);
      co_return;
    }(std::move(notify), aggregate));
  }
}

// The first message of a stream a relay or a peer opened. Relays also ask for our addresses;
// anything else is not acted upon and its stream closed.
asio::awaitable<void> Client::Impl::handleStream(StreamPtr stream, StreamOrigin origin) {
  auto& log = tlog();
  log.Debug(origin.direct ? "begin handle stream" : "try to read message");
  auto msg = co_await ReadMsg(*stream, ioTimeout);
  if (!msg) {
    if (origin.direct) {
      log.Error("read message from remote address " + origin.remoteAddr + " error", {{"error", msg.error()}});
    } else {
      log.Debug("try to read message error: " + msg.error().text());
    }
    stream->Close();
    co_return;
  }
  log.Debug("read message: " + std::string(TypeName(*msg)));
  if (auto* sp = std::get_if<StartProxy>(&*msg)) {
    bool answer = origin.direct;
    co_await handleStartProxy(std::move(stream), std::move(*sp), answer, std::move(origin));
    co_return;
  }
  if (auto* push = std::get_if<ReqPush>(&*msg)) {
    if (callbacks.onReqPush) callbacks.onReqPush(*push);
  } else if (auto* hip = std::get_if<ReqHip>(&*msg); hip != nullptr && !origin.direct) {
    co_await handleReqHip(*stream, std::move(*hip));
  } else {
    log.Debug("invalid message: " + std::string(TypeName(*msg)));
  }
  stream->Close();
}

std::optional<HipAddrs> Client::Impl::ownAddrs(const std::string& localAddr) const {
  std::string listening;
  {
    std::lock_guard lock(mu);
    if (!listener) return std::nullopt;
    listening = listener->Addr().address;
  }
  auto split = SplitHostPort(listening);
  if (!split) return std::nullopt;
  const std::string& port = split->second;
  HipAddrs own;
  own.addr = joinHostPort(hostOf(localAddr), port);
  for (const auto& ip : interfaceAddrs()) own.addrs.push_back(joinHostPort(ip, port));
  own.addrs = distinctAddrs(own.addrs, options.maxHipAddrs);
  return own;
}

// A relay asks, for another client, how we are reached directly: we answer with our addresses
// and dial the asker's at the same time, so that whichever side can reach the other opens the
// session.
asio::awaitable<void> Client::Impl::handleReqHip(Stream& stream, ReqHip msg) {
  auto& log = tlog();
  auto own = ownAddrs(stream.LocalAddr());
  if (!own) {
    Message refusal = HipResp{"quic listener not exist", "", std::nullopt};
    co_await WriteMsg(stream, refusal, ioTimeout);
    co_return;
  }
  log.Debug("hipRespMsg={" + own->addr + "}");
  Message answer = HipResp{"", own->addr, own->addrs};
  if (auto w = co_await WriteMsg(stream, answer, ioTimeout); !w) {
    log.Error("write hip response error", {{"error", w.error()}});
    co_return;
  }
  if (msg.ControlId.empty() || msg.ControlId == id) co_return;
  auto addrs = peerAddrs(msg.Addrs, msg.Addr, options.maxHipAddrs);
  core::Spawn(executor, "dial back " + msg.ControlId,
              [](std::shared_ptr<Impl> self, std::vector<std::string> addrs,
                 std::string target) -> asio::awaitable<void> {
                co_await self->createClientSession(std::move(addrs), std::move(target));
              }(shared_from_this(), std::move(addrs), std::move(msg.ControlId)));
}

asio::awaitable<void> Client::Impl::handleStartProxy(StreamPtr stream, StartProxy msg, bool answer,
                                                     StreamOrigin origin) {
  if (answer) {
    Message resp = StartProxyResp{true};
    if (auto w = co_await WriteMsg(*stream, resp, ioTimeout); !w) {
      tlog().Error("write start proxy response error", {{"error", w.error()}});
      stream->Close();
      co_return;
    }
  }
  stream->SetReadDeadline(std::nullopt);
  stream->SetWriteDeadline(std::nullopt);
  if (!callbacks.onStartProxy) {
    stream->Close();
    co_return;
  }
  co_await callbacks.onStartProxy(core::ConnPtr(std::move(stream)), std::move(msg), std::move(origin));
}

// A connection on the direct listener: a peer's session, served once it has logged in.
asio::awaitable<void> Client::Impl::handleConn(std::string network, core::ConnPtr conn) {
  auto& log = tlog();
  log.Debug("new connection from network " + network + " address " + conn->RemoteAddr());
  Sessions* registry = network == "tcp"    ? &inTcpClientSessions
                       : network == "quic" ? &inQuicClientSessions
                                           : nullptr;
  if (registry == nullptr) {
    conn->Close();
    co_return;
  }
  // Sessions not yet logged in are bounded, so that a flood of connections holds little.
  if (pendingLogins.fetch_add(1) >= options.maxPendingLogins) {
    pendingLogins.fetch_sub(1);
    if (!pendingFloodLogged.exchange(true)) {
      log.Warning("too many direct connections waiting to log in, closing new ones");
    }
    conn->Close();
    co_return;
  }
  struct Pending {
    Impl& self;
    // Once every waiting login is over, the next flood is logged again.
    ~Pending() {
      if (self.pendingLogins.fetch_sub(1) == 1) self.pendingFloodLogged = false;
    }
  } pending{*this};
  SessionPtr session = NewSession(std::move(conn), Role::kServer, options.mux);
  co_await handleSession(session, *registry, network);
}

// The login of a direct session: "Auth" on its first stream, answered; a refused login is held
// open for a while so that the peer reads why, then closed.
asio::awaitable<void> Client::Impl::handleSession(SessionPtr session, Sessions& registry,
                                                  std::string network) {
  auto& log = tlog();
  // A peer that opens no stream or sends no "Auth" in time loses its session.
  asio::steady_timer loginDeadline(executor, options.loginTimeout);
  loginDeadline.async_wait([session](boost::system::error_code ec) {
    if (!ec) session->Close();
  });
  log.Debug("try to accept stream");
  auto stream = co_await session->AcceptStream();
  if (!stream) {
    log.Error("try to accept stream error", {{"error", stream.error()}});
    session->Close();
    co_return;
  }
  log.Debug("try to read message");
  Message msg = Auth{};
  if (auto r = co_await ReadMsgInto(**stream, msg, options.loginTimeout); !r) {
    session->Close();
    log.Error("read auth message error", {{"error", r.error()}});
    co_return;
  }
  loginDeadline.cancel();
  const std::string controlId = std::get<Auth>(msg).ControlId;

  std::string refusal;
  if (controlId == id) {
    refusal = "myself";
  } else if (!isStarted()) {
    refusal = "shutdown";
  } else {
    // A peer logging in again while its old session still answers keeps the old one.
    if (co_await liveSession(registry, controlId)) {
      refusal = "duplicate";
    } else if (!file(registry, controlId, session)) {
      refusal = isStarted() ? "too many sessions" : "shutdown";
    }
  }
  if (refusal.empty()) {
    Message ok = AuthResp{};
    if (auto w = co_await WriteMsg(**stream, ok, ioTimeout); !w) {
      log.Error("write auth response message error", {{"error", w.error()}});
      registry.FindAndDelete(controlId, session);
      session->Close();
      co_return;
    }
    (*stream)->Close();
    serveClient(session, controlId, registry, network);
    co_return;
  }
  Message refused = AuthResp{refusal};
  co_await WriteMsg(**stream, refused, ioTimeout);
  asio::steady_timer hold(executor, options.refusedHold);
  hold.async_wait([session](boost::system::error_code ec) {
    if (!ec) session->Close();
  });
  co_await session->Done();
  session->Close();
}

bool Client::Impl::isStarted() const {
  std::lock_guard lock(mu);
  return started;
}

void Client::Impl::serveClient(SessionPtr session, std::string controlId, Sessions& registry,
                               std::string network) {
  tlog().Debug("store client session with remote network " + network + " address " + session->RemoteAddr());
  core::Spawn(executor, "direct session " + controlId,
              [](std::shared_ptr<Impl> self, SessionPtr s, std::string controlId, Sessions& registry,
                 std::string network) -> asio::awaitable<void> {
                co_await self->handleClient(std::move(s), std::move(controlId), registry, std::move(network));
              }(shared_from_this(), std::move(session), std::move(controlId), registry, std::move(network)));
}

bool Client::Impl::file(Sessions& registry, const std::string& controlId, SessionPtr session) {
  std::lock_guard lock(mu);
  if (!started) return false;
  return registry.Store(controlId, std::move(session), options.maxDirectSessions);
}

// Serves the streams a peer opens on a direct session until the session ends.
asio::awaitable<void> Client::Impl::handleClient(SessionPtr session, std::string controlId,
                                                 Sessions& registry, std::string network) {
  auto& log = tlog();
  const std::string remote = session->RemoteAddr();
  for (;;) {
    log.Debug("try to accept stream from remote address " + remote);
    auto next = co_await session->AcceptStream();
    if (!next) {
      registry.FindAndDelete(controlId, session);
      session->Close();
      log.Error("session accept stream error with remote network " + network + " address " + remote,
                {{"error", next.error()}});
      co_return;
    }
    auto ex = (*next)->get_executor();
    core::Spawn(ex, "direct stream",
                [](std::shared_ptr<Impl> self, StreamPtr stream, std::string remote) -> asio::awaitable<void> {
                  co_await self->handleStream(std::move(stream), StreamOrigin{true, std::move(remote)});
                }(shared_from_this(), std::move(*next), remote));
  }
}

// The filed session of `controlId` when it answers a ping; a dead one is dropped.
asio::awaitable<SessionPtr> Client::Impl::liveSession(Sessions& registry, std::string controlId) {
  SessionPtr session = registry.Load(controlId);
  if (!session) co_return nullptr;
  if (co_await answersPing(session)) co_return session;
  registry.FindAndDelete(controlId, session);
  session->Close();
  co_return nullptr;
}

// A live direct session with `target`: one already filed, else the first of dials at every
// address over both transports (the others, when they succeed too, are filed as well).
asio::awaitable<SessionPtr> Client::Impl::createClientSession(std::vector<std::string> addrs,
                                                              std::string target) {
  if (addrs.empty()) co_return nullptr;
  const std::array<Sessions*, 4> order = {&outQuicClientSessions, &inQuicClientSessions,
                                          &outTcpClientSessions, &inTcpClientSessions};
  auto findLive = [this, order](std::string controlId) -> asio::awaitable<SessionPtr> {
    for (Sessions* registry : order) {
      if (auto s = co_await liveSession(*registry, controlId)) co_return s;
    }
    co_return nullptr;
  };
  if (auto found = co_await findLive(target)) co_return found;

  // Wakes the caller at the first success or once every dial has finished.
  struct Dials {
    explicit Dials(int n) : done(std::make_shared<Event>()), pending(n) {}
    std::shared_ptr<Event> done;
    std::atomic<int> pending;
  };
  auto dials = std::make_shared<Dials>(static_cast<int>(addrs.size() * 2));
  for (const auto& addr : addrs) {
    for (const char* network : {"udp", "tcp"}) {
      core::Spawn(executor, "dial client " + target,
                  [](std::shared_ptr<Impl> self, std::shared_ptr<Dials> dials, RawAddr addr,
                     std::string target) -> asio::awaitable<void> {
                    bool ok = co_await self->dialClient(std::move(addr), std::move(target));
                    if (dials->pending.fetch_sub(1) == 1 || ok) dials->done->Set();
                  }(shared_from_this(), dials, RawAddr{network, addr}, target));
    }
  }
  co_await dials->done->Wait();
  co_return co_await findLive(target);
}

// One dial of a direct session toward `target` at `addr`, logged in and filed as outgoing.
asio::awaitable<bool> Client::Impl::dialClient(RawAddr addr, std::string target) {
  auto& log = tlog();
  log.Debug("try to dial client network " + addr.network + " address " + addr.address);
  TlsContextPtr ctx;
  {
    std::lock_guard lock(mu);
    ctx = tls;
  }
  auto dialed = co_await DialSession(addr, options.dialTimeout, ctx, options.mux, sessionExecutor());
  if (!dialed) {
    log.Error("dial with network " + addr.network + " address " + addr.address + " error",
              {{"error", dialed.error()}});
    co_return false;
  }
  SessionPtr session = std::move(*dialed);
  auto stream = co_await session->OpenStream();
  if (!stream) {
    session->Close();
    log.Error("session open stream error", {{"error", stream.error()}});
    co_return false;
  }
  Message auth = Auth{id, ""};
  if (auto w = co_await WriteMsg(**stream, auth, ioTimeout); !w) {
    session->Close();
    log.Error("stream write auth message error", {{"error", w.error()}});
    co_return false;
  }
  Message resp = AuthResp{};
  if (auto r = co_await ReadMsgInto(**stream, resp, ioTimeout); !r) {
    session->Close();
    log.Error("read auth response message error", {{"error", r.error()}});
    co_return false;
  }
  if (const auto& refusal = std::get<AuthResp>(resp).Error; !refusal.empty()) {
    session->Close();
    log.Error("auth response message error", {{"error", refusal}});
    co_return false;
  }
  (*stream)->Close();
  Sessions& registry = addr.network == "udp" ? outQuicClientSessions : outTcpClientSessions;
  if (!file(registry, target, session)) {
    session->Close();
    co_return false;
  }
  const std::string network = addr.network == "udp" ? "quic" : "tcp";
  serveClient(session, target, registry, network);
  co_return true;
}

std::vector<std::shared_ptr<ServerHandler>> Client::Impl::relayHandlers() const {
  std::lock_guard lock(mu);
  auto all = quicServerHandlers;
  all.insert(all.end(), tcpServerHandlers.begin(), tcpServerHandlers.end());
  return all;
}

// The first relay's answer about the direct addresses of `target`; none when every relay failed.
asio::awaitable<std::vector<std::string>> Client::Impl::runHip(std::string target) {
  for (const auto& handler : relayHandlers()) {
    if (auto addrs = co_await handler->runHip(target)) co_return std::move(*addrs);
  }
  tlog().Warning("run hip to clientId " + target + " error",
                 {{"error", core::Error(core::ErrorKind::kUnavailable, "run hip " + target + " error")}});
  co_return std::vector<std::string>{};
}

// "StartProxy" on a direct stream (on `stream`, or on a new one of a direct session made for the
// purpose), answered with success: then the stream carries the service's bytes.
asio::awaitable<core::Result<StreamPtr>> Client::Impl::getProxyStreamFromLocal(
    StreamPtr stream, std::vector<std::string> addrs, std::string target, std::string targetAddr) {
  auto& log = tlog();
  if (!stream) {
    SessionPtr session = co_await createClientSession(std::move(addrs), target);
    if (!session) co_return core::Fail(core::ErrorKind::kUnavailable, "could not create client session");
    auto opened = co_await session->OpenStream();
    if (!opened) co_return std::unexpected(opened.error());
    stream = std::move(*opened);
  }
  Message start = StartProxy{targetAddr};
  if (auto w = co_await WriteMsg(*stream, start, ioTimeout); !w) {
    stream->Close();
    log.Error("send reqHopMsg error", {{"error", w.error()}});
    co_return std::unexpected(w.error());
  }
  Message resp = StartProxyResp{};
  if (auto r = co_await ReadMsgInto(*stream, resp, ioTimeout); !r) {
    stream->Close();
    log.Error("read startProxyRespMsg error", {{"error", r.error()}});
    co_return std::unexpected(r.error());
  }
  if (!std::get<StartProxyResp>(resp).Success) {
    stream->Close();
    co_return std::unexpected(errInvalidStartProxyResp);
  }
  stream->SetReadDeadline(std::nullopt);
  stream->SetWriteDeadline(std::nullopt);
  log.Debug("get proxy stream from local complete!");
  co_return stream;
}

// A stream relayed by the first relay that opens one, QUIC handlers first; none when all fail.
asio::awaitable<StreamPtr> Client::Impl::getProxyStreamFromServers(std::string target,
                                                                  std::string targetAddr) {
  for (const auto& handler : relayHandlers()) {
    auto relayedOp = handler->getProxyStreamFromServer(target, targetAddr);
    if (auto relayed = co_await std::move(relayedOp)) co_return std::move(*relayed);
  }
  co_return nullptr;
}

asio::awaitable<core::Result<StreamPtr>> Client::Impl::getProxyStream(std::string target,
                                                                      std::string targetAddr) {
  auto& log = tlog();
  if (!options.directSessions) {
    auto relayedOp = getProxyStreamFromServers(target, targetAddr);
    StreamPtr relayed = co_await std::move(relayedOp);
    if (!relayed) co_return std::unexpected(errLocalAndServerFailed);
    co_return relayed;
  }
  std::vector<std::string> addrs = co_await runHip(target);

  // Direct sessions already open come first.
  for (Sessions* registry : {&inQuicClientSessions, &outQuicClientSessions, &inTcpClientSessions,
                             &outTcpClientSessions}) {
    SessionPtr session = registry->Load(target);
    if (!session) continue;
    auto opened = co_await session->OpenStream();
    if (!opened) {
      registry->FindAndDelete(target, session);
      session->Close();
      continue;
    }
    auto localOp = getProxyStreamFromLocal(std::move(*opened), {}, target, targetAddr);
    auto local = co_await std::move(localOp);
    if (local) {
      log.Debug("get proxy stream with remote addr " + (*local)->RemoteAddr());
      co_return local;
    }
    if (!local.error().Is(errInvalidStartProxyResp)) {
      registry->FindAndDelete(target, session);
      session->Close();
    }
  }

  // Then a new direct session and the relays race; the first stream wins, the others close.
  auto handover = std::make_shared<Handover>(2);
  core::Spawn(executor, "proxy stream from local",
              [](std::shared_ptr<Impl> self, std::shared_ptr<Handover> handover, std::vector<std::string> addrs,
                 std::string target, std::string targetAddr) -> asio::awaitable<void> {
                auto localOp = self->getProxyStreamFromLocal(nullptr, std::move(addrs), target, targetAddr);
                auto local = co_await std::move(localOp);
                if (!local) {
                  tlog().Error("get proxy stream from local error", {{"error", local.error()}});
                } else if (!handover->Offer(*local)) {
                  (*local)->Close();
                }
                handover->Finish();
              }(shared_from_this(), handover, std::move(addrs), target, targetAddr));
  core::Spawn(executor, "proxy stream from server",
              [](std::shared_ptr<Impl> self, std::shared_ptr<Handover> handover, std::string target,
                 std::string targetAddr) -> asio::awaitable<void> {
                auto relayedOp = self->getProxyStreamFromServers(target, targetAddr);
                // The first relayed stream decides the race either way.
                if (StreamPtr relayed = co_await std::move(relayedOp); relayed && !handover->Offer(relayed)) {
                  relayed->Close();
                }
                handover->Finish();
              }(shared_from_this(), handover, target, targetAddr));
  StreamPtr stream = co_await handover->Take();
  if (!stream) co_return std::unexpected(errLocalAndServerFailed);
  log.Debug("get proxy stream with remote addr " + stream->RemoteAddr());
  co_return stream;
}

asio::awaitable<void> Client::Impl::stop() {
  std::vector<std::shared_ptr<ServerHandler>> tcp, quic;
  std::unique_ptr<Listener> closing;
  {
    std::lock_guard lock(mu);
    if (!started) co_return;
    started = false;
    tcp = std::move(tcpServerHandlers);
    quic = std::move(quicServerHandlers);
    tcpServerHandlers.clear();
    quicServerHandlers.clear();
    closing = std::move(listener);
  }
  for (auto& h : tcp) co_await h->stop();
  for (auto& h : quic) co_await h->stop();
  if (closing) closing->Close();
  clearSessions();
}

void Client::Impl::clearSessions() {
  outTcpClientSessions.Clear();
  outQuicClientSessions.Clear();
  inQuicClientSessions.Clear();
  inTcpClientSessions.Clear();
}

Client::Client(asio::any_io_executor executor, std::string id, fennox_utils::TlsConfig tls,
               Callbacks callbacks, ClientOptions options)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(id), std::move(tls),
                                   std::move(callbacks), std::move(options))) {}

// Without a Stop the handlers are told to end and let go of, so that they do not keep the
// client's state (which holds them) alive once their tasks are over.
Client::~Client() {
  std::vector<std::shared_ptr<ServerHandler>> handlers;
  {
    std::lock_guard lock(impl_->mu);
    impl_->started = false;
    handlers = std::move(impl_->quicServerHandlers);
    handlers.insert(handlers.end(), impl_->tcpServerHandlers.begin(), impl_->tcpServerHandlers.end());
    impl_->quicServerHandlers.clear();
    impl_->tcpServerHandlers.clear();
  }
  for (const auto& h : handlers) h->signalStop();
  std::unique_ptr<Listener> closing;
  {
    std::lock_guard lock(impl_->mu);
    closing = std::move(impl_->listener);
  }
  if (closing) closing->Close();
  impl_->clearSessions();
}

const std::string& Client::Id() const { return impl_->id; }

namespace {

// A connection on the direct listener, served while the client is there.
asio::awaitable<void> serveDirectConn(std::weak_ptr<Client::Impl> client, std::string network,
                                      core::ConnPtr conn) {
  auto self = client.lock();
  if (!self) co_return;
  co_await self->handleConn(std::move(network), std::move(conn));
}

}  // namespace

core::Result<void> Client::Start(const std::string& token, const std::string& listenAddr,
                                 const std::vector<std::string>& serverAddrs) {
  std::vector<std::shared_ptr<ServerHandler>> all;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->started) return core::Fail(core::ErrorKind::kExist, "client started duplicate");
    if (!impl_->tls) {
      auto tls = NewClientTlsContext(impl_->tlsMaterial);
      if (!tls) {
        tlog().Error("create tls config error", {{"error", tls.error()}});
        return std::unexpected(tls.error());
      }
      impl_->tls = *tls;
    }
    if (impl_->options.directSessions) {
      // Every interface, at the port asked for.
      auto hostPort = SplitHostPort(listenAddr);
      if (!hostPort) return std::unexpected(hostPort.error());
      std::weak_ptr<Impl> weak = impl_;
      ListenerOptions listenerOptions;
      listenerOptions.connectionExecutor = impl_->options.connectionExecutor;
      auto listening = NewListener(
          impl_->executor, ":" + hostPort->second, impl_->tlsMaterial,
          [weak](std::string network, core::ConnPtr conn) {
            return serveDirectConn(weak, std::move(network), std::move(conn));
          },
          std::move(listenerOptions));
      if (!listening) {
        tlog().Error("create listener error", {{"error", listening.error()}});
        return std::unexpected(listening.error());
      }
      impl_->listener = std::move(*listening);
    }
    const auto& relayOver = impl_->options.relayNetworks;
    const bool overTcp = std::ranges::find(relayOver, "tcp") != relayOver.end();
    const bool overQuic = std::ranges::find(relayOver, "udp") != relayOver.end();
    for (const auto& addr : serverAddrs) {
      if (overTcp) impl_->tcpServerHandlers.push_back(std::make_shared<ServerHandler>(impl_, RawAddr{"tcp", addr}));
      if (overQuic) impl_->quicServerHandlers.push_back(std::make_shared<ServerHandler>(impl_, RawAddr{"udp", addr}));
    }
    impl_->started = true;
    all = impl_->quicServerHandlers;
    all.insert(all.end(), impl_->tcpServerHandlers.begin(), impl_->tcpServerHandlers.end());
  }
  for (auto& h : all) h->start(token);
  return {};
}

asio::awaitable<void> Client::Stop() {
  auto impl = impl_;
  co_await impl->stop();
}

asio::awaitable<core::Result<StreamPtr>> Client::GetProxyStream(std::string target, std::string targetAddr) {
  auto impl = impl_;
  co_return co_await impl->getProxyStream(std::move(target), std::move(targetAddr));
}

asio::awaitable<core::Result<void>> Client::RunProxy(core::ConnPtr conn, std::string target,
                                                     std::string targetAddr) {
  auto impl = impl_;
  if (target == impl->id) co_return core::Fail(core::ErrorKind::kInvalid, "try to proxy myself");
  auto stream = co_await impl->getProxyStream(std::move(target), std::move(targetAddr));
  if (!stream) {
    tlog().Error("get proxy stream error", {{"error", stream.error()}});
    co_return std::unexpected(stream.error());
  }
  conn->SetReadDeadline(std::nullopt);
  conn->SetWriteDeadline(std::nullopt);
  auto [toConn, toStream] = co_await Join(*conn, **stream);
  tlog().Debug("pipe over [bytesToConn]: " + std::to_string(toConn) +
               " [bytesToPxyConn]: " + std::to_string(toStream));
  (*stream)->Close();
  co_return core::Result<void>{};
}

asio::awaitable<core::Result<void>> Client::Push(std::string target, std::string payload) {
  auto impl = impl_;
  if (target == impl->id) co_return core::Fail(core::ErrorKind::kInvalid, "try to push myself");
  for (const auto& handler : impl->relayHandlers()) {
    if (co_await handler->pushToServer(target, payload)) co_return core::Result<void>{};
  }
  core::Error failed(core::ErrorKind::kUnavailable, "push to server " + target + " payload " + payload + " error");
  tlog().Error("push to server error", {{"error", failed}});
  co_return std::unexpected(failed);
}

std::string Client::ListenAddr() const {
  std::lock_guard lock(impl_->mu);
  return impl_->listener ? impl_->listener->Addr().address : std::string();
}

std::size_t Client::DirectSessions() const {
  return impl_->inTcpClientSessions.Size() + impl_->outTcpClientSessions.Size() +
         impl_->inQuicClientSessions.Size() + impl_->outQuicClientSessions.Size();
}

bool Client::HasDirectSession(const std::string& target, bool incoming) const {
  if (incoming) return impl_->inTcpClientSessions.Load(target) || impl_->inQuicClientSessions.Load(target);
  return impl_->outTcpClientSessions.Load(target) || impl_->outQuicClientSessions.Load(target);
}

bool Client::Started() const {
  std::lock_guard lock(impl_->mu);
  return impl_->started;
}

ConnState Client::State() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connState;
}

std::vector<HandlerState> Client::Handlers() const {
  std::lock_guard lock(impl_->mu);
  std::vector<HandlerState> out;
  for (const auto* list : {&impl_->quicServerHandlers, &impl_->tcpServerHandlers}) {
    for (const auto& h : *list) out.push_back({h->serverAddr(), h->state()});
  }
  return out;
}

}  // namespace proxy
