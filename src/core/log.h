// The process-wide structured logger.
//
// One line per message, in key=value form: time (RFC 3339, local offset), level, msg, then, when
// caller reporting is on, func and file (source file:line), then the attached fields sorted by
// key. A value holding anything but letters, digits and -._/@^+ is written in double quotes,
// escaped as QuoteLogValue says. Example:
//   time="2026-12-14T13:05:09+08:00" level=error msg="get ipc listener error" func="service::Main"
//   file="src/service/main.cc:120" error="mkdir /var/run/tarnwell: permission denied"
// Thread-safe: a whole line goes out in one write call under the logger's lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>

#include "core/error.h"

namespace core {

enum class Level { kDebug, kInfo, kWarning, kError, kFatal };

// One attached field. Values convert from texts, integers, booleans and errors (their text).
struct Field {
  Field(std::string_view k, std::string_view v) : key(k), value(v) {}
  Field(std::string_view k, const char* v) : key(k), value(v) {}
  Field(std::string_view k, const std::string& v) : key(k), value(v) {}
  Field(std::string_view k, const Error& e) : key(k), value(e.text()) {}
  Field(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  Field(std::string_view k, std::int64_t v) : key(k), value(std::to_string(v)) {}
  Field(std::string_view k, int v) : key(k), value(std::to_string(v)) {}
  Field(std::string_view k, std::uint64_t v) : key(k), value(std::to_string(v)) {}

  std::string key;
  std::string value;
};
using Fields = std::initializer_list<Field>;

class Logger {
 public:
  // Defaults: level info, caller reporting off, output standard error.
  Logger() = default;

  void SetLevel(Level level);
  void SetReportCaller(bool on);
  // The descriptor every line is written to; the logger does not own it.
  void SetOutput(int fd);
  // Run by Fatal after its line is written and before the process exits, to let the line reach
  // its destination (the log sink drains its pipe here).
  void SetBeforeFatalExit(std::function<void()> hook);

  bool Enabled(Level level) const;

  void Debug(std::string_view msg, Fields fields = {},
             std::source_location loc = std::source_location::current());
  void Info(std::string_view msg, Fields fields = {},
            std::source_location loc = std::source_location::current());
  void Warning(std::string_view msg, Fields fields = {},
               std::source_location loc = std::source_location::current());
  void Error(std::string_view msg, Fields fields = {},
             std::source_location loc = std::source_location::current());
  // Logs and exits the process with status 1 at once; no clean-up runs.
  [[noreturn]] void Fatal(std::string_view msg, Fields fields = {},
                          std::source_location loc = std::source_location::current());

  void Write(Level level, std::string_view msg, Fields fields, const std::source_location& loc);

 private:
  // Level, caller flag, output, hook and the write lock; each logger has its own.
  struct State;
  static std::shared_ptr<State> newState();
  State& state() const { return *state_; }

  std::shared_ptr<State> state_ = newState();
};

// The logger every module of the process writes through.
Logger& Log();

// The formatted line (with its line end) of one message; what Logger::Write sends.
std::string FormatLogLine(std::chrono::system_clock::time_point time, Level level,
                          std::string_view msg, bool reportCaller, const std::source_location& loc,
                          Fields fields);

// A value as the line format writes it: bare when it holds only letters, digits and -._/@^+
// (or is empty), else in double quotes with backslash escapes: \" and \\; \a \b \f \n
// \r \t \v; \xHH for other ASCII controls and for bytes that are not UTF-8; \uHHHH or
// \UHHHHHHHH for invisible code points (controls, format characters, line separators, private
// use). Printable UTF-8 text is written as it is.
std::string QuoteLogValue(std::string_view value);

}  // namespace core
