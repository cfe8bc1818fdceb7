#include "core/log.h"

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "core/time_text.h"

namespace core {

struct Logger::State {
  std::atomic<Level> level{Level::kInfo};
  std::atomic<bool> reportCaller{false};
  // Guards output and beforeFatalExit, and is held across each line's write so that lines of
  // this logger never interleave.
  std::mutex mu;
  int output = STDERR_FILENO;
  std::function<void()> beforeFatalExit;
};

namespace {

const char* levelText(Level level) {
  switch (level) {
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarning:
      return "warning";
    case Level::kError:
      return "error";
    case Level::kFatal:
      return "fatal";
  }
  return "unknown";
}

bool isBareChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length, or -1 and length 1
// for a byte that does not start a valid sequence (overlong forms and surrogates included).
std::pair<int32_t, size_t> decodeRune(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  size_t len;
  int32_t r;
  int32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  if (i + len > s.size()) return {-1, 1};
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {-1, 1};
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {-1, 1};
  return {r, len};
}

// Non-ASCII code points printed escaped rather than as they are: controls, invisible format
// characters, line/paragraph separators, private use and non-characters.
bool isPrintableRune(int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r <= 0x9F || r == 0xAD) return false;
  if ((r >= 0x200B && r <= 0x200F) || (r >= 0x2028 && r <= 0x202E) ||
      (r >= 0x2060 && r <= 0x206F) || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB))
    return false;
  if ((r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000) return false;
  if ((r & 0xFFFE) == 0xFFFE) return false;
  return true;
}

void appendHex(std::string& out, uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kHex[(v >> shift) & 0xF]);
}

// Index just past the bracket group that opens at s[i] ('<', '(' or '['), nesting counted over
// all three kinds; s.size() when it never closes.
size_t skipGroup(std::string_view s, size_t i) {
  int depth = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '<' || c == '(' || c == '[') {
      ++depth;
    } else if (c == '>' || c == ')' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return s.size();
}

bool isIdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The length of an operator function's symbol starting at s[i], just after the word "operator":
// "()", "[]", "<<=", "->*", or for conversions, new and delete (" bool", " new[]") everything up
// to the parameter list.
size_t operatorSymbolLength(std::string_view s, size_t i) {
  if (s.substr(i, 2) == "()") return 2;
  size_t j = i;
  if (j < s.size() && s[j] == ' ') {
    while (j < s.size() && s[j] != '(') j = s[j] == '<' ? skipGroup(s, j) : j + 1;
    return j - i;
  }
  while (j < s.size() && std::string_view("+-*/%^&|~!=<>,[]").find(s[j]) != std::string_view::npos)
    ++j;
  return j - i;
}

// The qualified name of the function in a compiler's function signature text: return type,
// specifiers, parameters, qualifiers and template argument notes are dropped, lambdas become
// "<lambda>". "static void service::C::Run(int) const" -> "service::C::Run";
// "service::Main(int, char**)::<lambda(int)>" -> "service::Main::<lambda>".
std::string functionName(std::string_view sig) {
  if (const size_t with = sig.find(" [with "); with != std::string_view::npos)
    sig = sig.substr(0, with);
  std::string out;
  size_t nameStart = 0;      // start of the name in the first segment (after the return type)
  bool afterParams = false;  // past the function's own parameter list
  size_t i = 0;
  while (i < sig.size()) {
    const char c = sig[i];
    if (c == ' ') {
      if (afterParams) break;  // " const", " &&", " noexcept"
      nameStart = i + 1;
      out.clear();
      ++i;
    } else if (c == '(') {
      const size_t end = skipGroup(sig, i);
      if (!afterParams) out.insert(0, sig.substr(nameStart, i - nameStart));
      afterParams = true;
      i = end;
      if (sig.substr(i, 2) != "::") break;
      out += "::";
      i += 2;
      nameStart = i;
      if (sig.substr(i, 7) == "<lambda") {  // GCC: "f()::<lambda(int)>"
        out += "<lambda>";
        i = skipGroup(sig, i);
      } else if (sig.substr(i, 17) == "(anonymous class)") {  // clang: "f()::(anonymous class)::operator()(int)"
        out += "<lambda>";
        break;
      }
    } else if (c == '<' || c == '[') {
      const size_t end = skipGroup(sig, i);
      if (afterParams) out.append(sig.substr(i, end - i));
      i = end;
    } else if (sig.substr(i, 8) == "operator" && (i == 0 || !isIdentChar(sig[i - 1])) &&
               (i + 8 >= sig.size() || !isIdentChar(sig[i + 8]))) {
      const size_t end = i + 8 + operatorSymbolLength(sig, i + 8);
      if (afterParams) out.append(sig.substr(i, end - i));
      i = end;
    } else {
      if (afterParams) out.push_back(c);
      ++i;
    }
  }
  if (!afterParams) return std::string(sig.substr(nameStart));
  return out;
}

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log output
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string QuoteLogValue(std::string_view value) {
  if (std::all_of(value.begin(), value.end(), [](char c) { return isBareChar(c); }))
    return std::string(value);
  std::string out;
  out.reserve(value.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < value.size()) {
    const auto [r, len] = decodeRune(value, i);
    if (r < 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(value[i]), 2);
    } else if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (isPrintableRune(r)) {
      out.append(value.substr(i, len));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            appendHex(out, static_cast<uint32_t>(r), 2);
          } else if (r < 0x10000) {
            out += "\\u";
            appendHex(out, static_cast<uint32_t>(r), 4);
          } else {
            out += "\\U";
            appendHex(out, static_cast<uint32_t>(r), 8);
          }
      }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

std::string FormatLogLine(std::chrono::system_clock::time_point time, Level level,
                          std::string_view msg, bool reportCaller, const std::source_location& loc,
                          Fields fields) {
  std::string line;
  line.reserve(128);
  line += "time=";
  line += QuoteLogValue(FormatRfc3339(time));
  line += " level=";
  line += levelText(level);
  line += " msg=";
  line += QuoteLogValue(msg);
  if (reportCaller) {
    line += " func=";
    line += QuoteLogValue(functionName(loc.function_name()));
    line += " file=";
    line += QuoteLogValue(std::string(loc.file_name()) + ":" + std::to_string(loc.line()));
  }

  // A field named like one of the fixed keys is renamed "fields.<key>" so it cannot be taken for
  // the fixed one.
  std::vector<std::pair<std::string, const std::string*>> sorted;
  sorted.reserve(fields.size());
  for (const Field& f : fields) {
    const bool clash = f.key == "time" || f.key == "level" || f.key == "msg" ||
                       (reportCaller && (f.key == "func" || f.key == "file"));
    sorted.emplace_back(clash ? "fields." + f.key : f.key, &f.value);
  }
  // Equal keys keep the order given: their values lie in one array, in that order.
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : std::less<>()(a.second, b.second);
  });
  for (const auto& [key, value] : sorted) {
    line.push_back(' ');
    line += key;
    line.push_back('=');
    line += QuoteLogValue(*value);
  }
  line.push_back('\n');
  return line;
}

std::shared_ptr<Logger::State> Logger::newState() { return std::make_shared<State>(); }

void Logger::SetLevel(Level level) { state().level.store(level); }

void Logger::SetReportCaller(bool on) { state().reportCaller.store(on); }

void Logger::SetOutput(int fd) {
  std::lock_guard lock(state().mu);
  state().output = fd;
}

void Logger::SetBeforeFatalExit(std::function<void()> hook) {
  std::lock_guard lock(state().mu);
  state().beforeFatalExit = std::move(hook);
}

bool Logger::Enabled(Level level) const { return level >= state().level.load(); }

void Logger::Write(Level level, std::string_view msg, Fields fields,
                   const std::source_location& loc) {
  if (!Enabled(level)) return;
  const std::string line = FormatLogLine(std::chrono::system_clock::now(), level, msg,
                                         state().reportCaller.load(), loc, fields);
  std::lock_guard lock(state().mu);
  writeAll(state().output, line);
}

void Logger::Debug(std::string_view msg, Fields fields, std::source_location loc) {
  Write(Level::kDebug, msg, fields, loc);
}

void Logger::Info(std::string_view msg, Fields fields, std::source_location loc) {
  Write(Level::kInfo, msg, fields, loc);
}

void Logger::Warning(std::string_view msg, Fields fields, std::source_location loc) {
  Write(Level::kWarning, msg, fields, loc);
}

void Logger::Error(std::string_view msg, Fields fields, std::source_location loc) {
  Write(Level::kError, msg, fields, loc);
}

void Logger::Fatal(std::string_view msg, Fields fields, std::source_location loc) {
  Write(Level::kFatal, msg, fields, loc);
  std::function<void()> hook;
  {
    std::lock_guard lock(state().mu);
    hook = state().beforeFatalExit;
  }
  if (hook) hook();
  std::_Exit(1);
}

Logger& Log() {
  // Never destroyed: threads may still log while the process exits.
  static Logger* const logger = new Logger();
  return *logger;
}

}  // namespace core
