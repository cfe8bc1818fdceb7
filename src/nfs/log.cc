/*
 * Turns level words into levels and writes prefixed lines through the process logger. The first
 * call of Log() reads the environment and builds the one logger that later calls share. Write
 * checks that logger's level before it composes a line, so a dropped line costs no string.
 */
#include "nfs/log.h"

#include <array>
#include <cstdlib>
#include <string>

#include "core/log.h"

namespace nfs {
namespace {

// Both arrays are indexed by the numeric value of LogLevel, so their order must follow the enum:
// kWarn is 3, and "warn" and "[WARN] " sit at index 3.
constexpr std::array<std::string_view, 7> kNames = {"panic", "fatal", "error", "warn",
                                                   "info",  "debug", "trace"};
constexpr std::array<std::string_view, 7> kPrefixes = {
    "[PANIC] ", "[FATAL] ", "[ERROR] ", "[WARN] ", "[INFO] ", "[DEBUG] ", "[TRACE] "};

LogLevel levelFromEnvironment() {
  const char* word = std::getenv("LOG_LEVEL");
  if (word == nullptr) return LogLevel::kInfo;
  auto level = ParseLevel(word);
  if (!level) {
    // Goes to core::Log() directly: this runs while Log() is still initialising its static logger,
    // which must not be re-entered.
    core::Log().Warning(level.error().text());
    return LogLevel::kInfo;
  }
  return *level;
}

// The process logger's level for a line of this level; panic and fatal lines are written as
// errors, since no level of this logger ends the process.
core::Level coreLevel(LogLevel level) {
  switch (level) {
    case LogLevel::kPanic:
    case LogLevel::kFatal:
    case LogLevel::kError: return core::Level::kError;
    case LogLevel::kWarn: return core::Level::kWarning;
    case LogLevel::kInfo: return core::Level::kInfo;
    // Debug and trace share a level here; only the prefix tells them apart.
    default: return core::Level::kDebug;
  }
}

}  // namespace

core::Result<LogLevel> ParseLevel(std::string_view word) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == word) return static_cast<LogLevel>(i);
  }
  return core::Fail(core::ErrorKind::kInvalid, "invalid log level \"" + std::string(word) + "\"");
}

void Logger::Write(LogLevel level, std::string_view msg, std::source_location loc) {
  if (!Enabled(level)) return;
  std::string line(kPrefixes[static_cast<std::size_t>(level)]);
  line += msg;
  core::Log().Write(coreLevel(level), line, {}, loc);
}

Logger& Log() {
  static Logger logger(levelFromEnvironment());
  return logger;
}

}  // namespace nfs
