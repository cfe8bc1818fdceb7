// The NFS server's logger: seven levels, each line prefixed with its level ("[ERROR] ...") and
// written through the process's logger. Lines above the set level are dropped. The level comes
// from the environment variable LOG_LEVEL at first use (info without it); the daemon may set it
// afterwards. No level ends the process.
#pragma once

#include <atomic>
#include <source_location>
#include <string_view>

#include "core/error.h"

namespace nfs {

enum class LogLevel { kPanic, kFatal, kError, kWarn, kInfo, kDebug, kTrace };

// "panic", "fatal", "error", "warn", "info", "debug", "trace"; other words fail with
// "invalid log level \"word\"".
core::Result<LogLevel> ParseLevel(std::string_view word);

class Logger {
 public:
  explicit Logger(LogLevel level) : level_(level) {}

  void SetLevel(LogLevel level) { level_.store(level, std::memory_order_relaxed); }
  LogLevel GetLevel() const { return level_.load(std::memory_order_relaxed); }
  bool Enabled(LogLevel level) const { return level <= GetLevel(); }

  void Write(LogLevel level, std::string_view msg,
             std::source_location loc = std::source_location::current());
  void Error(std::string_view msg, std::source_location loc = std::source_location::current()) {
    Write(LogLevel::kError, msg, loc);
  }
  void Warn(std::string_view msg, std::source_location loc = std::source_location::current()) {
    Write(LogLevel::kWarn, msg, loc);
  }
  void Info(std::string_view msg, std::source_location loc = std::source_location::current()) {
    Write(LogLevel::kInfo, msg, loc);
  }
  void Debug(std::string_view msg, std::source_location loc = std::source_location::current()) {
    Write(LogLevel::kDebug, msg, loc);
  }
  void Trace(std::string_view msg, std::source_location loc = std::source_location::current()) {
    Write(LogLevel::kTrace, msg, loc);
  }

 private:
  std::atomic<LogLevel> level_;
};

// The NFS server's logger (DefaultLogger), its level read from LOG_LEVEL on first use.
Logger& Log();

}  // namespace nfs
