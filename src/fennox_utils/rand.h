// Random credentials.
#pragma once

#include <cstddef>
#include <string>

#include "core/error.h"

namespace fennox_utils {

struct UserPass {
  std::string user;
  std::string password;
};

// A user name and a password of n characters each, every character drawn uniformly and
// independently from [a-zA-Z0-9] with the system's cryptographic random source. Calls are
// serialised. Fails (kInternal) only when the random source does.
core::Result<UserPass> GenRandUserPass(std::size_t n);

}  // namespace fennox_utils
