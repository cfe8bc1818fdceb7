// The one translation unit that compiles Beast (separate compilation, see CMakeLists.txt).
#include <boost/beast/src.hpp>
