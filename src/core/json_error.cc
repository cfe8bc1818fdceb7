/*
 * Builds the kInvalid error for a JSON value of the wrong type, naming the kind it found.
 */
#include "core/json_error.h"

#include <string>

namespace core {

namespace {

// The library's three number kinds share one name, as JSON itself has a single number type.
const char* kindName(const boost::json::value& v) {
  namespace json = boost::json;
  switch (v.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return "bool";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: return "number";
    case json::kind::string: return "string";
    case json::kind::array: return "array";
    case json::kind::object: return "object";
  }
  // Reached only for a kind outside the cases above.
  return "value";
}

}  // namespace

Error JsonTypeError(const boost::json::value& v, std::string_view into) {
  return Error(ErrorKind::kInvalid,
               std::string("json: cannot unmarshal ") + kindName(v) + " into " + std::string(into));
}

}  // namespace core
