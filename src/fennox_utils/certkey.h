// The TLS settings of peer-to-peer connections: one certificate authority that every peer trusts
// alone, one client certificate issued by it with its private key, and one application protocol.
// The material is kept as PEM text so that each TLS stack (OpenSSL for the TLS transport, GnuTLS
// for QUIC) builds its own context from it.
#pragma once

#include <string>
#include <vector>

#include "core/settings.h"

namespace fennox_utils {

inline constexpr char kP2pAlpn[] = "fennox p2p peer";

struct TlsConfig {
  std::string RootCaPem;           // the only trusted root
  std::string ProxyClientCertPem;  // own certificate
  std::string ProxyClientKeyPem;   // its private key
  std::vector<std::string> NextProtos{kP2pAlpn};
};

// Reads the three PEM files named by the deployment settings (p2pCa, p2pCert, p2pKey). A file
// that is not configured or cannot be read leaves its part empty, and a key that does not load or
// does not belong to the certificate is only logged (a warning): the settings are returned
// regardless, and connections that need the missing part fail their handshake.
TlsConfig NewTlsConfig(const core::DeploymentSettings& settings);

}  // namespace fennox_utils
