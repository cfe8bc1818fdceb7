/*
 * Turns the configured file paths into PEM text and checks early that certificate and key belong
 * together. Each file is read on its own, so one failure does not stop the others. The pair is
 * parsed only to decide on a warning: the parsed objects are dropped and the caller gets the text.
 */
#include "fennox_utils/certkey.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

#include "core/file_util.h"
#include "core/log.h"

namespace fennox_utils {
namespace {

std::string readPem(const std::string& path, std::string_view what) {
  // An unconfigured path gives no read warning, but the pair check still warns when the
  // certificate or key is missing.
  if (path.empty()) return "";
  auto pem = core::ReadFile(path);
  if (!pem) {
    core::Log().Warning("read p2p " + std::string(what) + " error", {{"error", pem.error()}});
    return "";
  }
  return std::move(*pem);
}

// Whether the key loads and matches the certificate.
bool keyPairLoads(const std::string& certPem, const std::string& keyPem) {
  using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
  BioPtr certBio(BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size())), BIO_free);
  BioPtr keyBio(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())), BIO_free);
  if (!certBio || !keyBio) return false;
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr), X509_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  bool ok = cert && key && X509_check_private_key(cert.get(), key.get()) == 1;
  // Failed parsing leaves entries in this thread's OpenSSL error queue, where a later TLS call
  // could take them for its own.
  ERR_clear_error();
  return ok;
}

}  // namespace

TlsConfig NewTlsConfig(const core::DeploymentSettings& settings) {
  TlsConfig config;
  config.RootCaPem = readPem(settings.p2pCa, "ca");
  config.ProxyClientCertPem = readPem(settings.p2pCert, "cert");
  config.ProxyClientKeyPem = readPem(settings.p2pKey, "key");
  if (!keyPairLoads(config.ProxyClientCertPem, config.ProxyClientKeyPem)) {
    core::Log().Warning("load p2p x509 key pair error");
  }
  return config;
}

}  // namespace fennox_utils
