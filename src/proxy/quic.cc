/*
 * Carries one bidirectional QUIC stream per connection over UDP and presents it as a core::Conn,
 * for dialling and for listening. Datagrams pass from Endpoint's receive loop to the Connection
 * they belong to, through ngtcp2 and its callbacks into a receive buffer, and from there into a
 * waiting read once the batch is done. Writes are copied into chunks, packed into packets by flush
 * and kept until the peer acknowledges them. Protocol state belongs to the endpoint's strand, so
 * QuicConn and the listener post their calls there. Failures, timeouts and closes meet in
 * Connection::die, which settles whatever the application still waits for.
 */
#include "proxy/quic.h"
#include "proxy/dial.h"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/accept_loop.h"
#include "core/log.h"
#include "core/tcp_conn.h"
#include "core/timeout.h"
#include "proxy/quic_tls.h"

namespace proxy {
namespace {

using asio::ip::udp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using core::Error;
using core::ErrorKind;
using core::IoHandler;
using ReadyHandler = asio::any_completion_handler<void(error_code)>;

// Length of the connection IDs issued here. Short-header packets carry no length for their
// destination ID, so onDatagram has to pass this same value to the decoder; the two uses must not
// drift apart.
constexpr std::size_t kCidLen = 16;
// Flow-control windows: where they start, and how far ngtcp2 may grow them for a fast reader.
// A connection buffers at most its stream window of received bytes the application has not
// read, and kSendBuffer of written bytes the peer has not acknowledged.
constexpr std::uint64_t kStreamWindow = 1 << 20;
// Also sets the ceiling for the whole connection, which init puts at twice this value: 4 MiB for
// the stream, 8 MiB for the connection.
constexpr std::uint64_t kMaxStreamWindow = 4 << 20;
// copyFrom refuses bytes beyond this, which is how a slow peer holds back the application's
// writes.
constexpr std::size_t kSendBuffer = 1 << 20;
// Smallest capacity a send chunk gets. Small writes share one chunk, while a larger write gets a
// chunk of its own size.
constexpr std::size_t kSendChunk = 16 << 10;
// Packets one flush sends before it lets other work run.
constexpr std::size_t kMaxPacketsPerFlush = 64;
// Packets of one connection handed to the kernel in one system call where it segments them
// itself (Linux's UDP_SEGMENT): at most 64 of them and 64 KiB in all.
constexpr std::size_t kMaxSegments = 64;
// Divided by the packet size to get the packets per batch: 65000 / 1200 gives 54, and 65000 / 1000
// gives 65, which flush cuts to kMaxSegments.
constexpr std::size_t kMaxBatchBytes = 65000;
// Datagrams read from the socket in one go once it reported one.
constexpr int kReceiveBatch = 64;
// Large enough for a run of packets merged by receive offload, not just for a single packet.
constexpr std::size_t kMaxDatagram = 65536;
constexpr int kSocketBuffer = 4 << 20;
// How long a closed connection waits for the peer to acknowledge what was written.
constexpr Clock::duration kLinger = std::chrono::seconds(5);

// ngtcp2 counts time in nanoseconds from an epoch of the caller's choice. armTimer turns its
// expiry values straight back into Clock time points, so timestamps given to ngtcp2 must come from
// this same clock.
ngtcp2_tstamp toTs(Clock::time_point t) {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}
ngtcp2_tstamp nowTs() { return toTs(Clock::now()); }
ngtcp2_duration toDuration(Clock::duration d) {
  return static_cast<ngtcp2_duration>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

// Borrows the TCP formatter, as only the address and port matter for the text.
std::string endpointText(const udp::endpoint& ep) {
  return core::EndpointText(asio::ip::tcp::endpoint(ep.address(), ep.port()));
}

// The ID is raw binary and may contain zero bytes, so the length is passed explicitly rather than
// found by a terminator.
std::string cidKey(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

// Runs handler(args...) later through the handler's own executor (fallback: `executor`), never
// inline. (asio::append would copy a type-erased handler here, which asio 1.81 cannot do.)
template <typename Handler, typename... Args>
void postHandler(const asio::any_io_executor& executor, Handler handler, Args... args) {
  // Looked up before the handler is moved into the lambda below; afterwards there would be nothing
  // left to ask.
  auto ex = asio::get_associated_executor(handler, executor);
  asio::post(executor, asio::bind_executor(ex, [h = std::move(handler), args...]() mutable {
               std::move(h)(args...);
             }));
}

// Declared early because Connection hands itself to the listener's handler wrapped in a QuicConn,
// a class that in turn needs the complete Connection.
class Connection;
core::ConnPtr newQuicConn(std::shared_ptr<Connection> connection);

// The connections alive on one execution context. When the context shuts down, every one of them
// lets go of the application's handlers it holds: a pending read's handler owns the coroutine that
// owns the connection, a cycle that the context's own shutdown, which destroys only the handlers
// queued in it, does not see.
class LiveConnections : public asio::execution_context::service {
 public:
  using key_type = LiveConnections;
  static inline asio::execution_context::id id;
  explicit LiveConnections(asio::execution_context& context) : service(context) {}

  // Connections of different endpoints run on different strands, so the set has a mutex of its
  // own. It holds plain pointers: the constructor adds one and the destructor removes it, so an
  // entry does not outlive its object.
  void add(Connection* c) {
    std::lock_guard lock(mu_);
    all_.insert(c);
  }
  void remove(Connection* c) {
    std::lock_guard lock(mu_);
    all_.erase(c);
  }

 private:
  void shutdown() override;

  std::mutex mu_;
  std::unordered_set<Connection*> all_;
};

// One UDP socket and the connections on it. Everything runs on `strand`.
class Endpoint : public std::enable_shared_from_this<Endpoint> {
 public:
  // Takes a socket that is already open and bound or connected, because local is read from it
  // here. The parameters shadow the members, hence the explicit this-> in the body.
  Endpoint(asio::any_io_executor io, udp::socket socket)
      : io(io), strand(core::ConnectionStrand(io)), socket(std::move(socket)), buffer(kMaxDatagram) {
    error_code ec;
    // The receive loop reads until recvmsg reports nothing waiting. On a blocking socket that last
    // call would stall the strand.
    this->socket.non_blocking(true, ec);
    // The buffer sizes are a request: the kernel may grant less, and an error is ignored because
    // the socket works with smaller ones too.
    this->socket.set_option(asio::socket_base::receive_buffer_size(kSocketBuffer), ec);
    this->socket.set_option(asio::socket_base::send_buffer_size(kSocketBuffer), ec);
#ifdef UDP_GRO
    // The kernel may hand over a sender's run of packets in one read.
    int on = 1;
    ::setsockopt(this->socket.native_handle(), IPPROTO_UDP, UDP_GRO, &on, sizeof on);
#endif
    // Read back rather than taken from the caller, so that a bind to port 0 yields the port the
    // system chose. pathTo gives this address to ngtcp2 as the local end of the path.
    local = this->socket.local_endpoint(ec);
  }

  void startReceiving();
  // Reads one datagram into `buffer`: false when none is waiting. With receive offload it may
  // hold several packets of one sender, `segment` bytes each (the last may be shorter).
  bool receive(std::size_t& n, udp::endpoint& from, std::size_t& segment);
  void onDatagram(const std::uint8_t* data, std::size_t n, const udp::endpoint& from);
  void send(const std::uint8_t* data, std::size_t n, const udp::endpoint& to) {
    error_code ec;
    // A full socket buffer drops the packet; QUIC's loss recovery sends it again.
    socket.send_to(asio::buffer(data, n), to, 0, ec);
  }
  // Sends n bytes of packets of `segment` bytes each (the last may be shorter) to `to`: in one
  // system call where the kernel segments them, one call per packet otherwise.
  void sendPackets(const std::uint8_t* data, std::size_t n, std::size_t segment,
                   const udp::endpoint& to);
  void associate(const std::string& cid, const std::shared_ptr<Connection>& c);
  void dissociate(const std::string& cid) { byCid.erase(cid); }
  void forget(Connection& c);
  void close();

  asio::any_io_executor io;      // the executor handed in
  asio::any_io_executor strand;  // the socket's, its timers' and its connections'
  udp::socket socket;
  udp::endpoint local;
  // Reused for each read, so the bytes handed to onDatagram are valid just until the next receive
  // call.
  std::vector<std::uint8_t> buffer;
  // Where a connection writes its packets before they are sent (one connection at a time: a
  // flush runs to its end on the strand).
  std::vector<std::uint8_t> tx;
  bool closed = false;

  // Listener only.
  std::shared_ptr<QuicCredentials> credentials;
  QuicListener::Handler handler;
  QuicListenerOptions options;
  // Not owners: a live connection is held by its timer's pending wait (and by its application).
  std::unordered_map<std::string, std::weak_ptr<Connection>> byCid;
  // Accepted connections not yet handed to the handler. onDatagram adds one; either the hand-over
  // in afterInput or die takes it off again. options.maxPending bounds it.
  std::size_t pending = 0;
  // Keeps the refusal warning to one line per episode. A hand-over clears it, so the next time the
  // limit is reached is logged again.
  bool refusingLogged = false;
  // Dialled endpoint only: its one connection.
  bool dialled = false;
  std::weak_ptr<Connection> client;
  bool segmentation = true;  // false once the kernel refused to segment a batch
  // Connections that read packets of the current batch of datagrams.
  std::vector<std::shared_ptr<Connection>> moved;
};

// A pending read or write of the application.
// (Type-erased handlers are swapped into place, never move-assigned: asio 1.81's move assignment
// of any_completion_handler copies into itself without end.)
template <typename Buffers>
struct AppOp {
  // Takes over the handler by swapping, so h comes back with whatever the slot held. The caller
  // must have checked that active is false.
  void start(const Buffers& b, IoHandler& h, std::uint64_t g) {
    active = true;
    buffers = b;
    handler.swap(h);
    gen = g;
  }

  bool active = false;
  Buffers buffers;
  IoHandler handler;
  // Identifies the operation. A timeout or cancellation carries the number of the operation it was
  // meant for, so one that arrives late cannot end the operation that followed.
  std::uint64_t gen = 0;
};

// One QUIC connection and its one stream. Every member is used on the endpoint's strand only.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<Endpoint> ep, bool server, udp::endpoint remote,
             std::shared_ptr<QuicCredentials> credentials, std::string serverName)
      : ep_(std::move(ep)),
        server_(server),
        remote_(remote),
        credentials_(std::move(credentials)),
        serverName_(std::move(serverName)),
        appExecutor_(core::ConnectionStrand(ep_->io)),
        timer_(ep_->strand),
        readTimer_(ep_->strand),
        writeTimer_(ep_->strand),
        tls_(nullptr, gnutls_deinit) {
    // The TLS session stores a pointer to connRef_, and ngtcp2's GnuTLS glue uses this function to
    // find the connection from it. Both pointers lead into this object, so it must not move; it is
    // held by shared_ptr throughout.
    connRef_.get_conn = [](ngtcp2_crypto_conn_ref* ref) {
      return static_cast<Connection*>(ref->user_data)->conn_;
    };
    connRef_.user_data = this;
    live_->add(this);
  }

  // Leaves the registry first, so a context shutdown on another thread cannot reach a
  // half-destroyed object. live_ is null when shutdown has already let go of this connection, and
  // the service may be gone by then.
  ~Connection() {
    if (live_ != nullptr) live_->remove(this);
    if (conn_ != nullptr) ngtcp2_conn_del(conn_);
  }

  // The context is shutting down: hands over the application's handlers, to be destroyed once
  // the caller holds no lock, and forgets the context's registry, which goes with it.
  void dropHandlers(std::vector<IoHandler>& io, std::vector<ReadyHandler>& ready) {
    // Besides outliving the service, this avoids a deadlock: the caller holds the registry's
    // mutex, and a destructor that still saw live_ would try to lock it again.
    live_ = nullptr;
    for (IoHandler* h : {&readOp_.handler, &writeOp_.handler}) {
      if (*h) io.emplace_back().swap(*h);
    }
    if (ready_) ready.emplace_back().swap(ready_);
  }

  core::Result<void> init(const ngtcp2_pkt_hd* hd, Clock::duration handshakeTimeout);

  const asio::any_io_executor& strand() const { return ep_->strand; }
  const asio::any_io_executor& appExecutor() const { return appExecutor_; }
  std::string localText() const { return endpointText(ep_->local); }
  std::string remoteText() const { return endpointText(remote_); }
  const std::optional<Error>& failure() const { return failure_; }
  std::vector<std::string>& cids() { return cids_; }
  bool handedOut() const { return handedOut_; }

  void onPacket(const std::uint8_t* data, std::size_t n, const udp::endpoint& from);
  // Called by the endpoint after the batch of datagrams that carried packets to this connection.
  void afterBatch();
  void startDial(ReadyHandler handler);
  void abandonDial();

  void startRead(asio::mutable_buffer buffer, IoHandler handler, core::Deadline deadline,
                 std::uint64_t gen);
  void startWrite(core::ConstBuffers buffers, IoHandler handler, core::Deadline deadline,
                  std::uint64_t gen);
  void cancelRead(std::uint64_t gen) { endRead(gen, asio::error::operation_aborted); }
  void cancelWrite(std::uint64_t gen) { endWrite(gen, asio::error::operation_aborted); }
  void appClose();
  // Ends the connection at once: sends a close with application code 0 when it may.
  void terminate(Error why);

 private:
  static const ngtcp2_callbacks& callbacks(bool server);
  static int onRecvCrypto(ngtcp2_conn* conn, ngtcp2_crypto_level level, uint64_t offset,
                          const uint8_t* data, size_t len, void* user);
  static int onRecvStreamData(ngtcp2_conn*, uint32_t flags, int64_t sid, uint64_t, const uint8_t* data,
                              size_t len, void* user, void*);
  static int onAcked(ngtcp2_conn*, int64_t sid, uint64_t offset, uint64_t len, void* user, void*);
  static int onStreamOpen(ngtcp2_conn*, int64_t sid, void* user);
  static int onStreamClose(ngtcp2_conn*, uint32_t, int64_t sid, uint64_t, void* user, void*);
  static int onStreamReset(ngtcp2_conn*, int64_t sid, uint64_t, uint64_t, void* user, void*);
  static int onConfirmed(ngtcp2_conn*, void* user);
  static int onExtendStreamData(ngtcp2_conn*, int64_t, uint64_t, void* user, void*);
  static void onRand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*);
  static int onNewCid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len, void* user);
  static int onRemoveCid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user);

  ngtcp2_path pathTo(const udp::endpoint& remote, sockaddr_storage& storage);
  void afterInput();
  void flush();
  void scheduleFlush();
  void armTimer();
  void onTimer();
  void sendClose(const ngtcp2_connection_close_error& ccerr);
  void failWith(int liberr);
  void die(Error why);
  // serviceRead and serviceWrite finish the waiting operation if the present state allows it and
  // otherwise leave it pending. They are therefore called after anything that may have changed
  // that state: packets, a flush, the end of the connection.
  void serviceRead();
  void serviceWrite();
  void completeRead(error_code ec, std::size_t n);
  void completeWrite(error_code ec, std::size_t n);
  void endRead(std::uint64_t gen, error_code ec);
  void endWrite(std::uint64_t gen, error_code ec);
  std::size_t takeInto(asio::mutable_buffer buffer);
  std::size_t copyFrom(const core::ConstBuffers& buffers);
  std::size_t unsentVecs(ngtcp2_vec* vec, std::size_t max, std::size_t& bytes) const;
  void advanceSent(std::size_t n);
  bool lingerDone() const;
  Error peerCloseError();
  void post(IoHandler handler, error_code ec, std::size_t n) {
    postHandler(appExecutor_, std::move(handler), ec, n);
  }

  std::shared_ptr<Endpoint> ep_;
  LiveConnections* live_ =
      &asio::use_service<LiveConnections>(asio::query(ep_->io, asio::execution::context));
  bool server_;
  udp::endpoint remote_;
  std::shared_ptr<QuicCredentials> credentials_;
  std::string serverName_;  // referenced by the TLS session
  // Where the application's handlers run unless they bring an executor of their own: a strand
  // of the connection's own, so that the connections of one listener do not share one.
  asio::any_io_executor appExecutor_;
  asio::steady_timer timer_;
  Clock::time_point timerAt_;  // where timer_ is armed, while timerPending_
  bool timerPending_ = false;
  std::uint64_t timerGen_ = 0;
  asio::steady_timer readTimer_;
  asio::steady_timer writeTimer_;
  QuicTlsSession tls_;
  ngtcp2_conn* conn_ = nullptr;
  // Must keep its address for as long as tls_ exists, as the session points at it.
  ngtcp2_crypto_conn_ref connRef_{};
  std::vector<std::string> cids_;

  // Set once by die. conn_ stays allocated until the destructor, but after this the code stops
  // feeding it packets, timers and writes.
  bool dead_ = false;
  bool inputPending_ = false;  // packets read; afterBatch is due
  bool appClosed_ = false;
  bool handedOut_ = false;
  // Set as soon as a packet carried handshake data. onPacket uses it to discard a listener's
  // connection whose first datagram had none.
  bool gotCrypto_ = false;
  // A dialler's handshake is confirmed once the listener has finished its side, which includes
  // accepting our certificate: only then is the dial a success.
  bool confirmed_ = false;
  bool flushScheduled_ = false;
  std::optional<Error> failure_;
  ReadyHandler ready_;
  // Listener only: runs from the completed handshake until the peer's stream appears. Time point
  // max means not running, which lets armTimer take a plain minimum.
  Clock::time_point streamDeadline_ = Clock::time_point::max();
  Clock::time_point lingerUntil_ = Clock::time_point::max();

  std::int64_t streamId_ = -1;
  bool streamClosed_ = false;
  // Received bytes not yet read: recv_[recvHead_, end).
  std::vector<std::uint8_t> recv_;
  std::size_t recvHead_ = 0;
  // Set when no more bytes will arrive. It does not hide bytes already in recv_: serviceRead hands
  // those out first.
  error_code readEnd_;  // eof once the peer's FIN was read; the reason otherwise
  // Once set, writes fail with it and flush stops offering stream data to ngtcp2.
  error_code writeEnd_;
  AppOp<asio::mutable_buffer> readOp_;
  AppOp<core::ConstBuffers> writeOp_;

  // Written bytes from ackedTo_ to endOffset_, in chunks that never move (ngtcp2 keeps pointers
  // to sent bytes until they are acknowledged). chunksBase_ is the offset of the first chunk;
  // the next byte to send is at sendIdx_/sendPos_.
  std::deque<std::vector<std::uint8_t>> chunks_;
  // Offsets satisfy chunksBase_ <= ackedTo_ <= sentTo_ <= endOffset_. The acknowledged offset may
  // lie inside the first chunk, since a chunk is released whole.
  std::uint64_t chunksBase_ = 0;
  std::uint64_t ackedTo_ = 0;
  std::uint64_t sentTo_ = 0;
  std::uint64_t endOffset_ = 0;
  std::size_t sendIdx_ = 0;
  std::size_t sendPos_ = 0;
  // Queued means the application has closed; sent means ngtcp2 took the FIN along with the last
  // byte. Between the two, flush still has data to place.
  bool finQueued_ = false;
  bool finSent_ = false;
};

const ngtcp2_callbacks& Connection::callbacks(bool server) {
  // Built once, on first use, and shared by the connections of the process; ngtcp2 gets the
  // individual connection through the user pointer. Index 0 is the dialler's table, index 1 the
  // listener's.
  static const std::array<ngtcp2_callbacks, 2> tables = [] {
    ngtcp2_callbacks base{};
    base.recv_crypto_data = onRecvCrypto;
    base.encrypt = ngtcp2_crypto_encrypt_cb;
    base.decrypt = ngtcp2_crypto_decrypt_cb;
    base.hp_mask = ngtcp2_crypto_hp_mask_cb;
    base.recv_stream_data = onRecvStreamData;
    base.acked_stream_data_offset = onAcked;
    base.stream_open = onStreamOpen;
    base.stream_close = onStreamClose;
    base.stream_reset = onStreamReset;
    base.rand = onRand;
    base.get_new_connection_id = onNewCid;
    base.remove_connection_id = onRemoveCid;
    base.update_key = ngtcp2_crypto_update_key_cb;
    base.extend_max_stream_data = onExtendStreamData;
    base.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    base.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    base.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    base.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    ngtcp2_callbacks client = base;
    client.client_initial = ngtcp2_crypto_client_initial_cb;
    client.recv_retry = ngtcp2_crypto_recv_retry_cb;
    // Registered for the dialler alone, because only afterInput's dial branch waits for
    // confirmed_. A listener goes by the completed handshake instead.
    client.handshake_confirmed = onConfirmed;
    ngtcp2_callbacks serverSide = base;
    serverSide.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    return std::array<ngtcp2_callbacks, 2>{client, serverSide};
  }();
  return tables[server ? 1 : 0];
}

// Creates the ngtcp2 connection and its TLS session, ties them together and registers the
// connection IDs. hd is the accepted packet's header for a listener and null for a dialler. It
// sends nothing: the first flush does that. It needs shared_from_this, so it cannot be part of the
// constructor.
core::Result<void> Connection::init(const ngtcp2_pkt_hd* hd, Clock::duration handshakeTimeout) {
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = nowTs();
  // ngtcp2 enforces this itself: onTimer sees NGTCP2_ERR_HANDSHAKE_TIMEOUT from the expiry call
  // once the time is up.
  settings.handshake_timeout = toDuration(handshakeTimeout);
  settings.max_stream_window = kMaxStreamWindow;
  settings.max_window = 2 * kMaxStreamWindow;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  // Local covers a stream this side opens, remote one the peer opens. The dialler needs the first
  // and the listener the second; setting both lets the two sides share this code.
  params.initial_max_stream_data_bidi_local = kStreamWindow;
  params.initial_max_stream_data_bidi_remote = kStreamWindow;
  params.initial_max_stream_data_uni = 0;
  params.initial_max_data = 2 * kStreamWindow;
  // The dialler opens the one stream; nobody opens another.
  params.initial_max_streams_bidi = server_ ? 1 : 0;
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout = toDuration(kQuicIdleTimeout);

  ngtcp2_cid scid;
  // Both this ID and those from onNewCid are random, so neither tells an observer how connections
  // relate to each other.
  scid.datalen = kCidLen;
  gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, kCidLen);
  // path points into storage, which therefore has to stay in scope until the connection has been
  // created.
  sockaddr_storage storage;
  ngtcp2_path path = pathTo(remote_, storage);

  int rv;
  if (server_) {
    // QUIC requires the server to repeat the ID the client first addressed, so that the client can
    // check that its handshake was not tampered with.
    params.original_dcid = hd->dcid;
    rv = ngtcp2_conn_server_new(&conn_, &hd->scid, &scid, &path, hd->version, &callbacks(true),
                                &settings, &params, nullptr, this);
  } else {
    ngtcp2_cid dcid;
    // A throwaway ID for the first packets: the listener answers with an ID of its own, which then
    // takes over. QUIC v1 wants 8 to 20 bytes here.
    dcid.datalen = 18;
    gnutls_rnd(GNUTLS_RND_RANDOM, dcid.data, dcid.datalen);
    rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1,
                                &callbacks(false), &settings, &params, nullptr, this);
  }
  if (rv != 0) {
    // Makes sure the destructor does not try to delete a connection that was not created.
    conn_ = nullptr;
    return core::Fail(ErrorKind::kInternal, std::string("quic: ") + ngtcp2_strerror(rv));
  }
  auto session = NewQuicTlsSession(server_, *credentials_, serverName_);
  if (!session) return std::unexpected(session.error());
  tls_ = std::move(*session);
  gnutls_session_set_ptr(tls_.get(), &connRef_);
  int configured = server_ ? ngtcp2_crypto_gnutls_configure_server_session(tls_.get())
                           : ngtcp2_crypto_gnutls_configure_client_session(tls_.get());
  if (configured != 0) return core::Fail(ErrorKind::kInternal, "quic: tls session setup failed");
  ngtcp2_conn_set_tls_native_handle(conn_, tls_.get());
  ngtcp2_conn_set_keep_alive_timeout(conn_, toDuration(kQuicKeepAlive));
  // The client keeps addressing the ID it invented until it has seen ours, so both lead here.
  // Without this entry a repeated first packet would look like a new client and start a second
  // connection.
  if (server_) ep_->associate(cidKey(hd->dcid.data, hd->dcid.datalen), shared_from_this());
  ep_->associate(cidKey(scid.data, scid.datalen), shared_from_this());
  return {};
}

// Builds the address pair ngtcp2 wants. The result borrows memory: the remote address lives in the
// caller's storage and the local one in the endpoint, so it must not be kept beyond the caller's
// scope. The local side is the same on every call, so a path differs only by its remote address.
ngtcp2_path Connection::pathTo(const udp::endpoint& remote, sockaddr_storage& storage) {
  std::memcpy(&storage, remote.data(), remote.size());
  ngtcp2_path path{};
  path.local.addr = const_cast<ngtcp2_sockaddr*>(
      reinterpret_cast<const ngtcp2_sockaddr*>(ep_->local.data()));
  path.local.addrlen = static_cast<ngtcp2_socklen>(ep_->local.size());
  path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&storage);
  path.remote.addrlen = static_cast<ngtcp2_socklen>(remote.size());
  return path;
}

// The callbacks from here on run inside ngtcp2 calls, most of them while onPacket reads a packet.
// They record what happened and leave completing the application's operations to afterInput, when
// ngtcp2 is no longer on the stack.
int Connection::onRecvCrypto(ngtcp2_conn* conn, ngtcp2_crypto_level level, uint64_t offset,
                             const uint8_t* data, size_t len, void* user) {
  static_cast<Connection*>(user)->gotCrypto_ = true;
  return ngtcp2_crypto_recv_crypto_data_cb(conn, level, offset, data, len, user);
}

int Connection::onRecvStreamData(ngtcp2_conn* conn, uint32_t flags, int64_t sid, uint64_t,
                                 const uint8_t* data, size_t len, void* user, void*) {
  auto* self = static_cast<Connection*>(user);
  if (sid != self->streamId_ || self->appClosed_) {
    // Nobody reads these: give their credit back so the peer is never stuck.
    ngtcp2_conn_extend_max_stream_offset(conn, sid, len);
    ngtcp2_conn_extend_max_offset(conn, len);
    return 0;
  }
  // No credit is given back here. takeInto does that once the application has read the bytes, and
  // this delay is what bounds recv_ to the flow-control window.
  self->recv_.insert(self->recv_.end(), data, data + len);
  // A FIN may come with the last bytes or with none. Recording eof now is fine in both cases,
  // because serviceRead empties recv_ before it looks at readEnd_.
  if ((flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0) self->readEnd_ = asio::error::eof;
  return 0;
}

int Connection::onAcked(ngtcp2_conn*, int64_t sid, uint64_t offset, uint64_t len, void* user,
                        void*) {
  auto* self = static_cast<Connection*>(user);
  if (sid != self->streamId_) return 0;
  // Frees room in the send buffer: copyFrom measures its space from ackedTo_. A blocked write gets
  // its turn when the batch of datagrams ends.
  self->ackedTo_ = std::max(self->ackedTo_, offset + len);
  // Releases chunks that are acknowledged to their last byte. The chunk at the send cursor stays
  // even then, because sendIdx_ must refer to an existing chunk. With chunks of 16384 and 5000
  // bytes, sendIdx_ 1 and ackedTo_ 16384, the first goes, chunksBase_ becomes 16384 and sendIdx_
  // 0; the second then waits.
  while (!self->chunks_.empty() && self->sendIdx_ > 0 &&
         self->chunksBase_ + self->chunks_.front().size() <= self->ackedTo_) {
    self->chunksBase_ += self->chunks_.front().size();
    self->chunks_.pop_front();
    --self->sendIdx_;
  }
  return 0;
}

int Connection::onStreamOpen(ngtcp2_conn*, int64_t sid, void* user) {
  auto* self = static_cast<Connection*>(user);
  // Takes the first bidirectional stream the peer opens as the connection's stream. A dialler gets
  // its streamId_ in afterInput instead.
  if (self->server_ && self->streamId_ < 0 && ngtcp2_is_bidi_stream(sid)) self->streamId_ = sid;
  return 0;
}

int Connection::onStreamClose(ngtcp2_conn*, uint32_t, int64_t sid, uint64_t, void* user, void*) {
  auto* self = static_cast<Connection*>(user);
  if (sid != self->streamId_) return 0;
  self->streamClosed_ = true;
  // Keeps an earlier eof: a stream that ended with a FIN also closes, and that must not turn a
  // clean end into a reset.
  if (!self->readEnd_) self->readEnd_ = asio::error::connection_reset;
  if (!self->writeEnd_) self->writeEnd_ = asio::error::broken_pipe;
  return 0;
}

int Connection::onStreamReset(ngtcp2_conn*, int64_t sid, uint64_t, uint64_t, void* user, void*) {
  auto* self = static_cast<Connection*>(user);
  // Bytes received before the reset stay in recv_ and are still delivered; the error follows them.
  if (sid == self->streamId_ && !self->readEnd_) self->readEnd_ = asio::error::connection_reset;
  return 0;
}

int Connection::onConfirmed(ngtcp2_conn*, void* user) {
  static_cast<Connection*>(user)->confirmed_ = true;
  return 0;
}

// Nothing to record. The limit is raised by an incoming packet, and after its batch afterInput
// flushes, which offers the waiting bytes again since streamBlocked lives for one flush only.
int Connection::onExtendStreamData(ngtcp2_conn*, int64_t, uint64_t, void*, void*) { return 0; }

void Connection::onRand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) {
  gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
}

// Supplies a further ID with its stateless reset token and registers it at once, because the peer
// may switch to it as soon as it hears of it. A failing random source must fail the callback: a
// predictable token would let others reset the connection.
int Connection::onNewCid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len, void* user) {
  auto* self = static_cast<Connection*>(user);
  if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, len) != 0 ||
      gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  cid->datalen = len;
  self->ep_->associate(cidKey(cid->data, len), self->shared_from_this());
  return 0;
}

int Connection::onRemoveCid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
  auto* self = static_cast<Connection*>(user);
  std::string key = cidKey(cid->data, cid->datalen);
  // Removed from the endpoint's map and from cids_ alike, as forget later walks cids_ to clean the
  // map.
  self->ep_->dissociate(key);
  std::erase(self->cids_, key);
  return 0;
}

// Feeds one packet to ngtcp2 and sorts the outcome. Fatal results end the connection here;
// otherwise it joins the endpoint's moved list and afterBatch does the rest. The caller must hold
// a reference, since die may give up others.
void Connection::onPacket(const std::uint8_t* data, std::size_t n, const udp::endpoint& from) {
  if (dead_) return;
  sockaddr_storage storage;
  ngtcp2_path path = pathTo(from, storage);
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, n, nowTs());
  if (rv != 0) {
    switch (rv) {
      // The peer has closed. QUIC forbids answering in this state, so die is called directly
      // instead of failWith, which would send a close.
      case NGTCP2_ERR_DRAINING:
        die(peerCloseError());
        return;
      case NGTCP2_ERR_DROP_CONN:
      case NGTCP2_ERR_RETRY:
        die(Error(ErrorKind::kInternal, "quic: connection dropped"));
        return;
      default:
        failWith(rv);
        return;
    }
  }
  // A first datagram that carried no handshake is not from a client: forget it at once rather
  // than hold a slot until the handshake times out.
  if (server_ && !gotCrypto_) {
    die(Error(ErrorKind::kInvalid, "quic: no handshake in the first packet"));
    return;
  }
  // The rest waits for the end of the endpoint's batch of datagrams: one acknowledgement, one
  // flush and one timer for the batch instead of one per packet.
  if (!inputPending_) {
    inputPending_ = true;
    ep_->moved.push_back(shared_from_this());
  }
}

void Connection::afterBatch() {
  // Cleared first, so that packets of the next batch can queue the connection again. A later
  // packet of this batch may have ended it already, hence the check.
  inputPending_ = false;
  if (!dead_) afterInput();
}

// After packets or timers moved the connection: the dial's stream, the listener's hand-over, the
// application's pending operations, and what is to be sent.
void Connection::afterInput() {
  bool established = ngtcp2_conn_get_handshake_completed(conn_) != 0;
  // Runs once per dial: opening the stream sets streamId_, and ready_ is moved away. Opening sends
  // nothing by itself; the listener learns of the stream from the first frame on it.
  if (!server_ && confirmed_ && streamId_ < 0 && ready_) {
    std::int64_t sid = -1;
    int rv = ngtcp2_conn_open_bidi_stream(conn_, &sid, nullptr);
    if (rv == 0) {
      streamId_ = sid;
      postHandler(appExecutor_, std::move(ready_), error_code());
    } else if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) {
      failWith(rv);
      return;
    }
  }
  if (server_ && established && !handedOut_) {
    // Started at the first pass after the handshake and not moved by later packets, so a peer
    // cannot stretch the limit by sending other traffic.
    if (streamDeadline_ == Clock::time_point::max()) {
      streamDeadline_ = Clock::now() + ep_->options.streamTimeout;
    }
    if (streamId_ >= 0 && !ep_->closed) {
      // Marked and uncounted before the handler runs, so that die does not take the connection off
      // pending a second time. The handler is called on the strand; a QuicConn it drops at once
      // posts its close, so nothing re-enters this method.
      handedOut_ = true;
      streamDeadline_ = Clock::time_point::max();
      --ep_->pending;
      ep_->refusingLogged = false;
      ep_->handler(newQuicConn(shared_from_this()));
    }
  }
  serviceRead();
  serviceWrite();
  flush();
}

// Lists the bytes from the send cursor on, without moving it, since ngtcp2 may take fewer than
// offered. With chunks of 16384 and 100 bytes and the cursor at 16000 of the first, it yields
// pieces of 384 and 100 and sets bytes to 484. With more than max pieces, the remainder is left
// for the next round.
std::size_t Connection::unsentVecs(ngtcp2_vec* vec, std::size_t max, std::size_t& bytes) const {
  std::size_t count = 0;
  bytes = 0;
  std::size_t pos = sendPos_;
  for (std::size_t i = sendIdx_; i < chunks_.size() && count < max; ++i, pos = 0) {
    const auto& chunk = chunks_[i];
    if (pos >= chunk.size()) continue;
    vec[count].base = const_cast<std::uint8_t*>(chunk.data() + pos);
    vec[count].len = chunk.size() - pos;
    bytes += vec[count].len;
    ++count;
  }
  return count;
}

// Moves the cursor by what ngtcp2 accepted. From position 16000 of a 16384-byte chunk, n = 400
// uses up 384, steps to the next chunk and stops at position 16 there.
void Connection::advanceSent(std::size_t n) {
  sentTo_ += n;
  while (n > 0 && sendIdx_ < chunks_.size()) {
    std::size_t left = chunks_[sendIdx_].size() - sendPos_;
    std::size_t step = std::min(left, n);
    sendPos_ += step;
    n -= step;
    // At the end of the last chunk the cursor stays put, because copyFrom may append to that
    // chunk. If a new chunk is added instead, the next call finds left at 0 and steps over.
    if (sendPos_ == chunks_[sendIdx_].size() && sendIdx_ + 1 < chunks_.size()) {
      ++sendIdx_;
      sendPos_ = 0;
    }
  }
}

// Merges the flushes asked for by several reads and writes into one. The flag is cleared before
// the flush runs, so the flush can schedule a successor when it reaches its packet limit.
void Connection::scheduleFlush() {
  if (flushScheduled_ || dead_) return;
  flushScheduled_ = true;
  asio::post(ep_->strand, [self = shared_from_this()] {
    self->flushScheduled_ = false;
    self->flush();
  });
}

// Sends what ngtcp2 allows now: stream data, acknowledgements, handshake and window updates. It
// then retries a blocked write and re-arms the timer, so calling it is also the way to make
// ngtcp2's new expiry take effect.
void Connection::flush() {
  if (dead_) return;
  if (appClosed_ && lingerDone()) {
    terminate(Error(ErrorKind::kClosed, "quic: connection closed"));
    return;
  }
  ngtcp2_tstamp ts = nowTs();
  std::size_t maxPayload = ngtcp2_conn_get_max_tx_udp_payload_size(conn_);
  // With 1200-byte packets this is 65000 / 1200 = 54 per batch. tx then has 1500 * 54 = 81000
  // bytes, so a full-size packet fits behind those already batched.
  std::size_t batchPackets = std::clamp<std::size_t>(kMaxBatchBytes / maxPayload, 1, kMaxSegments);
  auto& tx = ep_->tx;
  tx.resize(std::max<std::size_t>(maxPayload, 1500) * batchPackets);
  // Packets are written one after the other into tx and leave together: [0, batched) holds
  // packets of `segment` bytes, the last of which may be shorter.
  std::size_t batched = 0;
  std::size_t segment = 0;
  std::size_t inBatch = 0;
  auto sendBatch = [&] {
    if (batched > 0) ep_->sendPackets(tx.data(), batched, segment, remote_);
    batched = 0;
  };
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  bool streamBlocked = false;
  std::size_t packets = 0;
  while (packets < kMaxPacketsPerFlush) {
    std::array<ngtcp2_vec, 16> vec;
    std::size_t count = 0;
    std::size_t bytes = 0;
    std::int64_t sid = -1;
    bool fin = false;
    // When the stream has nothing to offer or cannot take it, sid stays -1 and ngtcp2 writes
    // packets without stream data, so acknowledgements still go out.
    if (streamId_ >= 0 && !streamBlocked && !streamClosed_ && !writeEnd_) {
      count = unsentVecs(vec.data(), vec.size(), bytes);
      // The FIN goes with the call that offers the final bytes. With sentTo_ 1000 and endOffset_
      // 1500 that takes bytes == 500; if the pieces stop short of the end, it waits. When the data
      // is already sent, bytes is 0 and the FIN travels alone.
      fin = finQueued_ && !finSent_ && sentTo_ + bytes == endOffset_;
      if (count > 0 || fin) sid = streamId_;
    }
    // MORE lets ngtcp2 hold a packet open while there may be further stream data to add. Once the
    // stream has nothing left, a round with sid -1 completes the packet.
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
    ngtcp2_ssize written = -1;
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, tx.data() + batched,
                                               maxPayload, &written, flags, sid, vec.data(), count,
                                               ts);
    // -1 means no stream frame was written; 0 is a real result, namely a FIN without data.
    if (written >= 0) {
      advanceSent(static_cast<std::size_t>(written));
      // If ngtcp2 took fewer bytes than offered, the FIN was not part of the frame and must be
      // offered again.
      if (fin && static_cast<std::size_t>(written) == bytes) finSent_ = true;
    }
    // The packet is unfinished. The next call must continue it in the same place, which holds
    // because batched has not changed.
    if (n == NGTCP2_ERR_WRITE_MORE) continue;
    // The peer's window is used up. The loop goes on without the stream so that other frames are
    // not held back.
    if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
      streamBlocked = true;
      continue;
    }
    if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
      // The peer no longer takes our bytes. The serviceWrite at the end of this method passes the
      // error on to a waiting write.
      writeEnd_ = asio::error::broken_pipe;
      continue;
    }
    if (n < 0) {
      // Must come before failWith: its close packet is written into the same tx buffer and would
      // overwrite packets not yet sent.
      sendBatch();
      failWith(static_cast<int>(n));
      return;
    }
    // Nothing more to send, or congestion control and pacing hold it back. In the latter case
    // ngtcp2's expiry says when to try again.
    if (n == 0) break;
    auto size = static_cast<std::size_t>(n);
    if (batched > 0 && size > segment) {
      // Longer than the batch's packets: the batch leaves and this packet starts the next.
      std::size_t at = batched;
      sendBatch();
      // Segmentation needs equal sizes apart from the last packet. With three 1200-byte packets
      // batched and one of 1400 behind them at offset 3600, the three leave, the longer one moves
      // to the front and segment becomes 1400. The ranges can overlap when the batch is shorter
      // than the packet.
      std::memmove(tx.data(), tx.data() + at, size);
    }
    if (batched == 0) {
      segment = size;
      inBatch = 0;
    }
    batched += size;
    ++inBatch;
    ++packets;
    // A shorter packet ends its batch, and so does the last one it has room for.
    if (size < segment || inBatch == batchPackets) sendBatch();
  }
  sendBatch();
  // Tells ngtcp2 when this burst left, from which it computes the pacing of the next one.
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  // Stopping at the limit says nothing about what remains, so the rest goes through a new post,
  // behind other work queued on the strand.
  if (packets == kMaxPacketsPerFlush) scheduleFlush();
  // Checked again because the loop may have sent the FIN or found the stream shut. If the data was
  // acknowledged before, the FIN going out completes the linger at once.
  if (appClosed_ && lingerDone()) {
    terminate(Error(ErrorKind::kClosed, "quic: connection closed"));
    return;
  }
  serviceWrite();
  armTimer();
}

// Arms one timer for the earliest of ngtcp2's expiry, the stream deadline and the linger limit.
// The pending wait owns a reference to the connection; without it, a connection known just by the
// endpoint's weak pointers would vanish between packets.
void Connection::armTimer() {
  if (dead_) return;
  ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
  Clock::time_point at = Clock::time_point::max();
  if (expiry != UINT64_MAX) {
    at = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
        std::chrono::nanoseconds(static_cast<std::int64_t>(expiry))));
  }
  at = std::min({at, streamDeadline_, lingerUntil_});
  // Most packets leave the expiry where it was: re-arming the timer each time would cost a
  // system call per packet.
  if (timerPending_ && at == timerAt_) return;
  timerAt_ = at;
  timerPending_ = true;
  std::uint64_t gen = ++timerGen_;
  timer_.expires_at(at);
  timer_.async_wait([self = shared_from_this(), gen](error_code ec) {
    // Re-arming cancels the old wait, but a handler already queued for it still runs and may even
    // report success. The number tells it that it is outdated, so it leaves timerPending_ alone.
    if (gen != self->timerGen_) return;  // replaced by a later arming
    self->timerPending_ = false;
    if (!ec) self->onTimer();
  });
}

void Connection::onTimer() {
  if (dead_) return;
  auto now = Clock::now();
  // The linger and stream limits come first, as they end the connection regardless of what ngtcp2
  // would do. If neither is due, it was ngtcp2's expiry.
  if (now >= lingerUntil_) {
    terminate(Error(ErrorKind::kClosed, "quic: connection closed"));
    return;
  }
  if (now >= streamDeadline_) {
    core::Log().Error("accept stream error", {{"error", "no stream within the time limit"},
                                              {"remote", remoteText()}});
    terminate(Error(ErrorKind::kTimeout, "quic: no stream opened"));
    return;
  }
  int rv = ngtcp2_conn_handle_expiry(conn_, toTs(now));
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    // Quietly, as the peer does at the same time.
    die(Error(ErrorKind::kTimeout, "timeout: no recent network activity"));
    return;
  }
  if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    die(Error(ErrorKind::kTimeout, "timeout: handshake did not complete in time"));
    return;
  }
  if (rv != 0) {
    failWith(rv);
    return;
  }
  // Handling an expiry merely marks what is due, such as a retransmission or a keep-alive; the
  // flush inside afterInput puts it on the wire.
  afterInput();
}

void Connection::sendClose(const ngtcp2_connection_close_error& ccerr) {
  // A close has been sent or received already, and QUIC allows no new one then.
  if (ngtcp2_conn_is_in_closing_period(conn_) || ngtcp2_conn_is_in_draining_period(conn_)) return;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto& tx = ep_->tx;
  tx.resize(std::max<std::size_t>(tx.size(), 1500));
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, tx.data(),
                                                      tx.size(), &ccerr, nowTs());
  if (n > 0) ep_->send(tx.data(), static_cast<std::size_t>(n), remote_);
}

// Ends the connection over an error found on this side and tells the peer why. The close has to go
// out before die, which closes a dialled endpoint's socket.
void Connection::failWith(int liberr) {
  ngtcp2_connection_close_error ccerr;
  std::string text = std::string("quic: ") + ngtcp2_strerror(liberr);
  if (liberr == NGTCP2_ERR_CRYPTO) {
    std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
    text = "quic: tls handshake failed (alert " + std::to_string(alert) + ")";
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
  }
  sendClose(ccerr);
  die(Error(ErrorKind::kInternal, text));
}

// Code 0 is the ordinary goodbye: peerCloseError at the other end turns it into kClosed, and reads
// there end in eof. conn_ can be null if init failed, in which case there is nobody to tell.
void Connection::terminate(Error why) {
  if (dead_) return;
  if (conn_ != nullptr) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_set_application_error(&ccerr, 0, nullptr, 0);
    sendClose(ccerr);
  }
  die(std::move(why));
}

Error Connection::peerCloseError() {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
  if (ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION && ccerr.error_code == 0) {
    return Error(ErrorKind::kClosed, "quic: connection closed by peer");
  }
  if (ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT &&
      (ccerr.error_code & ~std::uint64_t{0xff}) == NGTCP2_CRYPTO_ERROR) {
    return Error(ErrorKind::kPermission,
                 "quic: peer refused the tls handshake (alert " +
                     std::to_string(ccerr.error_code & 0xff) + ")");
  }
  return Error(ErrorKind::kClosed,
               "quic: connection closed by peer (error " + std::to_string(ccerr.error_code) + ")");
}

// The common end of a connection, effective once. dead_ is set first because forget may close the
// endpoint, which terminates its connections in turn. Sends nothing itself; callers that want to
// notify the peer do so beforehand.
void Connection::die(Error why) {
  if (dead_) return;
  dead_ = true;
  // Stored before ready_ is posted below, as waitReady reads it for the dial's error.
  failure_ = std::move(why);
  timer_.cancel();
  // Bytes already received stay readable. The end reads as eof after the peer's FIN or its
  // orderly close, as a reset otherwise.
  if (!readEnd_) {
    readEnd_ = failure_->IsKind(ErrorKind::kClosed) ? error_code(asio::error::eof)
                                                     : error_code(asio::error::connection_reset);
  }
  if (!writeEnd_) writeEnd_ = asio::error::broken_pipe;
  // A connection that was handed out has left the count already; one that was not still occupies a
  // slot.
  if (server_ && !handedOut_ && ep_->pending > 0) --ep_->pending;
  ep_->forget(*this);
  if (ready_) postHandler(appExecutor_, std::move(ready_), error_code(asio::error::connection_aborted));
  // Last, when readEnd_ and writeEnd_ are both set, so that neither a pending read nor a pending
  // write can stay behind.
  serviceRead();
  serviceWrite();
}

// Accepts one read at a time and completes it through a post, even when data is there already, so
// the handler does not run inside this call. The timer is armed only if serviceRead could not
// finish the read. The deadline is fixed at this point; a later SetReadDeadline affects the next
// read.
void Connection::startRead(asio::mutable_buffer buffer, IoHandler handler, core::Deadline deadline,
                           std::uint64_t gen) {
  if (appClosed_) return post(std::move(handler), asio::error::bad_descriptor, 0);
  if (readOp_.active) return post(std::move(handler), asio::error::in_progress, 0);
  if (deadline && *deadline <= Clock::now()) {
    return post(std::move(handler), asio::error::timed_out, 0);
  }
  readOp_.start(buffer, handler, gen);
  serviceRead();
  if (readOp_.active && deadline) {
    readTimer_.expires_at(*deadline);
    readTimer_.async_wait([self = shared_from_this(), gen](error_code ec) {
      if (!ec) self->endRead(gen, asio::error::timed_out);
    });
  }
}

// Mirrors startRead. A write succeeds once its bytes are copied into the send buffer, not when the
// peer has them, and it may take fewer bytes than given.
void Connection::startWrite(core::ConstBuffers buffers, IoHandler handler, core::Deadline deadline,
                            std::uint64_t gen) {
  if (appClosed_) return post(std::move(handler), asio::error::bad_descriptor, 0);
  if (writeOp_.active) return post(std::move(handler), asio::error::in_progress, 0);
  if (deadline && *deadline <= Clock::now()) {
    return post(std::move(handler), asio::error::timed_out, 0);
  }
  writeOp_.start(buffers, handler, gen);
  serviceWrite();
  if (writeOp_.active && deadline) {
    writeTimer_.expires_at(*deadline);
    writeTimer_.async_wait([self = shared_from_this(), gen](error_code ec) {
      if (!ec) self->endWrite(gen, asio::error::timed_out);
    });
  }
}

void Connection::serviceRead() {
  if (!readOp_.active) return;
  // The order matters: buffered bytes come before the end of the stream, and an empty buffer
  // succeeds with 0 bytes rather than waiting or reporting eof.
  if (recvHead_ < recv_.size()) {
    completeRead(error_code(), takeInto(readOp_.buffers));
  } else if (readOp_.buffers.size() == 0) {
    completeRead(error_code(), 0);
  } else if (readEnd_) {
    completeRead(readEnd_, 0);
  }
}

void Connection::serviceWrite() {
  if (!writeOp_.active) return;
  if (writeEnd_) {
    completeWrite(writeEnd_, 0);
  } else if (writeOp_.buffers.Bytes() == 0) {
    // Zero bytes copied means the send buffer is full. The write stays pending, and the afterInput
    // that follows an acknowledgement tries again.
    completeWrite(error_code(), 0);
  } else if (std::size_t n = copyFrom(writeOp_.buffers); n > 0) {
    completeWrite(error_code(), n);
    scheduleFlush();
  }
}

void Connection::completeRead(error_code ec, std::size_t n) {
  // Freed for the next read before the handler is posted. The timer may have fired already; its
  // endRead then finds the operation inactive or a different gen.
  readOp_.active = false;
  readTimer_.cancel();
  post(std::move(readOp_.handler), ec, n);
}

void Connection::completeWrite(error_code ec, std::size_t n) {
  writeOp_.active = false;
  writeTimer_.cancel();
  post(std::move(writeOp_.handler), ec, n);
}

void Connection::endRead(std::uint64_t gen, error_code ec) {
  if (readOp_.active && readOp_.gen == gen) completeRead(ec, 0);
}

void Connection::endWrite(std::uint64_t gen, error_code ec) {
  if (writeOp_.active && writeOp_.gen == gen) completeWrite(ec, 0);
}

// Copies what fits and gives the space back to the peer as flow-control credit. The caller has
// checked that a read is waiting and bytes are there.
std::size_t Connection::takeInto(asio::mutable_buffer buffer) {
  std::size_t n = std::min(buffer.size(), recv_.size() - recvHead_);
  std::memcpy(buffer.data(), recv_.data() + recvHead_, n);
  recvHead_ += n;
  if (recvHead_ == recv_.size()) {
    recv_.clear();
    // Drops the consumed front once it is at least 64 KiB and at least half the buffer, so an
    // erase moves no more bytes than were read. With 100 KiB held and 64 KiB consumed, 36 KiB
    // move; with 1 MiB held, it waits until 512 KiB are consumed.
    recvHead_ = 0;
  } else if (recvHead_ >= (64 << 10) && recvHead_ * 2 >= recv_.size()) {
    recv_.erase(recv_.begin(), recv_.begin() + static_cast<std::ptrdiff_t>(recvHead_));
    recvHead_ = 0;
  }
  if (!dead_ && streamId_ >= 0) {
    // The bytes read leave the window: the peer may send as many again.
    ngtcp2_conn_extend_max_stream_offset(conn_, streamId_, n);
    ngtcp2_conn_extend_max_offset(conn_, n);
    // The new credit reaches the peer in a packet, and without a flush a peer that has used up its
    // window might wait for it in vain.
    scheduleFlush();
  }
  return n;
}

// Copies as much as the send buffer has room for and returns the count. With 1000000 bytes
// unacknowledged, 1048576 - 1000000 = 48576 more fit, so a write of 60000 bytes is taken in part.
std::size_t Connection::copyFrom(const core::ConstBuffers& buffers) {
  std::size_t room = kSendBuffer - static_cast<std::size_t>(endOffset_ - ackedTo_);
  std::size_t take = std::min(room, buffers.Bytes());
  if (take == 0) return 0;
  // Appending within a chunk's capacity never moves the bytes ngtcp2 may point at.
  if (chunks_.empty() || chunks_.back().capacity() - chunks_.back().size() < take) {
    chunks_.emplace_back().reserve(std::max(kSendChunk, take));
  }
  auto& chunk = chunks_.back();
  std::size_t left = take;
  for (const auto& b : buffers) {
    std::size_t step = std::min(left, b.size());
    const auto* p = static_cast<const std::uint8_t*>(b.data());
    chunk.insert(chunk.end(), p, p + step);
    left -= step;
    if (left == 0) break;
  }
  endOffset_ += take;
  return take;
}

bool Connection::lingerDone() const {
  // Done if there was no stream, if the stream can carry nothing further, or if the FIN is out and
  // the data acknowledged. endOffset_ counts data bytes, so an acknowledgement of the FIN itself
  // is not awaited; the close with code 0 that follows also reads as eof at the peer.
  return streamId_ < 0 || streamClosed_ || writeEnd_ || (finSent_ && ackedTo_ >= endOffset_);
}

// The application is finished. Pending operations are aborted, but the connection lives on until
// lingerDone or kLinger says otherwise. From here appClosed_ makes onRecvStreamData discard what
// arrives.
void Connection::appClose() {
  if (appClosed_) return;
  appClosed_ = true;
  if (readOp_.active) completeRead(asio::error::operation_aborted, 0);
  if (writeOp_.active) completeWrite(asio::error::operation_aborted, 0);
  if (dead_) return;
  if (streamId_ < 0) {
    terminate(Error(ErrorKind::kClosed, "quic: connection closed"));
    return;
  }
  // What was written still goes out, then the FIN, then the connection's close.
  ngtcp2_conn_shutdown_stream_read(conn_, streamId_, 0);
  recv_.clear();
  recvHead_ = 0;
  finQueued_ = true;
  lingerUntil_ = Clock::now() + kLinger;
  // Besides sending data and FIN, this arms the timer with lingerUntil_, so an unresponsive peer
  // cannot hold the connection beyond it.
  flush();
}

void Connection::startDial(ReadyHandler handler) {
  // Stored before anything can fail, so that a die during the first flush finds the handler and
  // completes it.
  ready_.swap(handler);
  if (dead_) {
    postHandler(appExecutor_, std::move(ready_), error_code(asio::error::connection_aborted));
    return;
  }
  ep_->startReceiving();
  // Sends the client's first handshake packet. The timer armed at its end keeps the connection
  // alive from now on.
  flush();
}

void Connection::abandonDial() {
  // Once the stream is open, success has been posted and the dial can no longer be withdrawn.
  // Otherwise die completes ready_, and waitReady reports kCanceled.
  if (streamId_ < 0) terminate(Error(ErrorKind::kCanceled, "quic: dial abandoned"));
}

void Endpoint::startReceiving() {
  // Waits for readiness instead of reading directly, because receive needs recvmsg to see the
  // offload's control data. One wait is outstanding at a time, and its handler keeps the endpoint
  // alive until the socket is closed.
  socket.async_wait(
      udp::socket::wait_read,
      asio::bind_executor(strand, [self = shared_from_this()](error_code ec) {
        if (self->closed || ec == asio::error::operation_aborted || !self->socket.is_open()) {
          return;
        }
        // Every datagram waiting, up to a batch, before the connections act on them.
        for (int i = 0; i < kReceiveBatch && !self->closed; ++i) {
          std::size_t n = 0;
          std::size_t segment = 0;
          udp::endpoint from;
          if (!self->receive(n, from, segment)) break;
          // Splits a merged read back into packets. With n = 3000 and segment = 1200 they start at
          // 0, 1200 and 2400, the last being 600 bytes long. A packet may close the endpoint,
          // hence the check in each round.
          for (std::size_t off = 0; off < n && !self->closed; off += segment) {
            self->onDatagram(self->buffer.data() + off, std::min(segment, n - off), from);
          }
        }
        // Taken out of the member first: afterBatch runs application and connection code, and the
        // list must be empty for the next batch. These references also carry a new connection
        // until its flush arms the timer.
        auto moved = std::move(self->moved);
        self->moved.clear();
        for (auto& c : moved) c->afterBatch();
        if (!self->closed) self->startReceiving();
      }));
}

// Both an empty queue and a socket error end the batch with false; the loop then waits for
// readiness again. Results are filled in only on success.
bool Endpoint::receive(std::size_t& n, udp::endpoint& from, std::size_t& segment) {
  iovec iov{buffer.data(), buffer.size()};
  msghdr msg{};
  msg.msg_name = from.data();
  msg.msg_namelen = static_cast<socklen_t>(from.capacity());
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t got = ::recvmsg(socket.native_handle(), &msg, 0);
  if (got < 0) return false;
  from.resize(msg.msg_namelen);
  n = static_cast<std::size_t>(got);
  // Without an offload note from the kernel the read is a single packet, so the loop in
  // startReceiving runs once.
  segment = n;
#ifdef UDP_GRO
  for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(&msg, cm)) {
    if (cm->cmsg_level == IPPROTO_UDP && cm->cmsg_type == UDP_GRO) {
      int size = 0;
      std::memcpy(&size, CMSG_DATA(cm), sizeof size);
      if (size > 0) segment = static_cast<std::size_t>(size);
    }
  }
#endif
  return true;
}

void Endpoint::sendPackets(const std::uint8_t* data, std::size_t n, std::size_t segment,
                           const udp::endpoint& to) {
#ifdef UDP_SEGMENT
  // A single packet gains nothing from segmentation and takes the plain path below.
  if (segmentation && n > segment) {
    iovec iov{const_cast<std::uint8_t*>(data), n};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr*>(to.data());
    msg.msg_namelen = static_cast<socklen_t>(to.size());
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = IPPROTO_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    // The kernel cuts the data every `size` bytes, which is why flush keeps packets in a batch
    // equally long except for the last.
    auto size = static_cast<std::uint16_t>(segment);
    std::memcpy(CMSG_DATA(cm), &size, sizeof size);
    if (::sendmsg(socket.native_handle(), &msg, 0) >= 0) return;
    // A full buffer drops the batch (loss recovery sends it again); a kernel or device that
    // cannot segment gets one packet per call from now on.
    if (errno != EIO && errno != EINVAL && errno != ENOPROTOOPT && errno != EOPNOTSUPP) return;
    // Remembered for the endpoint's lifetime. This batch is not lost: control falls through to the
    // loop below, which sends it packet by packet.
    segmentation = false;
  }
#endif
  for (std::size_t off = 0; off < n; off += segment) send(data + off, std::min(segment, n - off), to);
}

// Finds the connection a packet belongs to, or starts one if the listener accepts it. Packets that
// fit neither are dropped without an answer.
void Endpoint::onDatagram(const std::uint8_t* data, std::size_t n, const udp::endpoint& from) {
  if (dialled) {
    if (auto c = client.lock()) c->onPacket(data, n, from);
    return;
  }
  ngtcp2_version_cid vc;
  if (ngtcp2_pkt_decode_version_cid(&vc, data, n, kCidLen) != 0) return;
  if (auto it = byCid.find(cidKey(vc.dcid, vc.dcidlen)); it != byCid.end()) {
    if (auto c = it->second.lock()) {
      c->onPacket(data, n, from);
      return;
    }
    // The connection is gone but its entry remained; the packet is then judged like one with an
    // unknown ID.
    byCid.erase(it);
  }
  if (closed || !handler) return;
  ngtcp2_pkt_hd hd;
  // ngtcp2_accept passes only what can open a connection, so stray packets of forgotten
  // connections cost no state here.
  if (ngtcp2_accept(&hd, data, n) != 0 || hd.version != NGTCP2_PROTO_VER_V1) return;
  if (pending >= options.maxPending) {
    if (!refusingLogged) {
      core::Log().Warning("quic: too many connections not yet established, refusing new ones");
      refusingLogged = true;
    }
    // Dropped silently: a QUIC client repeats its first packet, and by then a slot may be free.
    return;
  }
  auto c = std::make_shared<Connection>(shared_from_this(), true, from, credentials, "");
  if (auto r = c->init(&hd, options.handshakeTimeout); !r) {
    core::Log().Debug("quic: new connection error", {{"error", r.error()}});
    forget(*c);
    return;
  }
  // Counted before the packet is read, because that packet may already end the connection and die
  // gives the slot back.
  ++pending;
  c->onPacket(data, n, from);
}

// Records the ID on both sides: the map finds the connection, and the connection's own list lets
// forget remove its entries without searching the map.
void Endpoint::associate(const std::string& cid, const std::shared_ptr<Connection>& c) {
  if (dialled) return;
  byCid[cid] = c;
  c->cids().push_back(cid);
}

void Endpoint::forget(Connection& c) {
  for (const auto& cid : c.cids()) byCid.erase(cid);
  c.cids().clear();
  // A dialled socket serves one connection, so it goes with it. Closing it also ends the pending
  // wait, whose handler holds the endpoint.
  if (dialled) close();
}

void Endpoint::close() {
  if (closed) return;
  // Set first: it stops new connections and turns a nested call, which forget makes for a dialled
  // endpoint, into a no-op.
  closed = true;
  // Collected before terminating, since forget erases entries from byCid and would invalidate the
  // iteration. A connection appears there under several IDs but is listed once.
  std::vector<std::shared_ptr<Connection>> all;
  for (auto& [cid, weak] : byCid) {
    auto c = weak.lock();
    if (c && std::find(all.begin(), all.end(), c) == all.end()) all.push_back(c);
  }
  // While the socket is still open, so the peers can receive the close.
  for (auto& c : all) c->terminate(Error(core::ErrClosed));
  byCid.clear();
  error_code ignored;
  socket.close(ignored);
}

void LiveConnections::shutdown() {
  // Declared outside the locked block so that they are destroyed after the mutex is released.
  // Destroying a handler can destroy a connection and run arbitrary application destructors.
  std::vector<IoHandler> io;
  std::vector<ReadyHandler> ready;
  {
    std::lock_guard lock(mu_);
    for (Connection* c : all_) c->dropHandlers(io, ready);
    all_.clear();
  }
  // Destroyed here: a handler may hold the last reference to its connection.
}

// The application's side of a connection: its stream as a core::Conn.
class QuicConn final : public core::Conn {
 public:
  explicit QuicConn(std::shared_ptr<Connection> c)
      : c_(std::move(c)), strand_(c_->strand()), local_(c_->localText()), remote_(c_->remoteText()) {}
  // Dropping the object closes the stream in the same gradual way as an explicit Close: the posted
  // call holds the connection, so written data can still go out.
  ~QuicConn() override { Close(); }

  asio::any_io_executor get_executor() override { return c_->appExecutor(); }

  void AsyncReadSome(asio::mutable_buffer buffer, IoHandler handler) override {
    // Copied when the call is made, under the mutex, as the setters may run on another thread than
    // the strand.
    core::Deadline deadline = this->deadline(readDeadline_);
    std::uint64_t gen = ++readGen_;
    // Fetched before the handler is moved away by the post below.
    auto slot = asio::get_associated_cancellation_slot(handler);
    asio::post(strand_, [c = c_, buffer, h = std::move(handler), deadline, gen]() mutable {
      c->startRead(buffer, std::move(h), deadline, gen);
    });
    if (slot.is_connected()) {
      // The slot holds a weak reference, so a handler kept around by the application does not
      // prolong the connection. The cancellation is posted after the start, and the strand keeps
      // that order, so it finds its read by gen.
      slot.assign([w = std::weak_ptr<Connection>(c_), strand = strand_, gen](asio::cancellation_type) {
        asio::post(strand, [w, gen] {
          if (auto c = w.lock()) c->cancelRead(gen);
        });
      });
    }
  }

  void AsyncWriteSome(asio::const_buffer buffer, IoHandler handler) override {
    AsyncWriteSomeGathered(core::ConstBuffers(buffer), std::move(handler));
  }

  void AsyncWriteSomeGathered(const core::ConstBuffers& buffers, IoHandler handler) override {
    core::Deadline deadline = this->deadline(writeDeadline_);
    std::uint64_t gen = ++writeGen_;
    auto slot = asio::get_associated_cancellation_slot(handler);
    // Captures the buffer list, not the bytes. As with other asio writes, the memory must stay
    // valid until the handler is called.
    asio::post(strand_, [c = c_, buffers, h = std::move(handler), deadline, gen]() mutable {
      c->startWrite(buffers, std::move(h), deadline, gen);
    });
    if (slot.is_connected()) {
      slot.assign([w = std::weak_ptr<Connection>(c_), strand = strand_, gen](asio::cancellation_type) {
        asio::post(strand, [w, gen] {
          if (auto c = w.lock()) c->cancelWrite(gen);
        });
      });
    }
  }

  void Close() override {
    // The exchange lets one caller through, so a Close followed by the destructor posts a single
    // appClose.
    if (closed_.exchange(true)) return;
    asio::post(strand_, [c = c_] { c->appClose(); });
  }

  void SetReadDeadline(core::Deadline deadline) override {
    std::lock_guard lock(mu_);
    readDeadline_ = deadline;
  }
  void SetWriteDeadline(core::Deadline deadline) override {
    std::lock_guard lock(mu_);
    writeDeadline_ = deadline;
  }

  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }

 private:
  core::Deadline deadline(const core::Deadline& d) {
    std::lock_guard lock(mu_);
    return d;
  }

  std::shared_ptr<Connection> c_;
  asio::any_io_executor strand_;
  std::string local_;
  std::string remote_;
  std::atomic<bool> closed_{false};
  std::atomic<std::uint64_t> readGen_{0};
  std::atomic<std::uint64_t> writeGen_{0};
  std::mutex mu_;
  core::Deadline readDeadline_;
  core::Deadline writeDeadline_;
};

core::ConnPtr newQuicConn(std::shared_ptr<Connection> connection) {
  return std::make_unique<QuicConn>(std::move(connection));
}

// Completes once the dialled connection has its stream, or with the reason it failed.
asio::awaitable<core::Result<void>> waitReady(std::shared_ptr<Connection> conn) {
  auto op = asio::async_initiate<const asio::as_tuple_t<asio::use_awaitable_t<>>&, void(error_code)>(
      [conn](ReadyHandler handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto strand = conn->strand();
        // Starting the dial on the strand keeps it in order with the cancellation below, which is
        // posted later and so finds ready_ in place.
        asio::post(strand, [conn, h = std::move(handler)]() mutable { conn->startDial(std::move(h)); });
        if (slot.is_connected()) {
          slot.assign([w = std::weak_ptr<Connection>(conn), strand](asio::cancellation_type) {
            asio::post(strand, [w] {
              if (auto c = w.lock()) c->abandonDial();
            });
          });
        }
      },
      asio::as_tuple(asio::use_awaitable));
  auto [ec] = co_await std::move(op);
  if (!ec) co_return core::Result<void>();
  // The error code only says that the dial was aborted; the connection's stored failure carries
  // the reason, such as a refused certificate.
  if (conn->failure()) co_return std::unexpected(*conn->failure());
  co_return core::Fail(ErrorKind::kInternal, "quic: dial failed");
}

core::Result<unsigned short> parsePort(const std::string& address, const std::string& text) {
  unsigned port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // The whole text must be a number: "80x" stops early, an empty text and "https" do not parse,
  // and 70000 exceeds the range. 0 passes, which lets a listener ask the system for a port.
  if (ec != std::errc() || end != text.data() + text.size() || port > 65535) {
    return core::Fail(ErrorKind::kInvalid, "address " + address + ": invalid port");
  }
  return static_cast<unsigned short>(port);
}

class QuicListenerImpl final : public QuicListener {
 public:
  explicit QuicListenerImpl(std::shared_ptr<Endpoint> ep)
      : ep_(std::move(ep)), addr_(endpointText(ep_->local)), port_(ep_->local.port()) {}
  ~QuicListenerImpl() override { Close(); }

  std::string Addr() const override { return addr_; }
  unsigned short Port() const override { return port_; }
  // Ends the connections already handed out as well, since they share the listener's socket.
  void Close() override {
    if (closed_.exchange(true)) return;
    asio::post(ep_->strand, [ep = ep_] { ep->close(); });
  }

 private:
  std::shared_ptr<Endpoint> ep_;
  std::string addr_;
  unsigned short port_;
  std::atomic<bool> closed_{false};
};

}  // namespace

asio::awaitable<core::Result<core::ConnPtr>> dialQUIC(std::string address,
                                                      std::chrono::steady_clock::duration timeout,
                                                      const fennox_utils::TlsConfig& tls,
                                                      asio::any_io_executor executor) {
  auto hostPort = SplitHostPort(address);
  if (!hostPort) co_return std::unexpected(hostPort.error());
  auto port = parsePort(address, hostPort->second);
  if (!port) co_return std::unexpected(port.error());
  auto credentials = QuicCredentials::Load(tls);
  if (!credentials) co_return std::unexpected(credentials.error());
  // Without an executor from the caller, the connection runs on the one of the dialling coroutine.
  if (!executor) executor = co_await asio::this_coro::executor;

  error_code ec;
  udp::endpoint remote;
  std::string serverName;
  // The error code serves as the test for a literal address. A host name goes through the resolver
  // and is also passed to the TLS session; a literal skips both.
  auto ip = asio::ip::make_address(hostPort->first, ec);
  if (!ec) {
    remote = udp::endpoint(ip, *port);
  } else {
    serverName = hostPort->first;
    udp::resolver resolver(executor);
    auto resolve = resolver.async_resolve(serverName, hostPort->second, asio::as_tuple(asio::use_awaitable));
    auto [resolveError, results] = co_await std::move(resolve);
    if (resolveError || results.empty()) {
      co_return core::Fail(ErrorKind::kUnavailable,
                           "dial udp " + address + ": " + resolveError.message());
    }
    // Takes the first address the resolver returned; the others are not tried.
    remote = results.begin()->endpoint();
  }

  udp::socket socket(executor);
  socket.open(remote.protocol(), ec);
  // Connecting a UDP socket sends nothing. It fixes the local address, which Endpoint reads back,
  // and makes the kernel deliver datagrams from this peer alone, so onDatagram can skip the ID
  // lookup.
  if (!ec) socket.connect(remote, ec);
  if (ec) co_return std::unexpected(Error::FromCode(ec, "dial udp " + address));
  auto ep = std::make_shared<Endpoint>(executor, std::move(socket));
  auto conn = std::make_shared<Connection>(ep, false, remote, *credentials, serverName);
  // Both fields must be in place before init, which calls associate, and before packets arrive.
  ep->dialled = true;
  ep->client = conn;
  if (auto r = conn->init(nullptr, timeout); !r) co_return std::unexpected(r.error());
  // Bounds the wait for the stream on top of ngtcp2's own handshake limit, which was given the
  // same duration.
  auto wait = core::WithTimeout(waitReady(conn), timeout);
  auto ready = co_await std::move(wait);
  if (!ready) co_return std::unexpected(ready.error());
  co_return newQuicConn(std::move(conn));
}

core::Result<std::unique_ptr<QuicListener>> QuicListener::Listen(asio::any_io_executor executor,
                                                                 const std::string& address,
                                                                 const fennox_utils::TlsConfig& tls,
                                                                 Handler handler,
                                                                 QuicListenerOptions options) {
  auto hostPort = SplitHostPort(address);
  if (!hostPort) return std::unexpected(hostPort.error());
  auto port = parsePort(address, hostPort->second);
  if (!port) return std::unexpected(port.error());
  auto credentials = QuicCredentials::Load(tls);
  if (!credentials) return std::unexpected(credentials.error());

  udp::socket socket(executor);
  error_code ec;
  udp::endpoint local;
  if (hostPort->first.empty()) {
    // Every interface, IPv4 included, when the system has IPv6.
    local = udp::endpoint(udp::v6(), *port);
    socket.open(udp::v6(), ec);
    // With v6_only off, one IPv6 socket also takes IPv4 traffic.
    if (!ec) socket.set_option(asio::ip::v6_only(false), ec);
    if (ec) {
      // The first socket may be open, with just the option refused, and opening it again would
      // fail; so it is replaced before falling back to IPv4.
      socket = udp::socket(executor);
      local = udp::endpoint(udp::v4(), *port);
      socket.open(udp::v4(), ec);
    }
  } else {
    auto ip = asio::ip::make_address(hostPort->first, ec);
    if (ec) return core::Fail(ErrorKind::kInvalid, "listen udp " + address + ": not an IP address");
    local = udp::endpoint(ip, *port);
    socket.open(local.protocol(), ec);
  }
  // An error from either way of opening the socket skips the bind and is reported below.
  if (!ec) socket.bind(local, ec);
  if (ec) return std::unexpected(Error::FromCode(ec, "listen udp " + address));

  auto ep = std::make_shared<Endpoint>(executor, std::move(socket));
  ep->credentials = std::move(*credentials);
  ep->handler = std::move(handler);
  ep->options = options;
  // The fields above are filled in before the post, so the strand sees them complete when the
  // first datagram arrives. From then on the receive loop keeps the endpoint alive until it is
  // closed.
  asio::post(ep->strand, [ep] { ep->startReceiving(); });
  return std::make_unique<QuicListenerImpl>(std::move(ep));
}

}  // namespace proxy
