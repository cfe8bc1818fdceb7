// The IPC request decoding on arbitrary bytes: the input is what a client writes before closing
// its side of the connection.
//
// Invariants:
//   - no bytes is ErrEOF, and only no bytes is;
//   - where the whole input is one JSON text, the outcome agrees with Boost.JSON's own parse of
//     it: a null or an object with a string (or null) "func" and an array (or null) "args" is a
//     request with that func, anything else is refused as "json: cannot unmarshal ...";
//   - decoding stops at the end of the first value: bytes after a decoded request change nothing;
//   - a decoded func, written back as a request, decodes to itself.
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "service/ipc.h"

namespace {

namespace json = boost::json;

// What a request of this shape decodes to, or nullopt when it is not a request.
std::optional<std::string> expectedFunc(const json::value& v) {
  if (v.is_null()) return std::string();
  const json::object* obj = v.if_object();
  if (obj == nullptr) return std::nullopt;
  std::string func;
  if (const json::value* f = obj->if_contains("func"); f != nullptr && !f->is_null()) {
    if (!f->is_string()) return std::nullopt;
    func = f->get_string();
  }
  if (const json::value* a = obj->if_contains("args"); a != nullptr && !a->is_null()) {
    if (!a->is_array()) return std::nullopt;
  }
  return func;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto decoded = service::decodeIpcRequest(input);
  std::string detail = "input \"" + fuzz::Printable(input) + "\" gave " +
                       (decoded ? "func \"" + fuzz::Printable(decoded->func) + "\""
                                : "error \"" + decoded.error().text() + "\"");
  FUZZ_CHECK(input.empty() == (!decoded && decoded.error().Is(core::ErrEOF)), detail);

  boost::system::error_code ec;
  json::value whole = json::parse(input, ec);
  if (!ec && size < service::kMaxIpcRequestSize) {
    std::optional<std::string> want = expectedFunc(whole);
    if (want) {
      FUZZ_CHECK(decoded && decoded->func == *want, detail + ", not \"" + fuzz::Printable(*want) +
                                                        "\"");
    } else {
      FUZZ_CHECK(!decoded && decoded.error().IsKind(core::ErrorKind::kInvalid) &&
                     decoded.error().text().starts_with("json: cannot unmarshal "),
                 detail + " for a value that is not a request");
    }
  }

  if (decoded) {
    for (std::string_view tail : {"x", "}", " {\"func\":\"services\"}", "\xff"}) {
      auto longer = service::decodeIpcRequest(std::string(input) + std::string(tail));
      FUZZ_CHECK(longer && longer->func == decoded->func,
                 detail + "; followed by \"" + fuzz::Printable(tail) + "\" it gives " +
                     (longer ? "\"" + fuzz::Printable(longer->func) + "\""
                             : longer.error().text()));
    }
    std::string written = json::serialize(json::object{{"func", decoded->func}});
    auto again = service::decodeIpcRequest(written);
    FUZZ_CHECK(again && again->func == decoded->func,
               detail + "; written back as " + fuzz::Printable(written) + " it gives " +
                   (again ? "\"" + fuzz::Printable(again->func) + "\"" : again.error().text()));
  }
  return 0;
}
