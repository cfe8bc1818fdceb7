// The extension's side of the daemon's IPC socket: one "services" exchange per call.
//
// The exchange: connect; write {"func":"services","args":[]} with no framing; read the 8-byte
// big-endian length N (an end of the stream before it gives N = 0); read the reply in pieces of
// at most 1024 bytes until N bytes are in or the stream ends; parse the bytes as JSON
// {"status":<int>,"body":[...]}. The socket is closed on every path.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "finder/log.h"

namespace finder {

// One element of the daemon's services listing, as far as the extension reads it; other keys
// are ignored, and absent or non-integer numbers read as 0.
struct ServiceEntry {
  std::string servePath;           // "serve_path": the service's folder, absolute
  std::int64_t serviceTypeId = 0;  // "service_type_id"
  std::int64_t parentId = 0;       // "parent_id"
  std::int64_t id = 0;             // "id"
};

// What getServices gives: the listing, nullopt when the daemon answered with a status other than
// 200 (no listing and no error), or the error.
using ServicesResult = core::Result<std::optional<std::vector<ServiceEntry>>>;

// The daemon's socket in a run directory ("service.sock").
std::string SocketPathIn(const std::string& runDir);

// The most bytes a reply may have: a listing is a few KiB, so a larger length is a broken or
// hostile peer, and the reply is not collected without bound.
inline constexpr std::size_t kMaxReplySize = std::size_t{64} << 20;

// The client of the daemon's socket at socketPath. Its only state is the path: calls from any
// thread are fine, and they are serialised process-wide (one exchange with the daemon at a time,
// whatever the number of clients).
class ServicesClient {
 public:
  // timeout bounds one whole exchange, so that a daemon that accepts and never answers cannot
  // hold the caller (and, through the process-wide lock, every other caller).
  explicit ServicesClient(std::string socketPath,
                          std::chrono::milliseconds timeout = std::chrono::seconds(5));

  const std::string& socketPath() const { return socketPath_; }

  // One exchange. Every failure is logged through log, prefixed with kGetServicesMethod:
  //   "connect unix socket error <e>"          the socket cannot be reached;
  //   "write json data error <e>"              the request cannot be written;
  //   "read length data from client error <e>" reading the length fails (not at the end);
  //   "read body data from client error <e>"   reading the reply fails, or it outgrows
  //                                            kMaxReplySize;
  //   "decode header data json error <e>"      the bytes are not JSON, or "status" is 200 and
  //                                            "body" is not an array;
  //   "invalid response status"                the reply is not an object with "status" 200:
  //                                            nullopt, no error.
  // A deadline that passes is the error of the step it interrupts (kTimeout). Elements of the
  // body that are not objects, or whose "serve_path" is not a non-empty string, are skipped.
  ServicesResult getServices(const LogFn& log) const;

 private:
  std::string socketPath_;
  std::chrono::milliseconds timeout_;
};

}  // namespace finder
