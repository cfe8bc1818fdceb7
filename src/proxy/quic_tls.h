// GnuTLS sessions for the QUIC transport: credentials from the tunnel's PEM material and the
// session settings both roles share (TLS 1.3 only, the application protocol, peer verification).
#pragma once

#include <gnutls/gnutls.h>

#include <memory>
#include <string>

#include "core/error.h"
#include "fennox_utils/certkey.h"

namespace proxy {

// The authority, certificate and key of a configuration, loaded once and shared by the sessions
// made from them.
class QuicCredentials {
 public:
  // Fails (kInvalid) when the authority or the key pair does not load.
  static core::Result<std::shared_ptr<QuicCredentials>> Load(const fennox_utils::TlsConfig& tls);
  ~QuicCredentials();
  QuicCredentials(const QuicCredentials&) = delete;
  QuicCredentials& operator=(const QuicCredentials&) = delete;

  gnutls_certificate_credentials_t get() const { return cred_; }
  const std::string& alpn() const { return alpn_; }

 private:
  QuicCredentials() = default;
  gnutls_certificate_credentials_t cred_ = nullptr;
  std::string alpn_;
};

// A session owned by its holder (deinitialised with it).
using QuicTlsSession = std::unique_ptr<gnutls_session_int, decltype(&gnutls_deinit)>;

// A session for one connection. The peer's chain must lead to the authority; a server requires
// the client's certificate. A client with a non-empty serverName sends it and checks the server's
// certificate against it (serverName must outlive the session). Nothing is tied to QUIC yet: the
// caller configures the session for its QUIC library.
core::Result<QuicTlsSession> NewQuicTlsSession(bool server, const QuicCredentials& credentials,
                                               const std::string& serverName);

}  // namespace proxy
