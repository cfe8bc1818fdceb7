/*
 * Fetches the ping path over loopback with libcurl, gathers the start of the body in a callback
 * and compares it with the pong. A failed setup or transfer counts as no daemon.
 */
#include "service/ping.h"

#include <curl/curl.h>

#include <memory>

namespace service {
namespace {

// Keeps at most a little more than the pong: a longer body cannot be the pong anyway.
size_t collect(char* data, size_t size, size_t count, void* userdata) {
  auto* body = static_cast<std::string*>(userdata);
  size_t n = size * count;
  // Excess bytes are dropped but still reported as consumed, because libcurl aborts the transfer
  // on a short count.
  if (body->size() <= sizeof(kPong)) body->append(data, std::min(n, sizeof(kPong)));
  return n;
}

}  // namespace

bool pingDaemon(const std::string& port, std::chrono::milliseconds timeout) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return false;
  std::string url = "http://127.0.0.1:" + port + kPingPath;
  std::string body;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  // Bypasses any proxy set in the environment.
  curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
  if (curl_easy_perform(curl.get()) != CURLE_OK) return false;
  return body == kPong;
}

}  // namespace service
