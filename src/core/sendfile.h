// Moving file bytes to a socket inside the kernel (sendfile), one platform file each.
#pragma once

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>

namespace core {

// One non-blocking send of up to `length` bytes of the open file `fd`, from `offset`, to the
// connected stream socket `socket` (which must be in non-blocking mode). Returns how many bytes
// went: zero with no error when `offset` is at or past the end of the file. A full socket buffer
// sets ec to boost::asio::error::would_block (with nothing sent); other failures set ec to the
// system's error. Thread-safe.
std::size_t SendFileSome(int socket, int fd, std::uint64_t offset, std::size_t length,
                         boost::system::error_code& ec);

}  // namespace core
