// The one translation unit that compiles Asio's SSL layer (separate compilation, like
// core/asio_impl.cc); the TLS transport is its only user.
#include <boost/asio/ssl/impl/src.hpp>
