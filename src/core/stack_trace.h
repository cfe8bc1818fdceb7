// The calling thread's stack as text, for logs of failures that should not happen.
#pragma once

#include <string>

namespace core {

// One frame per line, innermost first, with function names and, where debug information allows,
// source file and line. Slow (it reads debug information): for failure paths only.
std::string StackTrace();

}  // namespace core
