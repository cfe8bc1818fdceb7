/*
 * Turns a configuration's PEM text into GnuTLS credentials and builds the TLS 1.3 session of each
 * QUIC connection from them. Load comes first and its result is shared; NewQuicTlsSession then
 * stores a pointer to those credentials in the session, so they must outlive every session made
 * from them. Failures on either path become kInvalid errors through tlsError.
 */
#include "proxy/quic_tls.h"

#include <gnutls/x509.h>

namespace proxy {
namespace {

// TLS 1.3 with the QUIC cipher suites and groups; no middlebox compatibility mode (QUIC has no
// record layer for it).
constexpr char kPriority[] =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "+AES-128-CCM:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1:"
    "%DISABLE_TLS13_COMPAT_MODE";

// A view, not a copy: the string must outlive its use. The const is cast away only because the
// GnuTLS struct has no const pointer.
gnutls_datum_t datum(const std::string& s) {
  return gnutls_datum_t{reinterpret_cast<unsigned char*>(const_cast<char*>(s.data())),
                        static_cast<unsigned int>(s.size())};
}

core::Error tlsError(const char* what, int rv) {
  return core::Error(core::ErrorKind::kInvalid,
                     std::string("quic: ") + what + ": " + gnutls_strerror(rv));
}

}  // namespace

core::Result<std::shared_ptr<QuicCredentials>> QuicCredentials::Load(
    const fennox_utils::TlsConfig& tls) {
  // The constructor is private, which rules out make_shared.
  std::shared_ptr<QuicCredentials> out(new QuicCredentials());
  if (int rv = gnutls_certificate_allocate_credentials(&out->cred_); rv < 0) {
    // Keeps the destructor from freeing credentials that were never allocated.
    out->cred_ = nullptr;
    return std::unexpected(tlsError("allocate credentials", rv));
  }
  gnutls_datum_t ca = datum(tls.RootCaPem);
  // Returns the number of certificates loaded, so 0 is not a success: PEM text without a
  // certificate would leave no authority to check peers against.
  if (int rv = gnutls_certificate_set_x509_trust_mem(out->cred_, &ca, GNUTLS_X509_FMT_PEM);
      rv <= 0) {
    return std::unexpected(tlsError("load certificate authority", rv == 0 ? GNUTLS_E_NO_CERTIFICATE_FOUND : rv));
  }
  gnutls_datum_t cert = datum(tls.ProxyClientCertPem);
  gnutls_datum_t key = datum(tls.ProxyClientKeyPem);
  if (int rv = gnutls_certificate_set_x509_key_mem(out->cred_, &cert, &key, GNUTLS_X509_FMT_PEM);
      rv < 0) {
    return std::unexpected(tlsError("load certificate and key", rv));
  }
  out->alpn_ = tls.NextProtos.empty() ? std::string(fennox_utils::kP2pAlpn) : tls.NextProtos[0];
  return out;
}

QuicCredentials::~QuicCredentials() {
  if (cred_ != nullptr) gnutls_certificate_free_credentials(cred_);
}

core::Result<QuicTlsSession> NewQuicTlsSession(bool server, const QuicCredentials& credentials,
                                               const std::string& serverName) {
  gnutls_session_t raw = nullptr;
  // QUIC does not use TLS's EndOfEarlyData message, so GnuTLS is told to leave it out.
  unsigned flags = (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA;
  if (int rv = gnutls_init(&raw, flags); rv < 0) return std::unexpected(tlsError("init", rv));
  // Takes ownership straight after init, so each early return below deinitialises the session.
  QuicTlsSession session(raw, gnutls_deinit);
  if (int rv = gnutls_priority_set_direct(raw, kPriority, nullptr); rv < 0) {
    return std::unexpected(tlsError("priority", rv));
  }
  if (int rv = gnutls_credentials_set(raw, GNUTLS_CRD_CERTIFICATE, credentials.get()); rv < 0) {
    return std::unexpected(tlsError("credentials", rv));
  }
  gnutls_datum_t proto = datum(credentials.alpn());
  // With the mandatory flag, a server fails the handshake when the client offers no matching
  // protocol.
  if (int rv = gnutls_alpn_set_protocols(raw, &proto, 1, server ? GNUTLS_ALPN_MANDATORY : 0);
      rv < 0) {
    return std::unexpected(tlsError("alpn", rv));
  }
  if (server) {
    gnutls_certificate_server_set_request(raw, GNUTLS_CERT_REQUIRE);
    // The client's certificate: its chain against the authority, for client authentication.
    gnutls_session_set_verify_cert(raw, nullptr, 0);
  } else if (!serverName.empty()) {
    if (int rv = gnutls_server_name_set(raw, GNUTLS_NAME_DNS, serverName.data(), serverName.size());
        rv < 0) {
      return std::unexpected(tlsError("server name", rv));
    }
    gnutls_session_set_verify_cert(raw, serverName.c_str(), 0);
  } else {
    // No name to compare, as for an IP literal: the chain alone is checked.
    gnutls_session_set_verify_cert(raw, nullptr, 0);
  }
  return session;
}

}  // namespace proxy
