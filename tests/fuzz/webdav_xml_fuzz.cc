// The WebDAV request-header and body readers on arbitrary bytes: the If header, the Timeout
// header and the LOCK, PROPFIND and PROPPATCH bodies.
//
// Invariants:
//   - parseIfHeader gives at least one condition per list, and a tag only to lists of a header
//     that starts with one; its evaluation ends, and what it submits are non-negated tokens;
//   - parseTimeout fails only with "webdav: invalid timeout" and never gives a negative
//     duration other than infinite (-1ns);
//   - readLockInfo answers status 0, 400 or 501 with an error exactly when the status is not 0,
//     and an owner that is a piece of the input;
//   - readPropfind and readProppatch fail only with 400 and an error.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "webdav/if_header.h"
#include "webdav/lock.h"
#include "webdav/lock_xml.h"
#include "webdav/prop.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string detail = "input \"" + fuzz::Printable(input) + "\"";

  if (auto h = webdav::parseIfHeader(input)) {
    for (const auto& list : h->lists) FUZZ_CHECK(!list.conditions.empty(), detail);
    const webdav::ifResource resource{"\"e\"", {"t"}};
    (void)webdav::ifHeaderHolds(*h, [&](const webdav::ifList& l) -> std::optional<webdav::ifResource> {
      if (l.resourceTag.empty()) return resource;
      return std::nullopt;
    });
    for (const auto& c : webdav::submittedTokens(*h)) FUZZ_CHECK(!c.Not && !c.Token.empty(), detail);
  }

  if (auto t = webdav::parseTimeout(input)) {
    FUZZ_CHECK(t->count() >= -1, detail);
  } else {
    FUZZ_CHECK(t.error().Is(webdav::ErrInvalidTimeout), detail);
  }

  webdav::Failure failure;
  webdav::lockInfo li = webdav::readLockInfo(std::string(input), failure);
  FUZZ_CHECK(failure.status == 0 || failure.status == 400 || failure.status == 501, detail);
  FUZZ_CHECK((failure.status != 0) == failure.err.has_value(), detail);
  FUZZ_CHECK(input.find(li.ownerXML) != std::string_view::npos, detail);

  webdav::readPropfind(std::string(input), failure);
  FUZZ_CHECK(failure.status == 0 || (failure.status == 400 && failure.err), detail);
  auto patches = webdav::readProppatch(std::string(input), failure);
  FUZZ_CHECK(failure.status == 0 || (failure.status == 400 && failure.err && patches.empty()), detail);
  return 0;
}
