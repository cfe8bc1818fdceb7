// The one translation unit that compiles Asio (separate compilation, see CMakeLists.txt).
#include <boost/asio/impl/src.hpp>
