// libbacktrace (shipped with GCC) reads the DWARF line tables, so frames carry file:line.
#define BOOST_STACKTRACE_USE_BACKTRACE
#include <boost/stacktrace.hpp>

#include "core/stack_trace.h"

namespace core {

std::string StackTrace() {
  // Skip this function's own frame.
  return boost::stacktrace::to_string(boost::stacktrace::stacktrace(1, 64));
}

}  // namespace core
