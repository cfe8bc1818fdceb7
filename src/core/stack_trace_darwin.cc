// The unwinder and dladdr: function names without source lines.
#define BOOST_STACKTRACE_GNU_SOURCE_NOT_REQUIRED
#include <boost/stacktrace.hpp>

#include "core/stack_trace.h"

namespace core {

std::string StackTrace() {
  // Skip this function's own frame.
  return boost::stacktrace::to_string(boost::stacktrace::stacktrace(1, 64));
}

}  // namespace core
