// Test helper: a small certificate authority made with OpenSSL in memory, and certificates it
// issues for host names, IP addresses and either extended key usage.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "fennox_utils/certkey.h"

namespace proxy::testing {

// Builds throwaway P-256 certificates for TLS tests and passes them around as PEM text, so callers
// never own an OpenSSL object. A test first makes a self-signed root, then has leaf certificates
// issued from a description of names and usages, and finally combines the root's certificate with
// one leaf into a TLS configuration. Both kinds of certificate go through one builder, which
// parses the issuer's PEM again for each leaf.
struct Pem {
  std::string cert;
  std::string key;
};

// Describes a leaf; for a CA only commonName is read. With both usage flags false, no extended key
// usage extension is written at all.
struct CertSpec {
  std::string commonName;
  std::vector<std::string> dnsNames;
  std::vector<std::string> ips;
  bool serverAuth = true;
  bool clientAuth = true;
};

namespace detail {

inline std::string toPem(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  // The data belongs to the BIO and has no terminating zero, so it is copied by length before the
  // BIO is freed.
  return std::string(data, static_cast<std::size_t>(n));
}

inline std::string toPem(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  // The null cipher writes the key unencrypted, so it loads without a passphrase.
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

inline void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) throw std::runtime_error("bad extension " + value);
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

// A certificate for `spec` signed by `issuerPem` (self-signed when it is null).
inline Pem make(const CertSpec& spec, const Pem* issuerPem, bool ca) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // Versions count from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert, 2);
  // Shared by all calls in the process, so successive certificates get different serials.
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  // Valid from an hour ago until a day from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(spec.commonName.c_str()), -1,
                             -1, 0);
  // Self-signing is the default; comparing against these values later tells whether a separate
  // issuer and signer must be freed.
  X509* issuer = cert;
  EVP_PKEY* signer = key;
  if (issuerPem != nullptr) {
    std::unique_ptr<BIO, decltype(&BIO_free)> cb(
        BIO_new_mem_buf(issuerPem->cert.data(), static_cast<int>(issuerPem->cert.size())),
        &BIO_free);
    issuer = PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr);
    std::unique_ptr<BIO, decltype(&BIO_free)> kb(
        BIO_new_mem_buf(issuerPem->key.data(), static_cast<int>(issuerPem->key.size())),
        &BIO_free);
    signer = PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr);
  }
  X509_set_issuer_name(cert, X509_get_subject_name(issuer));
  if (ca) {
    addExt(cert, issuer, NID_basic_constraints, "critical,CA:TRUE");
    addExt(cert, issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExt(cert, issuer, NID_basic_constraints, "critical,CA:FALSE");
    addExt(cert, issuer, NID_key_usage, "critical,digitalSignature");
    std::string eku;
    if (spec.serverAuth) eku = "serverAuth";
    if (spec.clientAuth) eku += eku.empty() ? "clientAuth" : ",clientAuth";
    if (!eku.empty()) addExt(cert, issuer, NID_ext_key_usage, eku);
    std::string san;
    for (const auto& d : spec.dnsNames) san += (san.empty() ? "DNS:" : ",DNS:") + d;
    for (const auto& ip : spec.ips) san += (san.empty() ? "IP:" : ",IP:") + ip;
    if (!san.empty()) addExt(cert, issuer, NID_subject_alt_name, san);
  }
  // The signature covers the names, key and extensions, so it comes after all of them are set.
  X509_sign(cert, signer, EVP_sha256());
  Pem out{toPem(cert), toPem(key)};
  if (issuer != cert) X509_free(issuer);
  if (signer != key) EVP_PKEY_free(signer);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace detail

inline Pem MakeCa(const std::string& commonName) {
  CertSpec spec;
  spec.commonName = commonName;
  return detail::make(spec, nullptr, true);
}

// Needs the CA's key as well as its certificate, since the key signs the leaf.
inline Pem Issue(const Pem& ca, const CertSpec& spec) { return detail::make(spec, &ca, false); }

// The peer-to-peer settings of one side: trusting `ca`, presenting `own`.
inline fennox_utils::TlsConfig Config(const Pem& ca, const Pem& own) {
  fennox_utils::TlsConfig c;
  // Only the CA's certificate goes in; its private key stays with the caller.
  c.RootCaPem = ca.cert;
  c.ProxyClientCertPem = own.cert;
  c.ProxyClientKeyPem = own.key;
  return c;
}

}  // namespace proxy::testing
