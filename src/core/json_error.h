// The error of a JSON value whose type does not fit where it is decoded into.
#pragma once

#include <boost/json/value.hpp>

#include <string_view>

#include "core/error.h"

namespace core {

// kInvalid "json: cannot unmarshal <kind> into <into>", the kind being null, bool, number,
// string, array or object: "json: cannot unmarshal string into request field args of type array".
Error JsonTypeError(const boost::json::value& v, std::string_view into);

}  // namespace core
