// TLS over any Conn with OpenSSL: the peer-to-peer contexts, the two handshakes and the
// connection. OpenSSL runs over buffers of our own (a BIO of this file): a write encrypts every
// record of the caller's bytes into one buffer that leaves in one socket write, and a read pulls
// a large chunk from the socket and decrypts every record it holds.
#include <boost/asio/append.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <vector>

#include "core/accept_loop.h"
#include "core/timeout.h"
#include "proxy/dial.h"
#include "proxy/read_buffer.h"

namespace proxy {

namespace {
const char kHandshakeTimeoutId = 0;
}  // namespace

const core::Error ErrTlsHandshakeTimeout = core::Error::Shared(
    core::ErrorKind::kTimeout, "tls: DialWithDialer timed out", &kHandshakeTimeoutId);

namespace {

using boost::system::error_code;

// The most plaintext one write encrypts: a multiplexer frame (its header and a full window of
// payload) goes in one piece.
constexpr std::size_t kMaxWrite = 512 * 1024;
// Plaintext bytes of a full TLS record. Small pieces of a gathered write (a frame header) are
// joined with what follows into full records instead of a record each.
constexpr std::size_t kRecord = 16 * 1024;
// The socket read buffer: small while the connection is idle, up to 256 KiB while reads fill it.
constexpr std::size_t kMinReadChunk = 16 * 1024 + 512;
constexpr std::size_t kMaxReadChunk = 256 * 1024;
// An encrypted-output buffer grown beyond this by one large write is released once it is sent.
constexpr std::size_t kKeepOutput = 1024 * 1024;

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

class TlsContextImpl final : public TlsContext {
 public:
  explicit TlsContextImpl(bool server)
      : ctx(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method())), isServer(server) {}
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx;
  bool isServer;
  std::vector<unsigned char> alpn;  // wire form: length-prefixed names
};

// OpenSSL's error codes as error_codes (the failures of reads and writes after the handshake).
class TlsCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "tls"; }
  std::string message(int ev) const override {
    char text[256] = "tls error";
    if (ev != 0) ERR_error_string_n(static_cast<unsigned long>(ev), text, sizeof text);
    return text;
  }
};

error_code tlsError() {
  static const TlsCategory category;
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  return error_code(code != 0 ? static_cast<int>(code) : 1, category);
}

std::string opensslError(const std::string& context) {
  unsigned long code = ERR_get_error();
  char text[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return context + ": " + text;
}

// Loads the certificate chain (leaf first), its key and the one trusted authority.
core::Result<void> loadMaterial(TlsContextImpl& c, const fennox_utils::TlsConfig& config) {
  SSL_CTX* ctx = c.ctx.get();
  if (ctx == nullptr) return core::Fail(core::ErrorKind::kInvalid, opensslError("tls context"));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Peers are never resumed (no tickets to send or keep), never renegotiated, and a connection
  // that simply ends is an end of stream like any other (the tunnel closes without close_notify).
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF |
                               SSL_OP_NO_COMPRESSION);
  std::unique_ptr<BIO, decltype(&BIO_free)> certs(
      BIO_new_mem_buf(config.ProxyClientCertPem.data(),
                      static_cast<int>(config.ProxyClientCertPem.size())),
      &BIO_free);
  bool first = true;
  while (X509* cert = PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr)) {
    int ok = first ? SSL_CTX_use_certificate(ctx, cert) : SSL_CTX_add1_chain_cert(ctx, cert);
    X509_free(cert);
    if (ok != 1) return core::Fail(core::ErrorKind::kInvalid, opensslError("tls certificate"));
    first = false;
  }
  ERR_clear_error();
  if (first) return core::Fail(core::ErrorKind::kInvalid, "tls: no certificate");
  std::unique_ptr<BIO, decltype(&BIO_free)> key(
      BIO_new_mem_buf(config.ProxyClientKeyPem.data(),
                      static_cast<int>(config.ProxyClientKeyPem.size())),
      &BIO_free);
  EVP_PKEY* pkey = PEM_read_bio_PrivateKey(key.get(), nullptr, nullptr, nullptr);
  if (pkey == nullptr) return core::Fail(core::ErrorKind::kInvalid, opensslError("tls key"));
  int ok = SSL_CTX_use_PrivateKey(ctx, pkey);
  EVP_PKEY_free(pkey);
  if (ok != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    return core::Fail(core::ErrorKind::kInvalid, opensslError("tls key"));
  }

  X509_STORE* store = X509_STORE_new();
  SSL_CTX_set_cert_store(ctx, store);
  std::unique_ptr<BIO, decltype(&BIO_free)> roots(
      BIO_new_mem_buf(config.RootCaPem.data(), static_cast<int>(config.RootCaPem.size())),
      &BIO_free);
  int rootCount = 0;
  while (X509* root = PEM_read_bio_X509(roots.get(), nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, root);
    X509_free(root);
    ++rootCount;
  }
  ERR_clear_error();
  if (rootCount == 0) return core::Fail(core::ErrorKind::kInvalid, "tls: no trusted authority");

  for (const auto& name : config.NextProtos) {
    if (name.empty() || name.size() > 255) continue;
    c.alpn.push_back(static_cast<unsigned char>(name.size()));
    c.alpn.insert(c.alpn.end(), name.begin(), name.end());
  }
  return {};
}

// The server picks the first of its names the client offers; a client offering only others is
// refused, one offering none is served.
int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void* arg) {
  const auto* c = static_cast<const TlsContextImpl*>(arg);
  unsigned char* selected = nullptr;
  int r = SSL_select_next_proto(&selected, outlen, c->alpn.data(),
                                static_cast<unsigned int>(c->alpn.size()), in, inlen);
  if (r != OPENSSL_NPN_NEGOTIATED) return SSL_TLSEXT_ERR_ALERT_FATAL;
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

core::Result<TlsContextPtr> newContext(const fennox_utils::TlsConfig& config, bool server) {
  auto c = std::make_shared<TlsContextImpl>(server);
  if (auto r = loadMaterial(*c, config); !r) return std::unexpected(r.error());
  c->material = config;
  SSL_CTX* ctx = c->ctx.get();
  if (server) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    if (!c->alpn.empty()) SSL_CTX_set_alpn_select_cb(ctx, &selectAlpn, c.get());
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (!c->alpn.empty()) {
      SSL_CTX_set_alpn_protos(ctx, c->alpn.data(), static_cast<unsigned int>(c->alpn.size()));
    }
  }
  return c;
}

// Everything a TLS connection's operations touch; shared with their handlers. After the
// handshake every member is used on `strand` only.
struct TlsState {
  TlsState(core::ConnPtr conn, std::shared_ptr<const TlsContextImpl> context)
      : raw(std::move(conn)),
        strand(asio::make_strand(core::ConnectionStrand(raw->get_executor()))),
        ctx(std::move(context)),
        ssl(SSL_new(ctx->ctx.get())) {}

  core::ConnPtr raw;
  asio::any_io_executor strand;
  std::shared_ptr<const TlsContextImpl> ctx;
  std::unique_ptr<SSL, SslFree> ssl;
  std::string peerSubject = "none";  // the peer's first certificate, for errors

  // Ciphertext from the socket not yet taken by OpenSSL.
  ReadBuffer in{kMinReadChunk, kMaxReadChunk};
  error_code inEnded;  // how the socket's reading side ended (eof, reset); empty while open

  // Ciphertext OpenSSL made, waiting for the socket; `sending` is the part being written.
  std::vector<unsigned char> out;
  std::vector<unsigned char> sending;
  std::size_t sendingDone = 0;
  bool flushing = false;
  std::uint64_t produced = 0;  // ciphertext bytes made so far
  std::uint64_t sent = 0;      // and written to the socket
  error_code writeEnded;       // the socket write error that ended the writing side

  // The caller's write waiting for its ciphertext (up to `writeTarget`) to leave.
  core::IoHandler writeHandler;
  std::size_t writeAccepted = 0;
  std::uint64_t writeTarget = 0;
  bool writing = false;

  // Notes a socket read: n bytes arrived, then maybe the end.
  void received(error_code ec, std::size_t n) {
    in.commit(n);
    if (ec && ec != asio::error::operation_aborted && ec != asio::error::timed_out) inEnded = ec;
  }
};

// The BIO between OpenSSL and a TlsState's buffers: reads take from `in` (retry when empty,
// end when the socket ended), writes append to `out` and always succeed.
int bioWrite(BIO* bio, const char* data, int len) {
  auto* st = static_cast<TlsState*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  const auto* bytes = reinterpret_cast<const unsigned char*>(data);  // so the copy is a memcpy
  st->out.insert(st->out.end(), bytes, bytes + len);
  st->produced += static_cast<std::size_t>(len);
  return len;
}

int bioRead(BIO* bio, char* data, int len) {
  auto* st = static_cast<TlsState*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  std::size_t have = st->in.size();
  if (have == 0) {
    if (!st->inEnded) {
      BIO_set_retry_read(bio);
      return -1;
    }
    return st->inEnded == asio::error::eof ? 0 : -1;
  }
  std::size_t n = std::min(have, static_cast<std::size_t>(len));
  std::memcpy(data, st->in.data(), n);
  st->in.consume(n);
  return static_cast<int>(n);
}

long bioCtrl(BIO* bio, int cmd, long, void*) {
  auto* st = static_cast<TlsState*>(BIO_get_data(bio));
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_PENDING:
      return static_cast<long>(st->in.size());
    case BIO_CTRL_WPENDING:
      return static_cast<long>(st->out.size());
    case BIO_CTRL_EOF:
      return st->in.size() == 0 && st->inEnded ? 1 : 0;
    default:
      return 0;
  }
}

int bioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* bioMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tarnwell conn");
    BIO_meth_set_write(m, &bioWrite);
    BIO_meth_set_read(m, &bioRead);
    BIO_meth_set_ctrl(m, &bioCtrl);
    BIO_meth_set_create(m, &bioCreate);
    return m;
  }();
  return method;
}

// The slot of an SSL object that points to its TlsState.
int stateIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Notes the subject of the peer's own certificate; the verdict stays OpenSSL's.
int notePeer(int ok, X509_STORE_CTX* store) {
  auto* s = static_cast<SSL*>(
      X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* st = s != nullptr ? static_cast<TlsState*>(SSL_get_ex_data(s, stateIndex())) : nullptr;
  if (st != nullptr) {
    if (X509* leaf = X509_STORE_CTX_get0_cert(store)) {
      char text[512];
      X509_NAME_oneline(X509_get_subject_name(leaf), text, sizeof text);
      st->peerSubject = text;
    }
  }
  return ok;
}

void finish(const asio::any_io_executor& strand, core::IoHandler handler, error_code ec,
            std::size_t n) {
  asio::post(strand, asio::append(std::move(handler), ec, n));
}

// Encrypts up to kMaxWrite bytes of `buffers` into the state's output; returns how many were
// taken. Pieces shorter than a record are joined with what follows them, so a frame header and
// its payload make full records.
std::size_t encrypt(TlsState& st, const core::ConstBuffers& buffers, error_code& ec) {
  SSL* s = st.ssl.get();
  std::array<unsigned char, kRecord> stage;
  std::size_t staged = 0;
  std::size_t taken = 0;
  auto write = [&](const void* data, std::size_t n) {
    std::size_t done = 0;
    if (n > 0 && !ec && SSL_write_ex(s, data, n, &done) != 1) ec = tlsError();
  };
  // Room for the records at once (a header and a tag of at most 64 bytes each), so the output
  // grows once per write instead of once per record.
  std::size_t total = std::min(buffers.Bytes(), kMaxWrite);
  st.out.reserve(st.out.size() + total + (total / kRecord + 2) * 64);
  ERR_clear_error();
  for (auto it = buffers.begin(); it != buffers.end() && taken < kMaxWrite && !ec; ++it) {
    const auto* p = static_cast<const unsigned char*>(it->data());
    std::size_t left = std::min(it->size(), kMaxWrite - taken);
    taken += left;
    if (staged > 0 || left < kRecord) {
      std::size_t k = std::min(left, kRecord - staged);
      std::memcpy(stage.data() + staged, p, k);
      staged += k;
      p += k;
      left -= k;
      if (staged == kRecord) {
        write(stage.data(), staged);
        staged = 0;
      }
    }
    if (left == 0) continue;
    bool last = std::next(it) == buffers.end() || taken == kMaxWrite;
    std::size_t direct = last ? left : left - left % kRecord;
    write(p, direct);
    std::memcpy(stage.data(), p + direct, left - direct);
    staged = left - direct;
  }
  if (staged > 0) write(stage.data(), staged);
  return ec ? 0 : taken;
}

class TlsConn final : public core::Conn {
 public:
  explicit TlsConn(std::shared_ptr<TlsState> state) : st_(std::move(state)) {}
  ~TlsConn() override { Close(); }

  asio::any_io_executor get_executor() override { return st_->strand; }

  void AsyncReadSome(asio::mutable_buffer buffer, core::IoHandler handler) override {
    asio::dispatch(st_->strand, [st = st_, buffer, handler = std::move(handler)]() mutable {
      readSome(st, buffer, std::move(handler));
    });
  }

  void AsyncWriteSome(asio::const_buffer buffer, core::IoHandler handler) override {
    AsyncWriteSomeGathered(core::ConstBuffers(buffer), std::move(handler));
  }

  void AsyncWriteSomeGathered(const core::ConstBuffers& buffers, core::IoHandler handler) override {
    asio::dispatch(st_->strand, [st = st_, buffers, handler = std::move(handler)]() mutable {
      if (st->writeEnded) return finish(st->strand, std::move(handler), st->writeEnded, 0);
      if (st->writing) return finish(st->strand, std::move(handler), asio::error::in_progress, 0);
      error_code ec;
      std::size_t n = encrypt(*st, buffers, ec);
      if (ec) return finish(st->strand, std::move(handler), ec, 0);
      st->writing = true;
      st->writeAccepted = n;
      st->writeTarget = st->produced;
      core::IoHandler(std::move(handler)).swap(st->writeHandler);
      flush(st);
    });
  }

  void Close() override { st_->raw->Close(); }
  void SetReadDeadline(core::Deadline deadline) override { st_->raw->SetReadDeadline(deadline); }
  void SetWriteDeadline(core::Deadline deadline) override { st_->raw->SetWriteDeadline(deadline); }
  std::string LocalAddr() const override { return st_->raw->LocalAddr(); }
  std::string RemoteAddr() const override { return st_->raw->RemoteAddr(); }

 private:
  // Decrypts into `buffer` every record already received (as much as fits); reads the socket
  // when none is.
  static void readSome(const std::shared_ptr<TlsState>& st, asio::mutable_buffer buffer,
                       core::IoHandler handler) {
    SSL* s = st->ssl.get();
    std::size_t got = 0;
    error_code ec;
    bool wantRead = false;
    ERR_clear_error();
    while (got < buffer.size()) {
      std::size_t n = 0;
      if (SSL_read_ex(s, static_cast<char*>(buffer.data()) + got, buffer.size() - got, &n) == 1) {
        got += n;
        continue;
      }
      int e = SSL_get_error(s, 0);
      if (e == SSL_ERROR_WANT_READ) {
        wantRead = true;
      } else if (e == SSL_ERROR_ZERO_RETURN) {
        ec = asio::error::eof;
      } else if (e != SSL_ERROR_SSL && st->inEnded) {
        ERR_clear_error();
        ec = st->inEnded;
      } else {
        ec = tlsError();
      }
      break;
    }
    // Reading may have made something to send (a key update's answer, an alert).
    if (!st->out.empty()) flush(st);
    if (got > 0 || buffer.size() == 0) return finish(st->strand, std::move(handler), {}, got);
    if (!wantRead) return finish(st->strand, std::move(handler), ec, 0);
    if (st->inEnded) return finish(st->strand, std::move(handler), st->inEnded, 0);
    auto slot = asio::get_associated_cancellation_slot(handler);
    st->raw->AsyncReadSome(
        st->in.space(),
        asio::bind_cancellation_slot(
            slot, asio::bind_executor(st->strand, [st, buffer, handler = std::move(handler)](
                                                      error_code ec, std::size_t n) mutable {
              st->received(ec, n);
              if (n == 0 && ec && !st->inEnded) return finish(st->strand, std::move(handler), ec, 0);
              readSome(st, buffer, std::move(handler));
            })));
  }

  // Writes the output made so far to the socket, in order; completes the caller's write once its
  // bytes have left.
  static void flush(const std::shared_ptr<TlsState>& st) {
    if (st->flushing) return;
    if (st->writeEnded) return settleWrite(st);
    if (st->sendingDone == st->sending.size()) {
      if (st->sending.capacity() > kKeepOutput) st->sending = {};
      st->sending.clear();
      st->sendingDone = 0;
      if (st->out.empty()) return settleWrite(st);
      st->sending.swap(st->out);
    }
    st->flushing = true;
    auto slot = st->writing ? asio::get_associated_cancellation_slot(st->writeHandler)
                            : asio::cancellation_slot();
    st->raw->AsyncWriteSome(
        asio::buffer(st->sending.data() + st->sendingDone, st->sending.size() - st->sendingDone),
        asio::bind_cancellation_slot(
            slot, asio::bind_executor(st->strand, [st](error_code ec, std::size_t n) {
              st->flushing = false;
              st->sendingDone += n;
              st->sent += n;
              if (ec) st->writeEnded = ec;
              flush(st);
            })));
  }

  static void settleWrite(const std::shared_ptr<TlsState>& st) {
    if (!st->writing) return;
    if (!st->writeEnded && st->sent < st->writeTarget) return;
    st->writing = false;
    error_code ec = st->writeEnded;
    std::size_t n = ec ? 0 : st->writeAccepted;
    finish(st->strand, std::move(st->writeHandler), ec, n);
  }

  std::shared_ptr<TlsState> st_;
};

// The error of a failed handshake: a certificate the verification refused is named.
core::Error handshakeError(TlsState& st, const error_code& ec) {
  long verify = SSL_get_verify_result(st.ssl.get());
  if (verify != X509_V_OK) {
    const std::string& subject = st.peerSubject;
    core::ErrorKind kind = core::ErrorKind::kPermission;
    if (verify == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY ||
        verify == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT ||
        verify == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN ||
        verify == X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE) {
      return core::Error(kind, "x509: certificate signed by unknown authority (certificate " +
                                   subject + ")");
    }
    return core::Error(kind, std::string("x509: ") + X509_verify_cert_error_string(verify) +
                                 " (certificate " + subject + ")");
  }
  if (ec == asio::error::eof) return core::ErrUnexpectedEOF;
  return core::Error::FromCode(ec, "tls handshake");
}

// Runs the handshake: OpenSSL's messages go out as they are made, the peer's are read as
// OpenSSL asks for them.
asio::awaitable<core::Result<void>> runHandshake(std::shared_ptr<TlsState> st) {
  SSL* s = st->ssl.get();
  for (;;) {
    ERR_clear_error();
    int r = SSL_do_handshake(s);
    int e = r == 1 ? SSL_ERROR_NONE : SSL_get_error(s, r);
    if (!st->out.empty()) {
      auto sent = co_await core::WriteAll(*st->raw, asio::buffer(st->out));
      if (!sent) co_return std::unexpected(sent.error());
      st->sent += st->out.size();
      st->out.clear();
    }
    if (r == 1) co_return core::Result<void>();
    if (e != SSL_ERROR_WANT_READ || st->inEnded) {
      error_code ec = e != SSL_ERROR_SSL && st->inEnded ? st->inEnded : tlsError();
      co_return std::unexpected(handshakeError(*st, ec));
    }
    auto space = st->in.space();
    auto n = co_await core::ReadSome(*st->raw, space);
    if (n) {
      st->received({}, *n);
    } else if (n.error().Is(core::ErrEOF)) {
      st->received(asio::error::eof, 0);
    } else {
      co_return std::unexpected(n.error());
    }
  }
}

asio::awaitable<core::Result<core::ConnPtr>> handshake(core::ConnPtr raw, TlsContextPtr tls,
                                                       std::string serverName,
                                                       std::chrono::steady_clock::duration timeout) {
  auto ctx = std::dynamic_pointer_cast<const TlsContextImpl>(tls);
  if (!ctx) {
    raw->Close();
    co_return core::Fail(core::ErrorKind::kInvalid, "tls: no configuration");
  }
  auto st = std::make_shared<TlsState>(std::move(raw), ctx);
  SSL* s = st->ssl.get();
  if (s == nullptr) {
    st->raw->Close();
    co_return core::Fail(core::ErrorKind::kInvalid, opensslError("tls"));
  }
  BIO* bio = BIO_new(bioMethod());
  BIO_set_data(bio, st.get());
  SSL_set_bio(s, bio, bio);
  SSL_set_ex_data(s, stateIndex(), st.get());
  SSL_set_verify(s, SSL_get_verify_mode(s), &notePeer);
  if (ctx->isServer) {
    SSL_set_accept_state(s);
  } else {
    SSL_set_connect_state(s);
    if (!serverName.empty()) {
      SSL_set_tlsext_host_name(s, serverName.c_str());
      SSL_set1_host(s, serverName.c_str());
    }
  }
  core::Result<void> done;
  if (timeout > std::chrono::steady_clock::duration::zero()) {
    auto op = runHandshake(st);
    done = co_await core::WithTimeout(std::move(op), timeout);
    if (!done && done.error().Is(core::ErrTimeout)) done = std::unexpected(ErrTlsHandshakeTimeout);
  } else {
    done = co_await runHandshake(st);
  }
  if (!done) {
    st->raw->Close();
    co_return std::unexpected(done.error());
  }
  co_return std::make_unique<TlsConn>(std::move(st));
}

}  // namespace

core::Result<TlsContextPtr> NewClientTlsContext(const fennox_utils::TlsConfig& config) {
  return newContext(config, false);
}

core::Result<TlsContextPtr> NewServerTlsContext(const fennox_utils::TlsConfig& config) {
  return newContext(config, true);
}

std::string tlsServerName(const std::string& address) {
  std::string host = address;
  if (auto colon = host.rfind(':'); colon != std::string::npos) host.resize(colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  error_code ec;
  asio::ip::make_address(host, ec);
  return ec ? host : std::string();
}

asio::awaitable<core::Result<core::ConnPtr>> handshakeTLS(core::ConnPtr raw,
                                                          const TlsContextPtr& tls,
                                                          const std::string& address,
                                                          std::chrono::steady_clock::duration timeout) {
  return handshake(std::move(raw), tls, tlsServerName(address), timeout);
}

asio::awaitable<core::Result<core::ConnPtr>> AcceptTLS(core::ConnPtr raw, const TlsContextPtr& tls,
                                                       std::chrono::steady_clock::duration timeout) {
  return handshake(std::move(raw), tls, std::string(), timeout);
}

}  // namespace proxy
