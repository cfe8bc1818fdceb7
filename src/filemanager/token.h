// Session tokens: JSON Web Tokens (RFC 7519) signed with HMAC-SHA256.
#pragma once

#include <boost/json/array.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "filemanager/pipeline.h"

namespace filemanager {

using http_server::Response;

// The compact token "header.claims.signature" for the claims (a JSON object text, taken as it
// is, so its key order stays), with the header {"alg":"HS256","typ":"JWT"}, signed with key.
// Fails (kInternal) only when the digest cannot be computed.
core::Result<std::string> signToken(std::string_view claimsJson, std::string_view key);

// Base64url without padding, the encoding of the token's three parts.
std::string base64Url(std::string_view data);

// The id of the user a session token names ("user"."id"), when token is one printToken signed
// with key and its "exp" is after now. Anything else is kPermission.
core::Result<std::uint64_t> tokenUserId(std::string_view token, std::string_view key,
                                        std::chrono::system_clock::time_point now);

// The session token a request carries: its "X-Auth" header, else its "auth" query argument (for
// links a page cannot add headers to); "" when neither.
std::string requestToken(const http_server::Request& req);

// The served folder split at "/", without the first element when there are two or more (an
// absolute path gives its segments).
boost::json::array servePathSegments(std::string_view servePath);

// Answers the session token of user: claims {"user": userInfo, "exp": now + 2 hours, "iat": now,
// "iss": "Tarnwell"} signed with the settings' key, Content-Type "cty"; (500, error) when it
// cannot be signed.
Answer printToken(Response& res, const data& d, const User& user);

}  // namespace filemanager
