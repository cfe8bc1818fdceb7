// Plain-text error answers and HTTP Basic credentials. (Reason phrases are
// http_server::StatusText.)
#pragma once

#include <string>
#include <string_view>

#include "http_server/request.h"
#include "http_server/response.h"

namespace http_utils {

// Answers code with text as a plain-text body (no line feed added), with
// "X-Content-Type-Options: nosniff".
void Error(http_server::Response& resp, std::string_view text, int code);

struct BasicCredentials {
  std::string user;
  std::string password;
  bool ok = false;
};

// The user name and password of an "Authorization: Basic ..." header: exactly "Basic " followed
// by standard padded Base64 of "user:password" (the password may hold more colons). Anything
// else gives empty values and ok false.
BasicCredentials BasicAuth(const http_server::Request& req);

// Whether a given credential equals the secret, in time that depends on the given one's length
// alone (not on where they differ, nor on the secret's length), so that checking a password
// tells an attacker nothing about it.
bool SecretsEqual(std::string_view given, std::string_view secret);

}  // namespace http_utils
