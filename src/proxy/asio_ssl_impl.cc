// The one translation unit that compiles Asio's SSL support (separate compilation, see the
// top-level CMakeLists.txt); the TLS transport uses it.
#include <boost/asio/ssl/impl/src.hpp>
