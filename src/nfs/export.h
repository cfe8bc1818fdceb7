// The NFS export of a service's folder: COS of the folder under NullAuthHandler under a
// CachingHandler of 32,768 handles and 1024 listings, served on a listener. The folder is opened
// when a client first mounts, so a folder that does not exist yet when serving starts is served
// once it does.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string>

#include "core/error.h"
#include "nfs/server.h"

namespace nfs {

// Serves until the acceptor is closed or fails, and returns how it ended (kCanceled when it was
// closed). The acceptor is closed when it returns. While the folder cannot be opened, mounts are
// refused at once with the reason (MNT3ERR_NOENT for a missing folder), logged once per reason.
boost::asio::awaitable<core::Result<void>> ServeFolder(std::string folder,
                                                       boost::asio::ip::tcp::acceptor& acceptor,
                                                       ServerOptions options = {});

}  // namespace nfs
