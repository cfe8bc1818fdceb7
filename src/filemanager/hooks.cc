#include "filemanager/hooks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/child_process.h"
#include "core/file_util.h"
#include "core/log.h"
#include "core/task.h"
#include "core/time_text.h"
#include "core/timeout.h"
#include "filemanager/storage.h"

// POSIX leaves this declaration to the program; exec copies the list as the base of each command's
// environment.
extern char** environ;

namespace filemanager {
namespace {

namespace asio = boost::asio;

constexpr std::chrono::seconds kKillGrace{2};

// A carriage return is not a separator, so it stays part of the word.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// Whether path is a file anyone may execute; the stat error otherwise.
core::Result<void> executable(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(core::Error::FromErrno(errno));
  // Directories are excluded first because their execute bits mean search permission. One execute
  // bit is enough: mode 0700 passes, 0644 gives EACCES.
  if (S_ISDIR(st.st_mode) || (st.st_mode & 0111) == 0) {
    return std::unexpected(core::Error::FromErrno(EACCES));
  }
  return {};
}

// For log and error text only: arguments are not quoted, so {"a b", "c"} reads "a b c".
std::string join(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

core::Error exitError(const core::ExitStatus& status) {
  // A signal takes precedence over the exit code. SIGKILL reads "signal: killed", code 3 reads
  // "exit status 3".
  if (status.signal != 0) {
    std::string name = ::strsignal(status.signal);
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(name[0]));
    return core::Error(core::ErrorKind::kInternal, "signal: " + name);
  }
  return core::Error(core::ErrorKind::kInternal, "exit status " + std::to_string(status.code));
}

// Keeps a started command until it ends, so that it is reaped and never killed early.
asio::awaitable<void> reap(std::unique_ptr<core::ChildProcess> child) {
  // The coroutine's frame owns child, so the object lasts until the wait completes.
  auto wait = child->Wait();
  (void)co_await std::move(wait);
}

// How a hook command starts: its program and arguments (ParseCommand), the daemon's environment
// followed by the hook's variables, the daemon's standard streams, and the served folder owner's
// user (when the daemon is root).
core::Result<core::ChildOptions> commandOptions(const Settings& settings,
                                                const std::string& servedFolder,
                                                std::string_view command,
                                                std::vector<std::string> hookEnv) {
  auto args = ParseCommand(settings, command);
  if (!args) return std::unexpected(args.error());
  core::ChildOptions options;
  options.program = args->front();
  options.args.assign(args->begin() + 1, args->end());
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  env.insert(env.end(), hookEnv.begin(), hookEnv.end());
  options.env = std::move(env);
  auto credentials = core::CredentialsOfFolderOwner(servedFolder);
  if (!credentials) return std::unexpected(credentials.error());
  options.credentials = std::move(*credentials);
  options.in = core::ChildStream::Fd(0);
  options.out = core::ChildStream::Fd(1);
  options.err = core::ChildStream::Fd(2);
  return options;
}

}  // namespace

// Splits in the manner of a POSIX shell but expands nothing: variables, globs and pipes stay plain
// text. Adjacent quoted and bare pieces join into one word, so a "b c"'d' \e gives three words: a,
// b cd and e.
core::Result<std::vector<std::string>> SplitCommandAndArgs(std::string_view command) {
  std::vector<std::string> words;
  std::string word;
  // Kept apart from word being empty, so that a quoted empty string still counts as an argument.
  bool inWord = false;
  std::size_t i = 0;
  auto fail = [](const char* text) { return core::Fail(core::ErrorKind::kInvalid, text); };
  while (i < command.size()) {
    char c = command[i++];
    if (isBlank(c)) {
      if (inWord) words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it must be cleared before the next word.
      word.clear();
      inWord = false;
      continue;
    }
    inWord = true;
    if (c == '\\') {
      if (i == command.size()) return fail("Unterminated backslash-escape");
      char next = command[i++];
      // A backslash before a newline is a line continuation: both characters vanish.
      if (next != '\n') word += next;
    } else if (c == '\'') {
      std::size_t end = command.find('\'', i);
      if (end == std::string_view::npos) return fail("Unterminated single-quoted string");
      // Taken literally: a backslash has no meaning inside single quotes.
      word.append(command.substr(i, end - i));
      i = end + 1;
    } else if (c == '"') {
      for (;;) {
        if (i == command.size()) return fail("Unterminated double-quoted string");
        char q = command[i++];
        if (q == '"') break;
        if (q == '\\' && i < command.size()) {
          char next = command[i];
          // Inside double quotes a backslash escapes only these four characters and a newline.
          // Before anything else it is kept, so "a\b" stays a\b.
          if (next == '$' || next == '`' || next == '"' || next == '\\') {
            word += next;
            ++i;
            continue;
          }
          if (next == '\n') {
            ++i;
            continue;
          }
        }
        word += q;
      }
    } else {
      word += c;
    }
  }
  if (inWord) words.push_back(std::move(word));
  return words;
}

core::Result<std::string> LookPath(std::string_view file) {
  std::string name(file);
  auto failure = [&](const std::string& why) {
    return core::Fail(core::ErrorKind::kNotExist, "exec: \"" + name + "\": " + why);
  };
  // A name with a slash is checked as it stands and PATH is not searched.
  if (name.find('/') != std::string::npos) {
    if (auto r = executable(name); !r) return failure(r.error().text());
    return name;
  }
  const char* env = std::getenv("PATH");
  std::string_view path = env != nullptr ? env : "";
  std::size_t start = 0;
  // The <= lets a final empty entry be seen. With "/bin:" the second round starts at 5, the
  // length, and gives an empty entry, read as the current directory. An unset PATH also gets one
  // such round.
  while (start <= path.size() && !name.empty()) {
    std::size_t end = path.find(':', start);
    if (end == std::string_view::npos) end = path.size();
    std::string dir(path.substr(start, end - start));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (executable(candidate)) return candidate;
    start = end + 1;
  }
  return failure("executable file not found in $PATH");
}

core::Result<std::vector<std::string>> ParseCommand(const Settings& settings,
                                                    std::string_view raw) {
  // The shell receives the whole command as one last argument: {"sh", "-c"} with "echo $FILE"
  // gives {"sh", "-c", "echo $FILE"}. Splitting and lookup are skipped.
  if (!settings.Shell.empty() && !settings.Shell[0].empty()) {
    std::vector<std::string> args = settings.Shell;
    args.emplace_back(raw);
    return args;
  }
  auto args = SplitCommandAndArgs(raw);
  if (!args) return args;
  if (args->empty()) return core::Fail(core::ErrorKind::kInvalid, "empty command");
  // Only checks that the program can be found; the first argument keeps the name as written. A
  // successful result is never empty, which exec relies on when it takes front().
  if (auto found = LookPath(args->front()); !found) return std::unexpected(found.error());
  return args;
}

asio::awaitable<core::Result<void>> Runner::RunHook(Action action, std::string event,
                                                    std::string path, std::string destination,
                                                    const User& user) {
  auto full = FullPath(user, path);
  if (!full) co_return std::unexpected(full.error());
  auto dest = FullPath(user, destination.empty() ? "/" : destination);
  if (!dest) co_return std::unexpected(dest.error());

  if (auto r = co_await runAll("before_" + event, *full, *dest, user); !r) co_return r;
  if (auto r = co_await action(); !r) co_return r;
  co_return co_await runAll("after_" + event, *full, *dest, user);
}

asio::awaitable<core::Result<void>> Runner::runAll(std::string trigger, std::string path,
                                                   std::string destination, const User& user) {
  auto commands = settings_.Commands.find(trigger);
  if (commands == settings_.Commands.end()) co_return core::Result<void>{};
  for (const std::string& command : commands->second) {
    if (auto r = co_await exec(command, trigger, path, destination, user); !r) co_return r;
  }
  co_return core::Result<void>{};
}

asio::awaitable<core::Result<void>> Runner::exec(std::string command, std::string trigger,
                                                 std::string path, std::string destination,
                                                 const User& user) {
  bool blocking = true;
  if (command.ends_with('&')) {
    blocking = false;
    command = core::TrimSpace(std::string_view(command).substr(0, command.size() - 1));
  }
  auto options = commandOptions(settings_, servedFolder_, command,
                                {"FILE=" + path, "SCOPE=" + user.Scope, "TRIGGER=" + trigger,
                                 "USERNAME=" + user.Username, "DESTINATION=" + destination});
  if (!options) co_return std::unexpected(options.error());

  std::string shown = join(options->args);
  shown.insert(0, options->args.empty() ? options->program : options->program + " ");
  auto executor = co_await asio::this_coro::executor;
  if (!blocking) {
    core::Log().Info("[INFO] Nonblocking Command: \"" + shown + "\"");
    auto child = core::ChildProcess::Start(executor, *options);
    if (!child) co_return std::unexpected(child.error());
    core::Spawn(executor, "hook " + shown, reap(std::move(*child)));
    co_return core::Result<void>{};
  }

  core::Log().Info("[INFO] Blocking Command: \"" + shown + "\"");
  auto child = core::ChildProcess::Start(executor, *options);
  if (!child) co_return std::unexpected(child.error());
  auto wait = core::WithTimeout((*child)->Wait(), commandLimit_);
  auto status = co_await std::move(wait);
  if (!status) {
    if (!status.error().Is(core::ErrTimeout)) co_return std::unexpected(status.error());
    (void)co_await (*child)->Kill(kKillGrace);
    co_return core::Fail(core::ErrorKind::kTimeout,
                         "command did not end within " +
                             core::FormatDuration(commandLimit_) + ": " + shown);
  }
  if (!status->Success()) co_return std::unexpected(exitError(*status));
  co_return core::Result<void>{};
}

}  // namespace filemanager
