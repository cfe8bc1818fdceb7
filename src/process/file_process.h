// What a service runner needs of a file-service process, and what it is made from. Kept here,
// below the daemon, so that the daemon's runner drives the process without the process depending
// on the daemon.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <memory>
#include <string>

#include "core/error.h"
#include "fennox_utils/records.h"
#include "fennox_utils/service.h"
#include "filemanager/callback.h"

namespace process {

namespace asio = boost::asio;
using Listener = asio::ip::tcp::acceptor;

// What a file-service process is made from.
struct ProcessArgs {
  std::shared_ptr<fennox_utils::SharedService> service;  // the runner's record, kept current
  filemanager::Callback* callback = nullptr;
  std::string installDir;
  std::string dbPath;  // the service's own database: dbDir/<subdomain>.db
  std::string machineCode;
  std::string folder;
  fennox_utils::Platform* platform = nullptr;  // outlives the process
};

// The file-service process a runner drives.
class FileProcess {
 public:
  virtual ~FileProcess() = default;
  // Serves on the listeners until Stop is called or the service fails. The listeners belong to
  // the runner, which closes them after Run has returned (or to make it return).
  virtual asio::awaitable<core::Result<void>> Run(Listener& zebListener,
                                                  Listener& nfsListener) = 0;
  // Makes Run return soon. Thread-safe; more calls have no further effect.
  virtual void Stop() = 0;
};

using ProcessFactory = std::function<std::unique_ptr<FileProcess>(const ProcessArgs&)>;

}  // namespace process
