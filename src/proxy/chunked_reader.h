// The decoder of HTTP/1.1 chunked bodies, for relayed responses.
#pragma once

#include <memory>

#include "core/reader.h"

namespace proxy {

// A reader of the body decoded from the chunked transfer coding read from `source`. Ends with
// ErrEOF after the last (zero-size) chunk; trailers are not read. Errors are sticky: kInvalid
// "malformed chunked encoding", "header line too long", "invalid byte in chunk length", "http
// chunk length too large"; ErrUnexpectedEOF when the source ends inside the body; or the
// source's own error. A source that is a core::BufferedReader is read directly, any other
// through a 4096-byte buffer. The first form does not own the source, which must outlive the
// reader.
std::unique_ptr<core::Reader> NewChunkedReader(core::Reader& source);
std::unique_ptr<core::Reader> NewChunkedReader(std::unique_ptr<core::Reader> source);

}  // namespace proxy
