#include "proxy/mux.h"

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/task.h"
#include "core/timeout.h"
#include "proxy/frame.h"
#include "proxy/read_buffer.h"

namespace proxy {

namespace {
// These objects serve through their addresses: all four hold the same value, yet each gives one of
// the errors below a pointer of its own.
const char kShutdownId = 0, kResetId = 0, kGoAwayId = 0, kExhaustedId = 0;
}  // namespace

const core::Error ErrSessionShutdown =
    core::Error::Shared(core::ErrorKind::kClosed, "session shutdown", &kShutdownId);
const core::Error ErrStreamReset =
    core::Error::Shared(core::ErrorKind::kClosed, "stream reset", &kResetId);
const core::Error ErrRemoteGoAway = core::Error::Shared(
    core::ErrorKind::kUnavailable, "remote end is not accepting connections", &kGoAwayId);
const core::Error ErrStreamsExhausted =
    core::Error::Shared(core::ErrorKind::kUnavailable, "streams exhausted", &kExhaustedId);

// Multi-byte fields go out with the high byte first, after a leading zero that serves as the
// version. Stream id 258, for example, becomes 00 00 01 02.
std::array<unsigned char, kHeaderSize> FrameHeader::Encode() const {
  return {0,
          static_cast<unsigned char>(type),
          static_cast<unsigned char>(flags >> 8),
          static_cast<unsigned char>(flags),
          static_cast<unsigned char>(streamId >> 24),
          static_cast<unsigned char>(streamId >> 16),
          static_cast<unsigned char>(streamId >> 8),
          static_cast<unsigned char>(streamId),
          static_cast<unsigned char>(length >> 24),
          static_cast<unsigned char>(length >> 16),
          static_cast<unsigned char>(length >> 8),
          static_cast<unsigned char>(length)};
}

// Reverses Encode and refuses an unknown version or a type above kGoAway. Flags, stream id and
// length are passed on unchecked; the frame handlers judge those.
std::optional<FrameHeader> FrameHeader::Decode(const std::array<unsigned char, kHeaderSize>& b) {
  if (b[0] != 0 || b[1] > static_cast<unsigned char>(FrameType::kGoAway)) return std::nullopt;
  // The casts come before the shifts because an unsigned char would otherwise be promoted to
  // signed int, and a byte of 0x80 or more shifted by 24 would reach the sign bit.
  auto be32 = [&](std::size_t i) {
    return static_cast<std::uint32_t>(b[i]) << 24 | static_cast<std::uint32_t>(b[i + 1]) << 16 |
           static_cast<std::uint32_t>(b[i + 2]) << 8 | static_cast<std::uint32_t>(b[i + 3]);
  };
  FrameHeader h;
  h.type = static_cast<FrameType>(b[1]);
  h.flags = static_cast<std::uint16_t>(b[2] << 8 | b[3]);
  h.streamId = be32(4);
  h.length = be32(8);
  return h;
}

namespace {

using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using Header = std::array<unsigned char, kHeaderSize>;
using Signal = asio::experimental::concurrent_channel<void(error_code)>;
// Makes awaited operations return their error code as a value, so the loops can test for a closed
// channel without catching exceptions.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Control frames queued beyond this make the receive task wait for the send task: a peer that
// floods pings or SYNs without reading cannot grow the queue.
constexpr std::size_t kMaxQueuedControl = 1024;
// Data bytes a stream hands to the connection in one frame come from at most this many buffers
// (one more slot of a gathered write holds the header).
constexpr std::size_t kMaxPayloadBuffers = core::ConstBuffers::kMax - 1;
// The receive task reads the connection in chunks of up to 256 KiB (16 KiB while it is quiet)
// and hands payload to its stream as it arrives, so a reader can take the start of a frame, and
// return credit, while the rest is still on the way.
constexpr std::size_t kMinRead = 16 * 1024;
constexpr std::size_t kMaxRead = 256 * 1024;

// Diagnostics of the multiplexer go to standard error, one line per call.
void diag(const char* level, const std::string& text) {
  std::fprintf(stderr, "[%s] mux: %s\n", level, text.c_str());
}

Header header(FrameType type, std::uint16_t flags, std::uint32_t id, std::uint32_t length) {
  return FrameHeader{type, flags, id, length}.Encode();
}

// The executor beneath a connection strand, so streams get strands of their own beside it.
asio::any_io_executor baseExecutor(const asio::any_io_executor& ex) {
  // Recognises just this one strand type; any other executor comes back unchanged.
  if (const auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) {
    return s->get_inner_executor();
  }
  return ex;
}

// The first `n` bytes of `buffers`.
core::ConstBuffers prefix(const core::ConstBuffers& buffers, std::size_t n) {
  // Cuts the list without copying bytes, so the result points into the caller's memory. With
  // buffers of 100 and 200 bytes and n = 150, it yields 100 and 50.
  core::ConstBuffers out;
  for (const auto& b : buffers) {
    if (n == 0) break;
    std::size_t take = std::min(n, b.size());
    out.Add(asio::const_buffer(b.data(), take));
    n -= take;
  }
  return out;
}

// Hands a stream operation its result through its executor. The handler's cancellation slot is
// left as it is: it belongs to the caller's thread, which may be emitting into it at this very
// moment, and the caller replaces the cancel handler with its next operation. A cancel that
// arrives late finds the operation's generation gone and does nothing.
void complete(const asio::any_io_executor& ex, core::IoHandler handler, error_code ec,
              std::size_t n) {
  asio::post(ex, asio::append(std::move(handler), ec, n));
}

// Stores a handler for later. (Move assignment of any_completion_handler recurses without end in
// Boost 1.81; a move construction and a swap do not.)
void keep(core::IoHandler& slot, core::IoHandler&& handler) {
  core::IoHandler(std::move(handler)).swap(slot);
}

// A write waits for window space, is queued with its share of the window reserved, and is then
// being written. In the last state the connection is using the caller's buffers, so failWrite
// leaves it for sendLoop to complete.
enum class WriteState { kNone, kWaiting, kQueued, kWriting };

// One stream. Every member below `ex` is guarded by the session's mutex.
struct StreamState {
  StreamState(std::uint32_t streamId, const asio::any_io_executor& base)
      : id(streamId),
        ex(asio::make_strand(base)),
        readTimer(base),
        writeTimer(base),
        openTimer(base),
        closeTimer(base) {}

  const std::uint32_t id;
  const asio::any_io_executor ex;

  // Tells remove() whether this stream counts in peerStreams_.
  bool peerOpened = false;
  bool acked = false;         // ACK received (ours) or sent (the peer's)
  bool localClosed = false;   // FIN decided; sent once a write in progress is out
  // Set when the stream is closed during kWriting; sendLoop then queues the FIN after that write
  // has succeeded.
  bool finAfterWrite = false;
  bool appClosed = false;     // Close(): nobody reads any more
  bool remoteClosed = false;  // FIN received
  bool reset = false;
  // The stream has left the session's table. A handle may still hold it and read what was buffered
  // before.
  bool removed = false;

  // Received bytes not yet read: buf[head, buf.size()).
  std::vector<char> buf;
  std::size_t head = 0;
  std::uint32_t recvWindow = kInitialWindow;  // bytes the peer may still send
  std::uint32_t window = kInitialWindow;      // the whole receive window, as granted
  std::uint32_t credit = 0;  // bytes read and not yet returned to the peer

  std::uint32_t sendWindow = kInitialWindow;

  // Numbers the pending reads, so a timer or cancellation meant for an earlier read is recognised
  // as stale. writeGen does the same for writes.
  std::uint64_t readGen = 0;
  bool reading = false;
  // Refers to the caller's memory, which must stay valid until the read handler has been
  // completed.
  asio::mutable_buffer readBuffer;
  core::IoHandler readHandler;
  core::Deadline readDeadline;

  std::uint64_t writeGen = 0;
  WriteState wstate = WriteState::kNone;
  core::ConstBuffers writeBuffers;
  std::size_t writeLength = 0;  // bytes reserved from the window for the queued frame
  core::IoHandler writeHandler;
  core::Deadline writeDeadline;

  asio::steady_timer readTimer;
  asio::steady_timer writeTimer;
  asio::steady_timer openTimer;
  asio::steady_timer closeTimer;

  std::size_t buffered() const { return buf.size() - head; }
};

class SessionImpl;
class Locked;

// The application's side of a stream. It shares ownership of the session and the stream state, so
// both outlive their removal from the session's table for as long as the handle exists.
class StreamHandle final : public Stream {
 public:
  StreamHandle(std::shared_ptr<SessionImpl> session, std::shared_ptr<StreamState> state)
      : Stream(state->id), session_(std::move(session)), state_(std::move(state)) {}
  // Dropping the handle closes the stream. After an explicit Close() this has no effect, because
  // streamClose returns once appClosed is set.
  ~StreamHandle() override { Close(); }

  asio::any_io_executor get_executor() override { return state_->ex; }
  void AsyncReadSome(asio::mutable_buffer buffer, core::IoHandler handler) override;
  void AsyncWriteSome(asio::const_buffer buffer, core::IoHandler handler) override {
    AsyncWriteSomeGathered(core::ConstBuffers(buffer), std::move(handler));
  }
  void AsyncWriteSomeGathered(const core::ConstBuffers& buffers, core::IoHandler handler) override;
  void Close() override;
  void CloseWrite() override;
  void Reset() override;
  void SetReadDeadline(core::Deadline deadline) override;
  void SetWriteDeadline(core::Deadline deadline) override;
  std::string LocalAddr() const override;
  std::string RemoteAddr() const override;

 private:
  std::shared_ptr<SessionImpl> session_;
  std::shared_ptr<StreamState> state_;
};

class SessionImpl final : public Session, public std::enable_shared_from_this<SessionImpl> {
  friend class Locked;

 public:
  // Initialisation relies on the declaration order: base_, local_ and remote_ are read from conn_,
  // and accept_ needs config_. The client takes odd stream ids and the server even ones, so both
  // ends can open streams without agreeing on numbers first.
  SessionImpl(core::ConnPtr conn, Role role, MuxConfig config)
      : conn_(std::move(conn)),
        base_(baseExecutor(conn_->get_executor())),
        strand_(asio::make_strand(base_)),
        role_(role),
        config_(std::move(config)),
        local_(conn_->LocalAddr()),
        remote_(conn_->RemoteAddr()),
        nextId_(role == Role::kClient ? 1 : 2),
        wake_(strand_, 1),
        drained_(strand_, 1),
        done_(strand_, 1),
        accept_(strand_, std::max<std::size_t>(config_.AcceptBacklog, 1)) {}

  // Kept apart from the constructor because shared_from_this() needs an object that a shared_ptr
  // already owns.
  void Start() {
    auto self = shared_from_this();
    core::Spawn(strand_, "mux receive", recvLoop(self));
    core::Spawn(strand_, "mux send", sendLoop(self));
    if (config_.EnableKeepAlive) core::Spawn(strand_, "mux keepalive", keepaliveLoop(self));
  }

  asio::awaitable<core::Result<StreamPtr>> OpenStream() override {
    std::shared_ptr<StreamState> st;
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return std::unexpected(ErrSessionShutdown);
      if (remoteGoAway_) co_return std::unexpected(ErrRemoteGoAway);
      if (nextId_ > std::numeric_limits<std::uint32_t>::max()) {
        co_return std::unexpected(ErrStreamsExhausted);
      }
      auto id = static_cast<std::uint32_t>(nextId_);
      nextId_ += 2;
      st = std::make_shared<StreamState>(id, base_);
      streams_.emplace(id, st);
      control_.push_back(header(FrameType::kWindowUpdate, kFlagSYN, id, grantWindow(*st)));
      armOpenTimer(st);
    }
    wake();
    co_return std::make_unique<StreamHandle>(shared_from_this(), std::move(st));
  }

  asio::awaitable<core::Result<StreamPtr>> AcceptStream() override {
    auto [ec, st] = co_await accept_.async_receive(kTuple);
    if (ec || !st) co_return std::unexpected(ErrSessionShutdown);
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return std::unexpected(ErrSessionShutdown);
      if (!st->reset) {
        st->acked = true;
        control_.push_back(header(FrameType::kWindowUpdate, kFlagACK, st->id, grantWindow(*st)));
      }
    }
    wake();
    co_return std::make_unique<StreamHandle>(shared_from_this(), std::move(st));
  }

  // Makes incoming() refuse new streams with a reset. Existing streams continue, and this end may
  // still open its own.
  asio::awaitable<core::Result<void>> GoAway() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return std::unexpected(ErrSessionShutdown);
      localGoAway_ = true;
      control_.push_back(header(FrameType::kGoAway, 0, 0, kGoAwayNormal));
    }
    wake();
    co_return core::Result<void>();
  }

  // Measures the round trip from the moment the send task is woken, so time spent in the send
  // queue is included. The id travels in the length field, and the peer echoes it.
  asio::awaitable<core::Result<Clock::duration>> Ping() override {
    auto reply = std::make_shared<Signal>(strand_, 1);
    std::uint32_t id;
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return std::unexpected(ErrSessionShutdown);
      id = nextPing_++;
      // Registered under the same lock that queues the frame, so the reply cannot arrive before
      // there is something to find.
      pings_[id] = reply;
      control_.push_back(header(FrameType::kPing, kFlagSYN, 0, id));
    }
    wake();
    auto start = Clock::now();
    auto wait = waitSignal(reply);
    auto got = co_await core::WithTimeout(std::move(wait), config_.ConnectionWriteTimeout);
    {
      std::lock_guard lock(mu_);
      // Also done after a timeout, so a late reply finds no waiter and is ignored.
      pings_.erase(id);
    }
    if (!got) co_return std::unexpected(got.error());
    co_return Clock::now() - start;
  }

  void Close() override { fail(ErrSessionShutdown); }

  bool IsClosed() const override {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // Waits for done_ to be closed, not for a value, so several waiters are all released and a call
  // made after the end returns at once.
  asio::awaitable<void> Done() override { co_await done_.async_receive(kTuple); }

  // Empty while the session runs; afterwards the error of the first fail() call, since later calls
  // return early.
  std::optional<core::Error> Err() const override {
    std::lock_guard lock(mu_);
    return err_;
  }

  std::size_t NumStreams() const override {
    std::lock_guard lock(mu_);
    return streams_.size();
  }

  Role role() const override { return role_; }
  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }

  // Stream operations (StreamHandle).
  void streamRead(const std::shared_ptr<StreamState>& st, asio::mutable_buffer buffer,
                  core::IoHandler handler);
  void streamWrite(const std::shared_ptr<StreamState>& st, const core::ConstBuffers& buffers,
                   core::IoHandler handler);
  void streamClose(const std::shared_ptr<StreamState>& st, bool readsToo);
  void streamReset(const std::shared_ptr<StreamState>& st);
  // The value is read when an operation starts waiting; one that is already pending keeps the
  // timer it was armed with.
  void setDeadline(const std::shared_ptr<StreamState>& st, bool read, core::Deadline deadline) {
    std::lock_guard lock(mu_);
    (read ? st->readDeadline : st->writeDeadline) = deadline;
  }

 private:
  // Takes the pointer by value so the channel lives in the coroutine frame while it waits, even
  // after the entry in pings_ has gone.
  static asio::awaitable<core::Result<void>> waitSignal(std::shared_ptr<Signal> signal) {
    auto [ec] = co_await signal->async_receive(kTuple);
    if (ec) co_return std::unexpected(ErrSessionShutdown);
    co_return core::Result<void>();
  }

  // The channel holds one token. When one is already there the attempt fails harmlessly, as the
  // send task will look at both queues anyway.
  void wake() { wake_.try_send(error_code()); }

  // The functions that follow fail() up to the members, except the loops, handleStreamFrame,
  // discard, fill, incoming and cancelPending, require mu_ to be held.

  // Ends the session with `err` (mu_ not held): closes the connection and fails everything pending.
  void fail(const core::Error& err);
  // Queues a go-away with `reason`; the session ends once it is out (or the write times out).
  void protocolError(const std::string& text, std::uint32_t reason);
  void queueControl(const Header& h);

  // Receiving.
  static asio::awaitable<void> recvLoop(std::shared_ptr<SessionImpl> self);
  asio::awaitable<core::Result<void>> handleStreamFrame(const FrameHeader& h);
  asio::awaitable<core::Result<void>> discard(std::uint32_t length);
  // Reads more of the connection into in_; an end of stream in the middle of a frame (`midFrame`
  // or bytes of one already there) is ErrUnexpectedEOF.
  asio::awaitable<core::Result<void>> fill(bool midFrame);
  // Registers a stream the peer opens; nullptr when it is refused.
  std::shared_ptr<StreamState> incoming(std::uint32_t id);
  void handlePing(const FrameHeader& h);
  void handleGoAway(const FrameHeader& h);
  void deliver(StreamState& st, const char* data, std::size_t n);
  void applyFlags(const std::shared_ptr<StreamState>& st, std::uint16_t flags);

  // Sending.
  static asio::awaitable<void> sendLoop(std::shared_ptr<SessionImpl> self);
  static asio::awaitable<void> keepaliveLoop(std::shared_ptr<SessionImpl> self);
  void queueWrite(const std::shared_ptr<StreamState>& st);
  void sendFin(const std::shared_ptr<StreamState>& st);
  void returnCredit(StreamState& st);
  // The receive window beyond the initial one that the SYN or ACK of `st` grants the peer.
  std::uint32_t grantWindow(StreamState& st);

  // Streams.
  void remove(StreamState& st);
  void resetStream(StreamState& st, error_code ec);
  void failRead(StreamState& st, error_code ec);
  void failWrite(StreamState& st, error_code ec);
  void armOpenTimer(const std::shared_ptr<StreamState>& st);
  void armDeadline(const std::shared_ptr<StreamState>& st, bool read, std::uint64_t gen,
                   core::IoHandler& handler);
  void cancelPending(const std::shared_ptr<StreamState>& st, bool read, std::uint64_t gen,
                     error_code ec);

  core::ConnPtr conn_;
  const asio::any_io_executor base_;
  const asio::any_io_executor strand_;
  const Role role_;
  const MuxConfig config_;
  const std::string local_;
  const std::string remote_;

  mutable std::mutex mu_;
  std::unordered_map<std::uint32_t, std::shared_ptr<StreamState>> streams_;
  std::uint64_t nextId_;
  std::size_t peerStreams_ = 0;
  std::size_t wideStreams_ = 0;  // streams granted MaxStreamWindowSize
  bool closed_ = false;
  std::optional<core::Error> err_;
  bool localGoAway_ = false;
  bool remoteGoAway_ = false;
  // Set by protocolError(): the receive task stops, and the send task empties its queues before it
  // ends the session with flushError_.
  bool failAfterFlush_ = false;
  std::optional<core::Error> flushError_;
  // The receive task is held back by a full control queue, and sendLoop owes it a signal on
  // drained_.
  bool recvWaiting_ = false;
  // Collects wake requests made under the lock; the destructor of Locked acts on them.
  bool wakeNeeded_ = false;
  std::deque<Header> control_;
  // Holds the streams in state kQueued, in the order their writes obtained window space.
  std::deque<std::shared_ptr<StreamState>> sendable_;
  std::uint32_t nextPing_ = 0;
  std::unordered_map<std::uint32_t, std::shared_ptr<Signal>> pings_;
  ReadBuffer in_{kMinRead, kMaxRead};  // bytes received and not yet handled: the receive task's

  Signal wake_;      // the send task has work
  Signal drained_;   // the control queue went below its bound
  Signal done_;      // closed when the session ends
  asio::experimental::concurrent_channel<void(error_code, std::shared_ptr<StreamState>)> accept_;
};

// Holds the session's lock; on release wakes the send task when something was queued meanwhile.
// Channels are signalled only after the lock is released: a signal may resume a task inline.
class Locked {
 public:
  explicit Locked(SessionImpl& s);
  ~Locked();
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  SessionImpl& s_;
  std::unique_lock<std::mutex> lock_;
};

Locked::Locked(SessionImpl& s) : s_(s), lock_(s.mu_) {}

// The flag is taken before unlocking because the mutex guards it, and the signal follows after.
Locked::~Locked() {
  bool wake = std::exchange(s_.wakeNeeded_, false);
  lock_.unlock();
  if (wake) s_.wake();
}

// Works through Locked, whose destructor sends the wake-up. Code that holds a plain lock_guard
// pushes to control_ itself and calls wake() afterwards.
void SessionImpl::queueControl(const Header& h) {
  control_.push_back(h);
  wakeNeeded_ = true;
}

// The first caller decides the recorded error, and later calls return at once. State is changed
// under the lock, while the connection and channels are closed after it, since closing may resume
// waiting tasks that need the same mutex.
void SessionImpl::fail(const core::Error& err) {
  std::vector<std::shared_ptr<Signal>> pings;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    err_ = err;
    // Marks the streams directly, because remove() would erase from the map being walked. A write
    // in state kWriting stays pending here; sendLoop completes it when the connection write
    // returns.
    for (auto& [id, st] : streams_) {
      st->removed = true;
      failRead(*st, asio::error::connection_aborted);
      failWrite(*st, asio::error::connection_aborted);
      st->openTimer.cancel();
      st->closeTimer.cancel();
    }
    streams_.clear();
    control_.clear();
    sendable_.clear();
    for (auto& [id, p] : pings_) pings.push_back(p);
    pings_.clear();
  }
  if (!err.Is(ErrSessionShutdown)) diag("ERR", "session ended: " + err.text());
  conn_->Close();
  wake_.close();
  drained_.close();
  done_.close();
  accept_.close();
  for (auto& p : pings) p->close();
}

// Needs the session's mutex, and a Locked guard so the wake-up is sent. A second violation is
// logged but keeps the first error and queues no further go-away.
void SessionImpl::protocolError(const std::string& text, std::uint32_t reason) {
  diag("ERR", text);
  if (failAfterFlush_) return;
  queueControl(header(FrameType::kGoAway, 0, 0, reason));
  localGoAway_ = true;
  failAfterFlush_ = true;
  flushError_ = core::Error(core::ErrorKind::kInvalid, text);
}

// ---- streams ----

void SessionImpl::failRead(StreamState& st, error_code ec) {
  if (!st.reading) return;
  st.reading = false;
  st.readTimer.cancel();
  complete(st.ex, std::move(st.readHandler), ec, 0);
}

void SessionImpl::failWrite(StreamState& st, error_code ec) {
  if (st.wstate != WriteState::kWaiting && st.wstate != WriteState::kQueued) return;
  if (st.wstate == WriteState::kQueued) {
    // Returns the reservation made in queueWrite. If the window was 100 and a write of 30 was
    // queued, 70 remained, and withdrawing the write restores 100.
    st.sendWindow += static_cast<std::uint32_t>(st.writeLength);
    auto it = std::find_if(sendable_.begin(), sendable_.end(),
                           [&](const auto& p) { return p.get() == &st; });
    if (it != sendable_.end()) sendable_.erase(it);
  }
  st.wstate = WriteState::kNone;
  st.writeTimer.cancel();
  complete(st.ex, std::move(st.writeHandler), ec, 0);
}

void SessionImpl::remove(StreamState& st) {
  if (st.removed) return;
  st.removed = true;
  streams_.erase(st.id);
  if (st.peerOpened) --peerStreams_;
  if (st.window > kInitialWindow) --wideStreams_;
  st.openTimer.cancel();
  st.closeTimer.cancel();
}

// Local half of a reset. It queues no frame, so it also serves a reset that came from the peer;
// callers that start one queue the RST themselves.
void SessionImpl::resetStream(StreamState& st, error_code ec) {
  st.reset = true;
  failRead(st, ec);
  failWrite(st, ec);
  remove(st);
}

// A missing acknowledgement ends the whole session and not just this stream.
void SessionImpl::armOpenTimer(const std::shared_ptr<StreamState>& st) {
  st->openTimer.expires_after(config_.StreamOpenTimeout);
  st->openTimer.async_wait([self = shared_from_this(), st](error_code ec) {
    if (ec) return;
    {
      std::lock_guard lock(self->mu_);
      // Cancelling a timer does not stop a callback that is already due, so the state is checked
      // again. The lock ends with this block, since fail() takes the same mutex.
      if (st->acked || st->reset || st->removed || self->closed_) return;
    }
    diag("ERR", "aborted stream open (no acknowledgement): stream " + std::to_string(st->id));
    self->fail(core::Error(core::ErrorKind::kTimeout, "stream open timeout"));
  });
}

// Must run before the handler is stored, as it takes the cancellation slot from it. The caller
// still holds the mutex, so a deadline that passes at once waits in cancelPending until the
// handler is in place.
void SessionImpl::armDeadline(const std::shared_ptr<StreamState>& st, bool read,
                              std::uint64_t gen, core::IoHandler& handler) {
  auto self = shared_from_this();
  if (auto slot = asio::get_associated_cancellation_slot(handler); slot.is_connected()) {
    slot.assign([self, st, read, gen](asio::cancellation_type) {
      self->cancelPending(st, read, gen, asio::error::operation_aborted);
    });
  }
  const core::Deadline& deadline = read ? st->readDeadline : st->writeDeadline;
  if (!deadline) return;
  auto& timer = read ? st->readTimer : st->writeTimer;
  timer.expires_at(*deadline);
  timer.async_wait([self, st, read, gen](error_code ec) {
    if (!ec) self->cancelPending(st, read, gen, asio::error::timed_out);
  });
}

// Acts just on the operation it was armed for: if read 7 times out after read 8 has started, the
// numbers differ and read 8 goes on waiting.
void SessionImpl::cancelPending(const std::shared_ptr<StreamState>& st, bool read,
                                std::uint64_t gen, error_code ec) {
  Locked lock(*this);
  if (read) {
    if (st->readGen == gen) failRead(*st, ec);
  } else if (st->writeGen == gen) {
    failWrite(*st, ec);
  }
}

// The order of the checks decides what a reader sees. Buffered bytes come before reset, end of
// stream, session end and an expired deadline, so data that arrived earlier is not lost to any of
// them. A read waits only when none of these applies.
void SessionImpl::streamRead(const std::shared_ptr<StreamState>& st, asio::mutable_buffer buffer,
                             core::IoHandler handler) {
  Locked lock(*this);
  if (st->appClosed) return complete(st->ex, std::move(handler), asio::error::bad_descriptor, 0);
  if (st->reading) return complete(st->ex, std::move(handler), asio::error::in_progress, 0);
  if (buffer.size() == 0) return complete(st->ex, std::move(handler), {}, 0);
  if (st->buffered() > 0) {
    std::size_t n = std::min(buffer.size(), st->buffered());
    std::memcpy(buffer.data(), st->buf.data() + st->head, n);
    st->head += n;
    // Once everything is read the indices start over, and the vector keeps its capacity for the
    // next data.
    if (st->head == st->buf.size()) {
      st->buf.clear();
      st->head = 0;
    }
    st->credit += static_cast<std::uint32_t>(n);
    returnCredit(*st);
    return complete(st->ex, std::move(handler), {}, n);
  }
  if (st->reset) return complete(st->ex, std::move(handler), asio::error::connection_reset, 0);
  if (st->remoteClosed) return complete(st->ex, std::move(handler), asio::error::eof, 0);
  if (closed_) return complete(st->ex, std::move(handler), asio::error::connection_aborted, 0);
  if (st->readDeadline && *st->readDeadline <= Clock::now()) {
    return complete(st->ex, std::move(handler), asio::error::timed_out, 0);
  }
  std::uint64_t gen = ++st->readGen;
  st->reading = true;
  st->readBuffer = buffer;
  armDeadline(st, true, gen, handler);
  keep(st->readHandler, std::move(handler));
}

// Remembers the buffer list, not the bytes, so the caller's memory must stay valid until the
// handler is completed. The handler may report fewer bytes than were offered, when the window or
// the buffer limit cuts the write short; the caller then writes the rest.
void SessionImpl::streamWrite(const std::shared_ptr<StreamState>& st,
                              const core::ConstBuffers& buffers, core::IoHandler handler) {
  Locked lock(*this);
  if (st->appClosed || st->localClosed) {
    return complete(st->ex, std::move(handler), asio::error::bad_descriptor, 0);
  }
  if (st->reset) return complete(st->ex, std::move(handler), asio::error::connection_reset, 0);
  if (closed_) return complete(st->ex, std::move(handler), asio::error::connection_aborted, 0);
  if (st->wstate != WriteState::kNone) {
    return complete(st->ex, std::move(handler), asio::error::in_progress, 0);
  }
  core::ConstBuffers payload;
  for (const auto& b : buffers) {
    // The limit guarantees that a header and this payload fit into an empty batch. A longer list
    // would be put back by sendLoop on every round.
    if (payload.size() == kMaxPayloadBuffers) break;
    payload.Add(b);
  }
  if (payload.empty()) return complete(st->ex, std::move(handler), {}, 0);
  if (st->writeDeadline && *st->writeDeadline <= Clock::now()) {
    return complete(st->ex, std::move(handler), asio::error::timed_out, 0);
  }
  std::uint64_t gen = ++st->writeGen;
  st->writeBuffers = payload;
  st->wstate = WriteState::kWaiting;
  armDeadline(st, false, gen, handler);
  keep(st->writeHandler, std::move(handler));
  queueWrite(st);
}

// Moves a waiting write to the send queue once the peer's window has room.
void SessionImpl::queueWrite(const std::shared_ptr<StreamState>& st) {
  // With an empty window the write stays in kWaiting, and handleStreamFrame calls this again after
  // a window update.
  if (st->wstate != WriteState::kWaiting || st->sendWindow == 0) return;
  // Takes as much as the window allows: 1000 bytes against a window of 300 give a frame of 300 and
  // leave the window at 0.
  st->writeLength = std::min<std::size_t>(st->writeBuffers.Bytes(), st->sendWindow);
  st->sendWindow -= static_cast<std::uint32_t>(st->writeLength);
  st->wstate = WriteState::kQueued;
  sendable_.push_back(st);
  wakeNeeded_ = true;
}

// Ends the sending direction once. A write that is waiting or queued is cancelled first, and one
// already being written is allowed to finish, with its FIN left to sendLoop.
void SessionImpl::sendFin(const std::shared_ptr<StreamState>& st) {
  if (st->localClosed || st->reset || closed_) return;
  st->localClosed = true;
  failWrite(*st, asio::error::operation_aborted);
  if (st->wstate == WriteState::kWriting) {
    st->finAfterWrite = true;
  } else {
    queueControl(header(FrameType::kWindowUpdate, kFlagFIN, st->id, 0));
  }
  // Both directions are now closed, so the stream leaves the table. Any write still in progress is
  // kept alive by sendLoop's own list.
  if (st->remoteClosed) remove(*st);
}

void SessionImpl::returnCredit(StreamState& st) {
  if (st.credit < st.window / 2) return;
  if (st.remoteClosed || st.reset || st.removed || closed_) return;
  queueControl(header(FrameType::kWindowUpdate, 0, st.id, st.credit));
  st.recvWindow += st.credit;
  st.credit = 0;
}

std::uint32_t SessionImpl::grantWindow(StreamState& st) {
  if (config_.MaxStreamWindowSize <= kInitialWindow || wideStreams_ >= config_.MaxWideStreams) {
    return 0;
  }
  ++wideStreams_;
  std::uint32_t extra = config_.MaxStreamWindowSize - kInitialWindow;
  st.window += extra;
  st.recvWindow += extra;
  return extra;
}

// Close() passes true and gives up both directions; CloseWrite() passes false and leaves reading
// open. Close() after CloseWrite() still does its reading part, because the two directions have
// separate flags.
void SessionImpl::streamClose(const std::shared_ptr<StreamState>& st, bool readsToo) {
  Locked lock(*this);
  if (readsToo) {
    if (st->appClosed) return;
    st->appClosed = true;
    failRead(*st, asio::error::operation_aborted);
    // What nobody will read is handed back to the peer as credit, so it can finish and close.
    st->credit += static_cast<std::uint32_t>(st->buffered());
    st->buf = {};
    st->head = 0;
    returnCredit(*st);
  }
  sendFin(st);
  // After a full close the stream stays registered until the peer's FIN arrives. If that takes
  // longer than StreamCloseTimeout, a reset removes it; remove() cancels the timer when the FIN
  // comes in time.
  if (readsToo && !st->removed && !st->reset && !closed_) {
    st->closeTimer.expires_after(config_.StreamCloseTimeout);
    st->closeTimer.async_wait([self = shared_from_this(), st](error_code ec) {
      if (ec) return;
      Locked lock(*self);
      if (st->removed || self->closed_) return;
      self->queueControl(header(FrameType::kWindowUpdate, kFlagRST, st->id, 0));
      self->resetStream(*st, asio::error::connection_reset);
    });
  }
}

void SessionImpl::streamReset(const std::shared_ptr<StreamState>& st) {
  Locked lock(*this);
  if (st->reset || st->removed || closed_) return;
  queueControl(header(FrameType::kWindowUpdate, kFlagRST, st->id, 0));
  resetStream(*st, asio::error::connection_reset);
}

// ---- receiving ----

asio::awaitable<void> SessionImpl::recvLoop(std::shared_ptr<SessionImpl> self) {
  Header raw{};
  for (;;) {
    core::Result<void> read;
    while (read && self->in_.size() < kHeaderSize) read = co_await self->fill(false);
    if (!read) {
      const auto& e = read.error();
      // An end of stream between two frames counts as an ordinary shutdown. Inside a frame, fill()
      // reports a different error, and the session then ends with that one.
      bool quiet = e.Is(core::ErrEOF) || e.Is(core::ErrClosed) || self->IsClosed();
      self->fail(quiet ? ErrSessionShutdown : e);
      co_return;
    }
    std::memcpy(raw.data(), self->in_.data(), kHeaderSize);
    self->in_.consume(kHeaderSize);
    auto h = FrameHeader::Decode(raw);
    if (!h) {
      self->fail(core::Error(core::ErrorKind::kInvalid,
                             raw[0] != 0 ? "invalid protocol version " + std::to_string(raw[0])
                                         : "invalid msg type " + std::to_string(raw[1])));
      co_return;
    }
    core::Result<void> handled;
    switch (h->type) {
      case FrameType::kData:
      case FrameType::kWindowUpdate:
        handled = co_await self->handleStreamFrame(*h);
        break;
      case FrameType::kPing:
        self->handlePing(*h);
        break;
      case FrameType::kGoAway:
        self->handleGoAway(*h);
        break;
    }
    if (!handled) {
      self->fail(handled.error());
      co_return;
    }
    bool wait = false;
    {
      std::lock_guard lock(self->mu_);
      if (self->failAfterFlush_) co_return;  // the send task ends the session
      // Set under the lock that sendLoop uses to look at it, so the signal cannot be missed.
      // Waiting starts at 1025 queued frames and ends at 512 or fewer, which avoids stopping and
      // starting around a single value.
      if (self->control_.size() > kMaxQueuedControl) wait = self->recvWaiting_ = true;
    }
    if (wait) {
      auto [ec] = co_await self->drained_.async_receive(kTuple);
      if (ec) co_return;
    }
  }
}

// Answers a request by echoing its length field, or hands an answer to the waiting Ping(). Answers
// with an unknown id are ignored.
void SessionImpl::handlePing(const FrameHeader& h) {
  if (h.flags & kFlagSYN) {
    Locked lock(*this);
    queueControl(header(FrameType::kPing, kFlagACK, 0, h.length));
    return;
  }
  if (h.flags & kFlagACK) {
    std::shared_ptr<Signal> waiter;
    {
      std::lock_guard lock(mu_);
      if (auto it = pings_.find(h.length); it != pings_.end()) waiter = it->second;
    }
    if (waiter) waiter->try_send(error_code());
  }
}

// Stops OpenStream from opening more streams; those already open carry on. The reason affects just
// the log.
void SessionImpl::handleGoAway(const FrameHeader& h) {
  {
    std::lock_guard lock(mu_);
    remoteGoAway_ = true;
  }
  if (h.length == kGoAwayProtocolError) {
    diag("ERR", "received protocol error go away");
  } else if (h.length == kGoAwayInternalError) {
    diag("ERR", "received internal error go away");
  } else if (h.length != kGoAwayNormal) {
    diag("ERR", "received unexpected go away reason " + std::to_string(h.length));
  }
}

std::shared_ptr<StreamState> SessionImpl::incoming(std::uint32_t id) {
  std::shared_ptr<StreamState> st;
  {
    Locked lock(*this);
    bool peerParity = (id % 2 == 1) == (role_ == Role::kServer);
    if (id == 0 || !peerParity) {
      protocolError("invalid stream id " + std::to_string(id), kGoAwayProtocolError);
      return nullptr;
    }
    if (streams_.contains(id)) {
      protocolError("duplicate stream declared", kGoAwayProtocolError);
      return nullptr;
    }
    if (localGoAway_ || peerStreams_ >= config_.MaxPeerStreams) {
      queueControl(header(FrameType::kWindowUpdate, kFlagRST, id, 0));
      return nullptr;
    }
    st = std::make_shared<StreamState>(id, base_);
    st->peerOpened = true;
    streams_.emplace(id, st);
    ++peerStreams_;
  }
  if (accept_.try_send(error_code(), st)) return st;
  diag("WARN", "backlog exceeded, forcing stream reset");
  Locked lock(*this);
  remove(*st);
  st->reset = true;
  queueControl(header(FrameType::kWindowUpdate, kFlagRST, id, 0));
  return nullptr;
}

// A reset overrides a FIN in the same frame. On a FIN, a waiting reader gets end of file now; if
// bytes are buffered, streamRead reports it after they have been read.
void SessionImpl::applyFlags(const std::shared_ptr<StreamState>& st, std::uint16_t flags) {
  if (flags & kFlagACK) {
    st->acked = true;
    st->openTimer.cancel();
  }
  if (flags & kFlagRST) {
    resetStream(*st, asio::error::connection_reset);
    return;
  }
  if ((flags & kFlagFIN) && !st->remoteClosed) {
    st->remoteClosed = true;
    if (st->buffered() == 0) failRead(*st, asio::error::eof);
    if (st->localClosed) remove(*st);
  }
}

void SessionImpl::deliver(StreamState& st, const char* data, std::size_t n) {
  st.recvWindow -= static_cast<std::uint32_t>(n);
  if (st.appClosed) {
    st.credit += static_cast<std::uint32_t>(n);
    returnCredit(st);
    return;
  }
  if (st.reading) {
    std::size_t k = std::min(n, st.readBuffer.size());
    std::memcpy(st.readBuffer.data(), data, k);
    data += k;
    n -= k;
    st.credit += static_cast<std::uint32_t>(k);
    st.reading = false;
    st.readTimer.cancel();
    complete(st.ex, std::move(st.readHandler), {}, k);
  }
  if (n > 0) {
    if (st.head > 0 && st.buf.size() + n > st.buf.capacity()) {
      st.buf.erase(st.buf.begin(), st.buf.begin() + static_cast<std::ptrdiff_t>(st.head));
      st.head = 0;
    }
    if (st.buf.size() + n > st.buf.capacity()) {
      std::size_t want = std::max(st.buf.size() + n, 2 * st.buf.capacity());
      st.buf.reserve(std::min<std::size_t>(want, std::max<std::size_t>(st.buf.size() + n, st.window)));
    }
    st.buf.insert(st.buf.end(), data, data + n);
  }
  returnCredit(st);
}

asio::awaitable<core::Result<void>> SessionImpl::fill(bool midFrame) {
  auto n = co_await core::ReadSome(*conn_, in_.space());
  if (!n) {
    bool cut = n.error().Is(core::ErrEOF) && (midFrame || in_.size() > 0);
    co_return std::unexpected(cut ? core::ErrUnexpectedEOF : n.error());
  }
  in_.commit(*n);
  co_return core::Result<void>();
}

// Skips payload nobody will take, so that the next read starts at a frame header.
asio::awaitable<core::Result<void>> SessionImpl::discard(std::uint32_t length) {
  while (length > 0) {
    if (in_.size() == 0) {
      if (auto r = co_await fill(true); !r) co_return r;
    }
    std::size_t n = std::min<std::size_t>(length, in_.size());
    in_.consume(n);
    length -= static_cast<std::uint32_t>(n);
  }
  co_return core::Result<void>();
}

// Applies a data or window frame in order: find or register the stream, check the window, deliver
// the payload, add credit, then act on the flags. Applying flags last means a FIN on a data frame
// takes effect after its bytes.
asio::awaitable<core::Result<void>> SessionImpl::handleStreamFrame(const FrameHeader& h) {
  std::shared_ptr<StreamState> st;
  if (h.flags & kFlagSYN) {
    st = incoming(h.streamId);
  } else {
    std::lock_guard lock(mu_);
    if (auto it = streams_.find(h.streamId); it != streams_.end()) st = it->second;
  }
  std::uint32_t payload = h.type == FrameType::kData ? h.length : 0;
  if (!st) {
    // Data arriving together with a refused SYN is dropped without this warning.
    if (payload > 0 && !(h.flags & kFlagSYN)) {
      diag("WARN", "discarding data for stream " + std::to_string(h.streamId));
    }
    co_return co_await discard(payload);
  }
  if (payload > 0) {
    {
      Locked lock(*this);
      if (payload > st->recvWindow) {
        protocolError("receive window exceeded on stream " + std::to_string(st->id),
                      kGoAwayProtocolError);
        // Reported as success although the session is ending, so that recvLoop sees
        // failAfterFlush_ and leaves the go-away to the send task. The payload stays unread.
        co_return core::Result<void>();
      }
    }
  }
  while (payload > 0) {
    if (in_.size() == 0) {
      if (auto r = co_await fill(true); !r) co_return r;
    }
    std::size_t n = std::min<std::size_t>(payload, in_.size());
    {
      Locked lock(*this);
      // Checked again for each piece, because the stream can be reset or removed while fill() is
      // waiting. The rest of the frame is still consumed.
      if (!st->reset && !st->removed) {
        deliver(*st, reinterpret_cast<const char*>(in_.data()), n);
      }
    }
    in_.consume(n);
    payload -= static_cast<std::uint32_t>(n);
  }
  Locked lock(*this);
  if (h.type == FrameType::kWindowUpdate && h.length > 0) {
    // Added in 64 bits and capped, so a large grant cannot wrap the window to a small value:
    // 4294967000 + 1000 becomes 4294967295.
    std::uint64_t window = static_cast<std::uint64_t>(st->sendWindow) + h.length;
    st->sendWindow = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(window, std::numeric_limits<std::uint32_t>::max()));
    queueWrite(st);
  }
  if (!st->removed) applyFlags(st, h.flags);
  co_return core::Result<void>();
}

// ---- sending ----

asio::awaitable<void> SessionImpl::sendLoop(std::shared_ptr<SessionImpl> self) {
  std::array<Header, core::ConstBuffers::kMax> headers{};
  std::vector<std::shared_ptr<StreamState>> written;
  for (;;) {
    core::ConstBuffers batch;
    written.clear();
    bool signalDrained = false;
    std::optional<core::Error> flushed;
    {
      std::lock_guard lock(self->mu_);
      if (self->closed_) co_return;
      std::size_t k = 0;
      // Control frames go first. This also puts a stream's SYN ahead of its data, since the SYN
      // was queued before the stream could be written to.
      while (!self->control_.empty() && k < headers.size()) {
        headers[k] = self->control_.front();
        self->control_.pop_front();
        batch.Add(asio::buffer(headers[k++]));
      }
      while (!self->sendable_.empty() && k < headers.size()) {
        auto& st = self->sendable_.front();
        auto payload = prefix(st->writeBuffers, st->writeLength);
        // A frame is never split between batches; one that doesn't fit waits for the next round.
        if (batch.size() + 1 + payload.size() > core::ConstBuffers::kMax) break;
        headers[k] = header(FrameType::kData, 0, st->id, static_cast<std::uint32_t>(st->writeLength));
        batch.Add(asio::buffer(headers[k++]));
        for (const auto& b : payload) batch.Add(b);
        st->wstate = WriteState::kWriting;
        written.push_back(std::move(st));
        self->sendable_.pop_front();
      }
      if (self->recvWaiting_ && self->control_.size() <= kMaxQueuedControl / 2) {
        self->recvWaiting_ = false;
        signalDrained = true;
      }
      // An empty batch means the go-away was written in an earlier round, so the session can end
      // now.
      if (batch.empty() && self->failAfterFlush_) flushed = self->flushError_;
    }
    if (flushed) {
      self->fail(*flushed);
      co_return;
    }
    if (signalDrained) self->drained_.try_send(error_code());
    if (batch.empty()) {
      // Work queued since the lock was released has left a token in the channel, so this returns
      // at once and the queues are looked at again.
      auto [ec] = co_await self->wake_.async_receive(kTuple);
      if (ec) co_return;
      continue;
    }
    // Renewed for each batch, so a peer that stops reading ends the session after the timeout,
    // while slow but steady progress between batches does not.
    self->conn_->SetWriteDeadline(Clock::now() + self->config_.ConnectionWriteTimeout);
    auto result = co_await core::WriteAll(*self->conn_, batch);
    {
      Locked lock(*self);
      // Completes the writes of the batch, including those of streams closed or reset meanwhile,
      // since failWrite skipped them. They report their full frame length or, after an error, zero
      // bytes.
      for (auto& st : written) {
        st->wstate = WriteState::kNone;
        st->writeTimer.cancel();
        error_code ec = result ? error_code() : error_code(asio::error::connection_aborted);
        complete(st->ex, std::move(st->writeHandler), ec, result ? st->writeLength : 0);
        if (st->finAfterWrite) {
          st->finAfterWrite = false;
          if (result) self->queueControl(header(FrameType::kWindowUpdate, kFlagFIN, st->id, 0));
        }
      }
    }
    if (!result) {
      auto err = result.error().Is(core::ErrTimeout)
                     ? core::Error(core::ErrorKind::kTimeout, "connection write timeout")
                     : result.error();
      self->fail(self->IsClosed() ? ErrSessionShutdown : err);
      co_return;
    }
  }
}

asio::awaitable<void> SessionImpl::keepaliveLoop(std::shared_ptr<SessionImpl> self) {
  for (;;) {
    asio::steady_timer timer(self->strand_, self->config_.KeepAliveInterval);
    auto waited = co_await core::FirstOf(self->done_.async_receive(kTuple), timer.async_wait(kTuple));
    if (waited.index() == 0) co_return;
    auto rtt = co_await self->Ping();
    if (!rtt) {
      if (self->IsClosed()) co_return;
      diag("ERR", "keepalive failed: " + rtt.error().text());
      self->fail(core::Error(core::ErrorKind::kTimeout, "keepalive failed"));
      co_return;
    }
  }
}

// ---- the stream handle ----

void StreamHandle::AsyncReadSome(asio::mutable_buffer buffer, core::IoHandler handler) {
  session_->streamRead(state_, buffer, std::move(handler));
}
void StreamHandle::AsyncWriteSomeGathered(const core::ConstBuffers& buffers,
                                          core::IoHandler handler) {
  session_->streamWrite(state_, buffers, std::move(handler));
}
void StreamHandle::Close() { session_->streamClose(state_, true); }
void StreamHandle::CloseWrite() { session_->streamClose(state_, false); }
void StreamHandle::Reset() { session_->streamReset(state_); }
void StreamHandle::SetReadDeadline(core::Deadline deadline) {
  session_->setDeadline(state_, true, deadline);
}
void StreamHandle::SetWriteDeadline(core::Deadline deadline) {
  session_->setDeadline(state_, false, deadline);
}
std::string StreamHandle::LocalAddr() const { return session_->LocalAddr(); }
std::string StreamHandle::RemoteAddr() const { return session_->RemoteAddr(); }
}  // namespace

// Returns a session whose tasks have already been spawned, so the connection must not be used
// directly any more.
SessionPtr NewSession(core::ConnPtr conn, Role role, MuxConfig config) {
  auto session = std::make_shared<SessionImpl>(std::move(conn), role, std::move(config));
  session->Start();
  return session;
}

}  // namespace proxy
