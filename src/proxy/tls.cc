// TLS over any Conn with OpenSSL (through Asio's ssl::stream), the peer-to-peer contexts and the
// two handshakes.
#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <vector>

#include "core/accept_loop.h"
#include "core/timeout.h"
#include "proxy/dial.h"

namespace proxy {

namespace {
const char kHandshakeTimeoutId = 0;
}  // namespace

const core::Error ErrTlsHandshakeTimeout = core::Error::Shared(
    core::ErrorKind::kTimeout, "tls: DialWithDialer timed out", &kHandshakeTimeoutId);

namespace {

namespace ssl = asio::ssl;
using boost::system::error_code;

// The largest gathered write copied into one TLS write: small pieces (a frame header and its
// payload) leave as one record instead of one record each.
constexpr std::size_t kCoalesceLimit = 64 * 1024;

// A ConnStream with the lowest-layer members ssl::stream asks of the stream beneath it.
class LowerStream : public core::ConnStream {
 public:
  using lowest_layer_type = LowerStream;
  explicit LowerStream(core::Conn& conn) : ConnStream(conn) {}
  lowest_layer_type& lowest_layer() { return *this; }
  const lowest_layer_type& lowest_layer() const { return *this; }
};

class TlsContextImpl final : public TlsContext {
 public:
  explicit TlsContextImpl(bool server)
      : ctx(server ? ssl::context::tls_server : ssl::context::tls_client), isServer(server) {}
  ssl::context ctx;
  bool isServer;
  std::vector<unsigned char> alpn;  // wire form: length-prefixed names
};

std::string opensslError(const std::string& context) {
  unsigned long code = ERR_get_error();
  char text[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return context + ": " + text;
}

// Loads the certificate chain (leaf first), its key and the one trusted authority.
core::Result<void> loadMaterial(TlsContextImpl& c, const fennox_utils::TlsConfig& config) {
  SSL_CTX* ctx = c.ctx.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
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
  SSL_CTX* ctx = c->ctx.native_handle();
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

// Everything a TLS connection's operations touch; shared with their handlers.
struct TlsState {
  TlsState(core::ConnPtr conn, std::shared_ptr<const TlsContextImpl> context)
      : raw(std::move(conn)),
        strand(asio::make_strand(core::ConnectionStrand(raw->get_executor()))),
        ctx(std::move(context)),
        stream(LowerStream(*raw), const_cast<ssl::context&>(ctx->ctx)) {}

  core::ConnPtr raw;
  asio::any_io_executor strand;  // every operation on `stream` runs here
  std::shared_ptr<const TlsContextImpl> ctx;
  ssl::stream<LowerStream> stream;
  std::vector<unsigned char> coalesced;  // the pending gathered write's bytes
  std::string peerSubject = "none";      // the peer's first certificate, for errors
};

// The slot of an SSL object that points to its TlsState (Asio keeps the application data slot
// for itself).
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

// Completes a TLS operation for the caller: an end without close_notify is an end of stream
// like any other, since the connections of the tunnel are simply closed.
void finish(const asio::any_io_executor& strand, core::IoHandler handler, error_code ec,
            std::size_t n) {
  if (ec == ssl::error::stream_truncated) ec = asio::error::eof;
  asio::post(strand, asio::append(std::move(handler), ec, n));
}

class TlsConn final : public core::Conn {
 public:
  explicit TlsConn(std::shared_ptr<TlsState> state) : st_(std::move(state)) {}
  ~TlsConn() override { Close(); }

  asio::any_io_executor get_executor() override { return st_->strand; }

  void AsyncReadSome(asio::mutable_buffer buffer, core::IoHandler handler) override {
    asio::dispatch(st_->strand, [st = st_, buffer, handler = std::move(handler)]() mutable {
      auto slot = asio::get_associated_cancellation_slot(handler);
      st->stream.async_read_some(
          buffer, asio::bind_cancellation_slot(
                      slot, asio::bind_executor(st->strand, [st, handler = std::move(handler)](
                                                               error_code ec, std::size_t n) mutable {
                        finish(st->strand, std::move(handler), ec, n);
                      })));
    });
  }

  void AsyncWriteSome(asio::const_buffer buffer, core::IoHandler handler) override {
    AsyncWriteSomeGathered(core::ConstBuffers(buffer), std::move(handler));
  }

  void AsyncWriteSomeGathered(const core::ConstBuffers& buffers, core::IoHandler handler) override {
    asio::dispatch(st_->strand, [st = st_, buffers, handler = std::move(handler)]() mutable {
      asio::const_buffer out = buffers.empty() ? asio::const_buffer() : *buffers.begin();
      if (buffers.size() > 1 && out.size() < kCoalesceLimit) {
        st->coalesced.clear();
        for (const auto& b : buffers) {
          std::size_t take = std::min(b.size(), kCoalesceLimit - st->coalesced.size());
          const auto* p = static_cast<const unsigned char*>(b.data());
          st->coalesced.insert(st->coalesced.end(), p, p + take);
          if (st->coalesced.size() == kCoalesceLimit) break;
        }
        out = asio::buffer(st->coalesced);
      }
      auto slot = asio::get_associated_cancellation_slot(handler);
      st->stream.async_write_some(
          out, asio::bind_cancellation_slot(
                   slot, asio::bind_executor(st->strand, [st, handler = std::move(handler)](
                                                            error_code ec, std::size_t n) mutable {
                     finish(st->strand, std::move(handler), ec, n);
                   })));
    });
  }

  void Close() override { st_->raw->Close(); }
  void SetReadDeadline(core::Deadline deadline) override { st_->raw->SetReadDeadline(deadline); }
  void SetWriteDeadline(core::Deadline deadline) override { st_->raw->SetWriteDeadline(deadline); }
  std::string LocalAddr() const override { return st_->raw->LocalAddr(); }
  std::string RemoteAddr() const override { return st_->raw->RemoteAddr(); }

 private:
  std::shared_ptr<TlsState> st_;
};

// The error of a failed handshake: a certificate the verification refused is named.
core::Error handshakeError(TlsState& st, const error_code& ec) {
  SSL* s = st.stream.native_handle();
  long verify = SSL_get_verify_result(s);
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
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated) return core::ErrUnexpectedEOF;
  return core::Error::FromCode(ec, "tls handshake");
}

asio::awaitable<core::Result<void>> runHandshake(std::shared_ptr<TlsState> st,
                                                 ssl::stream_base::handshake_type type) {
  auto [ec] = co_await st->stream.async_handshake(type, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(handshakeError(*st, ec));
  co_return core::Result<void>();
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
  SSL* s = st->stream.native_handle();
  SSL_set_ex_data(s, stateIndex(), st.get());
  SSL_set_verify(s, SSL_get_verify_mode(s), &notePeer);
  if (!ctx->isServer && !serverName.empty()) {
    SSL_set_tlsext_host_name(s, serverName.c_str());
    SSL_set1_host(s, serverName.c_str());
  }
  auto type = ctx->isServer ? ssl::stream_base::server : ssl::stream_base::client;
  core::Result<void> done;
  if (timeout > std::chrono::steady_clock::duration::zero()) {
    auto op = runHandshake(st, type);
    done = co_await core::WithTimeout(std::move(op), timeout);
    if (!done && done.error().Is(core::ErrTimeout)) done = std::unexpected(ErrTlsHandshakeTimeout);
  } else {
    done = co_await runHandshake(st, type);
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
