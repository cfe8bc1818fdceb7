#include "proxy/client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <utility>
#include <variant>

#include "core/task.h"

namespace proxy {
namespace {

using namespace std::chrono_literals;

std::atomic<core::Logger*> gLogger{nullptr};

core::Logger& tlog() {
  core::Logger* l = gLogger.load();
  return l != nullptr ? *l : core::Log();
}

// A one-shot signal that any thread may give and coroutines await: its timer lives on a strand
// of its own, where both the wait and the wake-up run.
class Event : public std::enable_shared_from_this<Event> {
 public:
  explicit Event(const asio::any_io_executor& executor)
      : strand_(asio::make_strand(executor)), timer_(strand_, std::chrono::steady_clock::time_point::max()) {}

  void Set() {
    {
      std::lock_guard lock(mu_);
      if (set_) return;
      set_ = true;
    }
    asio::post(strand_, [self = shared_from_this()] { self->timer_.cancel(); });
  }

  bool IsSet() const {
    std::lock_guard lock(mu_);
    return set_;
  }

  // Waits for the signal, at most `limit`; true when it was given.
  asio::awaitable<bool> Wait(std::chrono::steady_clock::duration limit = std::chrono::hours(24 * 365)) {
    auto self = shared_from_this();
    // Built apart from the co_await: GCC 12 may destroy temporaries of a co_await expression twice.
    auto waiting = asio::co_spawn(
        strand_,
        [self, limit]() -> asio::awaitable<bool> {
          using namespace asio::experimental::awaitable_operators;
          if (self->IsSet()) co_return true;
          asio::steady_timer sleep(self->strand_, limit);
          co_await (self->timer_.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                    sleep.async_wait(asio::as_tuple(asio::use_awaitable)));
          co_return self->IsSet();
        },
        asio::use_awaitable);
    co_return co_await std::move(waiting);
  }

 private:
  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer timer_;
  mutable std::mutex mu_;
  bool set_ = false;
};

}  // namespace

void SetLogger(core::Logger& logger) { gLogger.store(&logger); }

class ServerHandler;

struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
  Impl(asio::any_io_executor ex, std::string id, fennox_utils::TlsConfig tls, Callbacks cb,
       ClientOptions opts)
      : executor(std::move(ex)), id(std::move(id)), tlsMaterial(std::move(tls)),
        callbacks(std::move(cb)), options(std::move(opts)) {}

  void serverHandlerConnStateChanged();
  asio::awaitable<void> handleStream(StreamPtr stream, std::string remote);
  asio::awaitable<void> handleStartProxy(StreamPtr stream, StartProxy msg, bool answer,
                                         StreamOrigin origin);
  asio::awaitable<void> stop();

  const asio::any_io_executor executor;
  const std::string id;
  const fennox_utils::TlsConfig tlsMaterial;
  const Callbacks callbacks;
  const ClientOptions options;

  mutable std::mutex mu;  // guards the fields below
  bool started = false;
  TlsContextPtr tls;
  std::vector<std::shared_ptr<ServerHandler>> quicServerHandlers;
  std::vector<std::shared_ptr<ServerHandler>> tcpServerHandlers;
  ConnState connState = ConnState::kNotConnected;
};

// Keeps one logged-in control session with one relay over one transport: logs in, serves the
// streams the relay opens, and logs in again when the session ends (at once) or an attempt
// failed (after the retry delay), until stopped or a refused login is given up.
class ServerHandler : public std::enable_shared_from_this<ServerHandler> {
 public:
  ServerHandler(std::shared_ptr<Client::Impl> client, RawAddr addr)
      : client_(std::move(client)), serverAddr_(std::move(addr)),
        stop_(std::make_shared<Event>(client_->executor)),
        finished_(std::make_shared<Event>(client_->executor)) {}

  const RawAddr& serverAddr() const { return serverAddr_; }
  ConnState state() const { return static_cast<ConnState>(state_.load()); }

  void start(std::string token) {
    core::Spawn(client_->executor, "relay handler " + serverAddr_.network + " " + serverAddr_.address,
                keepalive(shared_from_this(), std::move(token)));
  }

  // Ends the control session and any login attempt; the handler then ends on its own.
  void signalStop() {
    SessionPtr session;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      session = session_;
    }
    stop_->Set();
    if (session) session->Close();
  }

  // signalStop, then waits until the handler has ended.
  asio::awaitable<void> stop() {
    signalStop();
    co_await finished_->Wait();
  }

 private:
  void setState(ConnState s) {
    state_.store(static_cast<int>(s));
    client_->serverHandlerConnStateChanged();
  }

  // One login: dial, "Auth", "AuthResp". On success the session is kept in session_.
  asio::awaitable<core::Result<SessionPtr>> run(std::string token, TlsContextPtr tls) {
    auto& log = tlog();
    log.Debug("Start running!", {{"server", serverAddr_.address}, {"network", serverAddr_.network}});
    auto dialOp = DialSession(serverAddr_, client_->options.dialTimeout, tls, client_->options.mux);
    auto dialed = co_await std::move(dialOp);
    if (!dialed) {
      log.Error("dial network " + serverAddr_.network + " server " + serverAddr_.address + " error",
                {{"error", dialed.error()}});
      co_return std::unexpected(dialed.error());
    }
    SessionPtr session = std::move(*dialed);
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
                    auto handled = client->handleStream(std::move(stream), std::move(remote));
                    co_await std::move(handled);
                  }(client_, std::move(*next), remote));
    }
  }

  static asio::awaitable<void> keepalive(std::shared_ptr<ServerHandler> self, std::string token) {
    using namespace asio::experimental::awaitable_operators;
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
      auto attemptOp = self->run(token, tls) || std::move(stopped);
      auto attempt = co_await std::move(attemptOp);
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
  std::mutex mu_;  // guards session_ and stopping_
  SessionPtr session_;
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

asio::awaitable<void> Client::Impl::handleStream(StreamPtr stream, std::string remote) {
  auto& log = tlog();
  log.Debug("try to read message");
  auto msg = co_await ReadMsg(*stream, ioTimeout);
  if (!msg) {
    log.Debug("try to read message error: " + msg.error().text());
    stream->Close();
    co_return;
  }
  log.Debug("read message: " + std::string(TypeName(*msg)));
  if (auto* sp = std::get_if<StartProxy>(&*msg)) {
    auto served = handleStartProxy(std::move(stream), std::move(*sp), false, StreamOrigin{false, remote});
    co_await std::move(served);
    co_return;
  }
  if (auto* push = std::get_if<ReqPush>(&*msg)) {
    if (callbacks.onReqPush) callbacks.onReqPush(*push);
  } else if (std::holds_alternative<ReqHip>(*msg)) {
    // Direct connections are not offered: the asker falls back to the relay.
    Message answer = HipResp{"quic listener not exist", "", std::nullopt};
    co_await WriteMsg(*stream, answer, ioTimeout);
  } else {
    log.Debug("invalid message: " + std::string(TypeName(*msg)));
  }
  stream->Close();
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
  auto served = callbacks.onStartProxy(core::ConnPtr(std::move(stream)), std::move(msg), std::move(origin));
  co_await std::move(served);
}

asio::awaitable<void> Client::Impl::stop() {
  std::vector<std::shared_ptr<ServerHandler>> tcp, quic;
  {
    std::lock_guard lock(mu);
    if (!started) co_return;
    started = false;
    tcp = std::move(tcpServerHandlers);
    quic = std::move(quicServerHandlers);
    tcpServerHandlers.clear();
    quicServerHandlers.clear();
  }
  for (auto& h : tcp) co_await h->stop();
  for (auto& h : quic) co_await h->stop();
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
}

const std::string& Client::Id() const { return impl_->id; }

core::Result<void> Client::Start(const std::string& token, const std::string& /*listenAddr*/,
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
    for (const auto& addr : serverAddrs) {
      impl_->tcpServerHandlers.push_back(std::make_shared<ServerHandler>(impl_, RawAddr{"tcp", addr}));
      impl_->quicServerHandlers.push_back(std::make_shared<ServerHandler>(impl_, RawAddr{"udp", addr}));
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
