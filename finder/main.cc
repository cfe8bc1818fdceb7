// tarnwell-finder: the desktop user's side of the daemon's published folders on Linux, on the
// same core as the Finder extension.
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "core/child_process.h"
#include "core/file_util.h"
#include "core/platform.h"
#include "core/settings.h"
#include "finder/file_manager_actions.h"
#include "finder/menu_action.h"
#include "finder/services.h"

namespace {

namespace asio = boost::asio;

constexpr char kUsage[] =
    "usage: tarnwell-finder [-v] [list]\n"
    "       tarnwell-finder [-v] open [--folder DIR] [--] [PATH...]\n"
    "       tarnwell-finder --install\n"
    "  list       print the folders the daemon publishes, one per line (the default)\n"
    "  open       open the Tarnwell console on the service of the paths (through xdg-open);\n"
    "             --folder is the folder acted on (default: the first path's parent, or the\n"
    "             working directory when no path is given)\n"
    "  --install  add \"open\" to the context menus of Nautilus (a script) and Dolphin (a\n"
    "             service menu) for this user\n"
    "  -v         print the steps taken\n"
    "The daemon's socket is service.sock in TARNWELL_RUN_DIR (default /var/run/tarnwell).\n";

[[noreturn]] void usage(const std::string& problem) {
  if (!problem.empty()) std::cerr << "tarnwell-finder: " << problem << "\n";
  std::cerr << kUsage;
  std::exit(2);
}

int fail(const std::string& problem) {
  std::cerr << "tarnwell-finder: " << problem << "\n";
  return 1;
}

std::string absolutePath(const std::string& path) {
  if (path.starts_with('/')) return core::CleanPath(path);
  std::string cwd(4096, '\0');
  if (::getcwd(cwd.data(), cwd.size()) == nullptr) return core::CleanPath("/" + path);
  cwd.resize(std::char_traits<char>::length(cwd.c_str()));
  return core::CleanPath(core::JoinPath(cwd, path));
}

int listFolders(const finder::ServicesClient& client, const finder::LogFn& log) {
  auto services = client.getServices(log);
  if (!services) {
    return fail("cannot ask the daemon: " + services.error().text());
  }
  if (!*services) return fail("the daemon at " + client.socketPath() + " gave no listing");
  for (const finder::ServiceEntry& entry : **services) std::cout << entry.servePath << "\n";
  return 0;
}

asio::awaitable<core::Result<core::ExitStatus>> runXdgOpen(std::string url) {
  core::ChildOptions options;
  options.program = "xdg-open";
  options.args = {std::move(url)};
  options.out = core::ChildStream::Fd(STDOUT_FILENO);
  options.err = core::ChildStream::Fd(STDERR_FILENO);
  auto executor = co_await asio::this_coro::executor;
  auto child = core::ChildProcess::Start(executor, options);
  if (!child) co_return std::unexpected(child.error());
  co_return co_await (*child)->Wait();
}

int openConsole(const finder::ServicesClient& client, const finder::LogFn& log,
         std::optional<std::string> folder, const std::vector<std::string>& paths) {
  finder::Selection selection;
  selection.selected.emplace();
  for (const std::string& path : paths) selection.selected->push_back(absolutePath(path));
  if (folder) {
    selection.targeted = absolutePath(*folder);
  } else if (!paths.empty()) {
    selection.targeted = core::ParentOf(*selection.selected->front());
  } else {
    selection.targeted = absolutePath(".");
  }
  auto request = finder::SelectionRequest(selection, log);
  if (!request) return fail("nothing to open");
  auto services = client.getServices(log);
  if (!services) {
    std::cerr << "tarnwell-finder: the daemon's services are unknown (" << services.error().text()
              << "): opening with absolute paths\n";
  }
  finder::MatchService(*request, services, log);
  std::string url = finder::LauncherUrl(*request);
  log("open " + url);

  asio::io_context ioc;
  auto done = asio::co_spawn(ioc, runXdgOpen(url), asio::use_future);
  ioc.run();
  auto status = done.get();
  if (!status) return fail(status.error().text());
  if (!status->Success()) {
    return fail("xdg-open failed (exit status " + std::to_string(status->code) + ")");
  }
  return 0;
}

int installActions() {
  auto dataHome = finder::DataHome();
  if (!dataHome) return fail(dataHome.error().text());
  auto exe = core::ExecutablePath();
  if (!exe) return fail(exe.error().text());
  auto written = finder::InstallFileManagerActions(*dataHome, absolutePath(*exe));
  if (!written) return fail(written.error().text());
  for (const std::string& path : *written) std::cout << "installed " << path << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  bool verbose = false;
  std::string command = "list";
  std::optional<std::string> folder;
  std::vector<std::string> paths;
  bool onlyPaths = false;
  bool commandSeen = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    if (onlyPaths || !arg.starts_with('-') || arg == "-") {
      if (!commandSeen && !onlyPaths) {
        command = arg;
        commandSeen = true;
      } else if (command == "open") {
        paths.push_back(arg);
      } else {
        usage("unexpected argument " + arg);
      }
      continue;
    }
    if (arg.starts_with("--")) arg.erase(0, 1);
    if (arg == "-") {  // "--": paths follow
      onlyPaths = true;
    } else if (arg == "-v") {
      verbose = true;
    } else if (arg == "-h" || arg == "-help") {
      std::cout << kUsage;
      return 0;
    } else if (arg == "-install" && !commandSeen) {
      command = "install";
      commandSeen = true;
    } else if (arg == "-folder" && command == "open") {
      if (i + 1 >= args.size()) usage("--folder needs a folder");
      folder = args[++i];
    } else {
      usage("unknown flag " + args[i]);
    }
  }
  if (onlyPaths && command != "open") usage("paths are for open");

  finder::LogFn log = [verbose](const std::string& line) {
    if (verbose) std::cerr << line << "\n";
  };
  finder::ServicesClient client(finder::SocketPathIn(core::RunDir()));
  if (command == "list") return listFolders(client, log);
  if (command == "open") return openConsole(client, log, folder, paths);
  if (command == "install") return installActions();
  usage("unknown command " + command);
}
