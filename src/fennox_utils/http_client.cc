/*
 * Performs blocking HTTP exchanges with libcurl. Do() checks the cookie, borrows an easy handle
 * from a process-wide pool, sets its options afresh and runs the transfer while collect() fills
 * the response. The handle goes back to the pool before the outcome is turned into a response or
 * an error. AddRootCertificate() works apart from this: it stores one certificate in a global,
 * which addExtraRoot() adds to a TLS context when libcurl sets one up.
 */
#include "fennox_utils/http_client.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <mutex>
#include <vector>

#include "core/file_util.h"

namespace fennox_utils {
namespace {

using EasyPtr = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

// Easy handles kept between calls: each keeps its connections and TLS sessions alive for the
// next request to the same host.
class HandlePool {
 public:
  HandlePool() { curl_global_init(CURL_GLOBAL_DEFAULT); }

  // The reset drops the previous request's options, among them pointers to its buffers, but not
  // the live connections. The result is null when libcurl cannot create a handle.
  EasyPtr Take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        EasyPtr handle = std::move(idle_.back());
        idle_.pop_back();
        curl_easy_reset(handle.get());
        return handle;
      }
    }
    return EasyPtr(curl_easy_init(), curl_easy_cleanup);
  }

  // When the pool is full the handle is destroyed instead, which closes its connections.
  void Give(EasyPtr handle) {
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(handle));
  }

 private:
  static constexpr std::size_t kMaxIdle = 8;
  std::mutex mu_;
  std::vector<EasyPtr> idle_;
};

HandlePool& pool() {
  static HandlePool p;
  return p;
}

// The extra root certificate; set once at initialisation, read by every TLS set-up.
std::mutex rootMu;
// An owning reference, null until a certificate is added. A certificate store takes its own
// reference, so replacing this one does not disturb contexts already set up.
X509* extraRoot = nullptr;

CURLcode addExtraRoot(CURL*, void* sslCtx, void*) {
  std::lock_guard lock(rootMu);
  if (extraRoot == nullptr) return CURLE_OK;
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslCtx));
  // The store may be shared between connections and already hold it; that is not an error.
  if (store != nullptr) X509_STORE_add_cert(store, extraRoot);
  ERR_clear_error();
  return CURLE_OK;
}

size_t collect(char* data, size_t size, size_t count, void* userdata) {
  auto* body = static_cast<std::string*>(userdata);
  size_t n = size * count;
  if (body->size() + n > kMaxResponseBody) return 0;  // ends the transfer with a write error
  body->append(data, n);
  return n;
}

bool validCookiePart(const std::string& s) {
  // The bytes are read as unsigned because with a signed char those from 0x80 up would be negative
  // and fail the control character test.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f || c == ';') return false;
  }
  return true;
}

}  // namespace

core::Result<void> AddRootCertificate(const std::string& pemPath) {
  auto pem = core::ReadFile(pemPath);
  if (!pem) return std::unexpected(pem.error());
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())), BIO_free);
  X509* cert = bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  if (cert == nullptr) {
    ERR_clear_error();
    return core::Fail(core::ErrorKind::kInvalid, "no PEM certificate in " + pemPath);
  }
  // Parsing is finished by now, so a call that fails leaves an earlier certificate in place.
  std::lock_guard lock(rootMu);
  if (extraRoot != nullptr) X509_free(extraRoot);
  extraRoot = cert;
  return {};
}

core::Result<HttpResponse> Do(const HttpRequest& request) {
  std::string context = request.method + " \"" + request.url + "\"";
  // The name may not hold '=' because the first one ends it in the Cookie header; a value may
  // contain it. An empty name passes this check and simply sends no cookie.
  if (request.cookie &&
      (!validCookiePart(request.cookie->name) || !validCookiePart(request.cookie->value) ||
       request.cookie->name.find('=') != std::string::npos)) {
    return core::Fail(core::ErrorKind::kInvalid, context + ": invalid cookie");
  }
  EasyPtr handle = pool().Take();
  if (!handle) return core::Fail(core::ErrorKind::kInternal, context + ": curl_easy_init failed");
  CURL* curl = handle.get();

  HttpResponse response;
  char errorText[CURL_ERROR_SIZE] = {};
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr,
                                                                      curl_slist_free_all);
  if (!request.contentType.empty()) {
    std::string line = "Content-Type: " + request.contentType;
    headers.reset(curl_slist_append(nullptr, line.c_str()));
  }
  std::string cookie;
  if (request.cookie && !request.cookie->name.empty()) {
    cookie = request.cookie->name + "=" + request.cookie->value;
  }

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (request.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying, so the body must outlive the transfer. The
    // explicit size lets it contain zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
  }
  if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  if (!cookie.empty()) curl_easy_setopt(curl, CURLOPT_COOKIE, cookie.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  // Signal handling is process-wide, so timeouts in a multi-threaded program must not depend on
  // it.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, addExtraRoot);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response.body);

  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // The error buffer and the header list die with this call while the handle may live on in the
  // pool, so it must not keep pointing at them.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  pool().Give(std::move(handle));

  // collect() refuses a chunk before appending it, and a chunk has at most CURL_MAX_WRITE_SIZE
  // bytes, so a body stopped by the limit ends within one chunk of it. With 8388608 bytes allowed,
  // 8380000 held and 16384 arriving, the sum of 8396384 is over. Other write errors fall through
  // to the general case.
  if (rc == CURLE_WRITE_ERROR && response.body.size() + CURL_MAX_WRITE_SIZE > kMaxResponseBody) {
    return core::Fail(core::ErrorKind::kInvalid, context + ": response body too large");
  }
  if (rc != CURLE_OK) {
    std::string why = errorText[0] != '\0' ? errorText : curl_easy_strerror(rc);
    auto kind = rc == CURLE_OPERATION_TIMEDOUT ? core::ErrorKind::kTimeout
                                               : core::ErrorKind::kUnavailable;
    return core::Fail(kind, context + ": " + why);
  }
  response.status = status == 0 ? 200 : static_cast<int>(status);
  return response;
}

}  // namespace fennox_utils
