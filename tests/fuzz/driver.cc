// A stand-in for libFuzzer's driver, so the fuzz targets run as part of the test suite (and under
// its sanitizers) with a fixed budget. It links with one target's LLVMFuzzerTestOneInput and runs it
//   - over the files named on the command line, once each (reproducing a failure), or
//   - over the seed corpus, then over a bounded series of mutations of the seeds, drawn from a
//     fixed pseudo-random seed so that a run can be repeated exactly.
// There is no coverage feedback: mutations stack on the seeds and on recent mutants only.
//
// Usage: NAME_fuzz [options] [DIR | FILE]...
//   DIR                  seed corpus: every regular file in it (libFuzzer takes corpora this way)
//   FILE                 run each file once and stop
//   -dict=FILE           tokens for the mutations to insert (libFuzzer/AFL dictionary format)
//   -runs=N              mutated inputs after the seeds (default 20000)
//   -max_total_time=S    stop mutating after S seconds (default 3)
//   -seed=N              pseudo-random seed (default 1)
//   -max_len=N           longest mutated input (default 4096, or the longest seed)
//   -timeout=S           one input running longer than S seconds is a failure (default 25)
//   -artifact_prefix=P   where a failing input is saved (default: the current directory)
//
// A failing input (crash, sanitizer report, failed invariant, hang) is written to
// P + "crash-<hash>" (or "timeout-<hash>") before the process dies, and its name printed.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// Present when the program is built with a sanitizer: runs a callback before a report ends the
// process.
extern "C" void __sanitizer_set_death_callback(void (*callback)()) __attribute__((weak));

namespace {

namespace fs = std::filesystem;

struct Options {
  std::vector<std::string> corpusDirs;
  std::vector<std::string> files;
  std::string dict;
  long runs = 20000;
  double maxTotalTime = 3;
  std::uint64_t seed = 1;
  std::size_t maxLen = 0;  // 0: the default
  double timeout = 25;
  std::string artifactPrefix;
};

// The input being run, for the failure handlers. Set before each run; the bytes stay untouched
// until the run returns.
std::atomic<const std::uint8_t*> currentData{nullptr};
std::atomic<std::size_t> currentSize{0};
std::atomic<std::int64_t> currentStartNs{0};  // 0: no input running
char artifactPrefix[1024] = "";

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Async-signal-safe helpers: only write(2), open(2) and plain arithmetic.
void writeText(int fd, const char* text) {
  std::size_t n = std::strlen(text);
  while (n > 0) {
    ssize_t w = ::write(fd, text, n);
    if (w <= 0) return;
    text += w;
    n -= static_cast<std::size_t>(w);
  }
}

// Saves the current input as prefix + kind + "-" + FNV-1a hash and says where.
void saveCurrentInput(const char* kind) {
  const std::uint8_t* data = currentData.load();
  std::size_t size = currentSize.load();
  if (data == nullptr && size > 0) return;
  std::uint64_t hash = 1469598103934665603ull;
  for (std::size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 1099511628211ull;
  char path[1200];
  std::size_t len = 0;
  auto put = [&](const char* s) {
    while (*s != '\0' && len + 1 < sizeof path) path[len++] = *s++;
  };
  put(artifactPrefix);
  put(kind);
  put("-");
  for (int shift = 60; shift >= 0; shift -= 4) {
    if (len + 1 < sizeof path) path[len++] = "0123456789abcdef"[(hash >> shift) & 15];
  }
  path[len] = '\0';
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    std::size_t off = 0;
    while (off < size) {
      ssize_t w = ::write(fd, data + off, size - off);
      if (w <= 0) break;
      off += static_cast<std::size_t>(w);
    }
    ::close(fd);
  }
  writeText(2, "\n==fuzz== failing input saved to ");
  writeText(2, path);
  writeText(2, fd >= 0 ? "\n" : " (could not be written)\n");
}

std::atomic<bool> saved{false};

void onDeath() {
  if (currentStartNs.load() != 0 && !saved.exchange(true)) saveCurrentInput("crash");
}

void onSignal(int sig) {
  onDeath();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void installFailureHandlers() {
  if (__sanitizer_set_death_callback != nullptr) __sanitizer_set_death_callback(onDeath);
  // The sanitizers report faults themselves (and then run the death callback); an abort (failed
  // invariant, uncaught exception) is ours to catch either way.
  std::vector<int> signals{SIGABRT};
#if !defined(__SANITIZE_ADDRESS__)
  signals.insert(signals.end(), {SIGSEGV, SIGBUS, SIGFPE, SIGILL});
#endif
  // A stack overflow leaves no stack for the handler: it runs on a stack of its own (the
  // targets run on this thread).
  static std::vector<char> altStack(1 << 16);
  stack_t ss{};
  ss.ss_sp = altStack.data();
  ss.ss_size = altStack.size();
  ::sigaltstack(&ss, nullptr);
  for (int sig : signals) {
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_NODEFER | SA_ONSTACK;
    ::sigaction(sig, &action, nullptr);
  }
}

// Ends the process when one input runs longer than the timeout.
void startWatchdog(double timeoutSeconds) {
  auto limit = static_cast<std::int64_t>(timeoutSeconds * 1e9);
  std::thread([limit] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      std::int64_t start = currentStartNs.load();
      if (start != 0 && nowNs() - start > limit) {
        writeText(2, "\n==fuzz== an input ran longer than the timeout\n");
        if (!saved.exchange(true)) saveCurrentInput("timeout");
        ::_exit(70);
      }
    }
  }).detach();
}

void runOne(const std::string& input) {
  currentData = reinterpret_cast<const std::uint8_t*>(input.data());
  currentSize = input.size();
  currentStartNs = nowNs();
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
  currentStartNs = 0;
}

bool readFile(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Parses a dictionary: one token per line, optionally name=, in double quotes, with \\ \" and
// \xNN escapes; blank lines and "#" comments are skipped.
bool readDict(const std::string& path, std::vector<std::string>& tokens) {
  std::string text;
  if (!readFile(path, text)) return false;
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  while (std::getline(lines, line)) {
    ++number;
    std::size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '#') continue;
    std::size_t open = line.find('"');
    std::size_t close = line.rfind('"');
    if (open == std::string::npos || close <= open) {
      std::fprintf(stderr, "%s:%d: not a quoted token\n", path.c_str(), number);
      return false;
    }
    std::string token;
    for (std::size_t i = open + 1; i < close; ++i) {
      if (line[i] != '\\' || i + 1 >= close) {
        token.push_back(line[i]);
      } else if (line[i + 1] == 'x' && i + 3 < close && hex(line[i + 2]) >= 0 &&
                 hex(line[i + 3]) >= 0) {
        token.push_back(static_cast<char>(hex(line[i + 2]) * 16 + hex(line[i + 3])));
        i += 3;
      } else {
        token.push_back(line[++i]);
      }
    }
    tokens.push_back(std::move(token));
  }
  return true;
}

// Deterministic mutations of byte strings.
class Mutator {
 public:
  Mutator(std::uint64_t seed, const std::vector<std::string>& seeds,
          const std::vector<std::string>& dict, std::size_t maxLen)
      : rng_(seed), seeds_(seeds), dict_(dict), maxLen_(maxLen) {}

  std::string Next() {
    std::string s;
    if (!recent_.empty() && below(5) == 0) {
      s = recent_[below(recent_.size())];
    } else if (!seeds_.empty()) {
      s = seeds_[below(seeds_.size())];
    }
    int count = 1;
    while (count < 8 && below(2) == 0) ++count;
    for (int i = 0; i < count; ++i) mutate(s);
    if (s.size() > maxLen_) s.resize(maxLen_);
    if (recent_.size() < kRecent) {
      recent_.push_back(s);
    } else {
      recent_[below(kRecent)] = s;
    }
    return s;
  }

 private:
  static constexpr std::size_t kRecent = 64;

  std::size_t below(std::size_t n) { return n == 0 ? 0 : rng_() % n; }

  char interestingByte() {
    static constexpr char kBytes[] = {
        '\0', '\x01', '\x7f', '\x80', '\xff', '\r', '\n', ' ', '\t', '/', '.', '%', '?', '#',
        ':',  ';',    '=',    '-',    '"',    '{',  '}',  '[', ']',  ',', '\\', '0', '9', 'a',
        'f',  'g',    'A',    'F',    '+',    '*',  '@',  '&', '\'', '<', '>',  'x'};
    return kBytes[below(sizeof kBytes)];
  }

  const std::string& otherInput() {
    if (!recent_.empty() && (seeds_.empty() || below(2) == 0)) return recent_[below(recent_.size())];
    static const std::string kEmpty;
    return seeds_.empty() ? kEmpty : seeds_[below(seeds_.size())];
  }

  void mutate(std::string& s) {
    std::size_t pos = below(s.size() + 1);  // an insertion point
    std::size_t at = s.empty() ? 0 : below(s.size());  // an existing byte
    switch (below(12)) {
      case 0:  // flip a bit
        if (!s.empty()) s[at] = static_cast<char>(s[at] ^ (1 << below(8)));
        break;
      case 1:  // any byte
        if (!s.empty()) s[at] = static_cast<char>(below(256));
        break;
      case 2:  // an interesting byte in place
        if (!s.empty()) s[at] = interestingByte();
        break;
      case 3: {  // insert a few random bytes
        std::size_t n = 1 + below(4);
        for (std::size_t i = 0; i < n; ++i) s.insert(s.begin() + pos, static_cast<char>(below(256)));
        break;
      }
      case 4:  // insert an interesting byte, possibly repeated
        s.insert(pos, below(4) == 0 ? 1 + below(64) : 1, interestingByte());
        break;
      case 5:  // delete a range
        if (!s.empty()) s.erase(at, 1 + below(std::min<std::size_t>(16, s.size() - at)));
        break;
      case 6: {  // copy a range of itself elsewhere
        if (s.empty()) break;
        std::size_t len = 1 + below(std::min<std::size_t>(64, s.size() - at));
        std::string piece = s.substr(at, len);
        s.insert(pos, piece);
        break;
      }
      case 7: {  // splice: this input's head with another's tail
        const std::string& other = otherInput();
        std::size_t cut = below(other.size() + 1);
        s = s.substr(0, pos) + other.substr(cut);
        break;
      }
      case 8: {  // insert a piece of another input
        const std::string& other = otherInput();
        if (other.empty()) break;
        std::size_t from = below(other.size());
        s.insert(pos, other.substr(from, 1 + below(std::min<std::size_t>(64, other.size() - from))));
        break;
      }
      case 9:  // insert a dictionary token
      case 10: {  // or write one over the bytes there
        if (dict_.empty()) {
          s.insert(pos, 1, interestingByte());
          break;
        }
        const std::string& token = dict_[below(dict_.size())];
        if (below(2) == 0) {
          s.insert(pos, token);
        } else {
          s.replace(pos, std::min(token.size(), s.size() - pos), token);
        }
        break;
      }
      default:  // swap two bytes
        if (s.size() > 1) std::swap(s[at], s[below(s.size())]);
        break;
    }
  }

  std::mt19937_64 rng_;
  const std::vector<std::string>& seeds_;
  const std::vector<std::string>& dict_;
  std::size_t maxLen_;
  std::vector<std::string> recent_;
};

bool parseNumber(std::string_view text, double& out) {
  std::string s(text);
  char* end = nullptr;
  out = std::strtod(s.c_str(), &end);
  return !s.empty() && end != nullptr && *end == '\0' && out >= 0;
}

int usage(const char* program) {
  std::fprintf(stderr,
               "usage: %s [-dict=FILE] [-runs=N] [-max_total_time=S] [-seed=N] [-max_len=N]\n"
               "       [-timeout=S] [-artifact_prefix=P] [DIR | FILE]...\n",
               program);
  return 2;
}

bool parseArgs(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.size() > 1 && arg[0] == '-') {
      std::size_t eq = arg.find('=');
      if (eq == std::string_view::npos) return false;
      std::string_view name = arg.substr(1, eq - 1);
      std::string_view value = arg.substr(eq + 1);
      double number = 0;
      if (name == "dict") {
        o.dict = value;
      } else if (name == "artifact_prefix") {
        o.artifactPrefix = value;
      } else if (!parseNumber(value, number)) {
        return false;
      } else if (name == "runs") {
        o.runs = static_cast<long>(number);
      } else if (name == "max_total_time") {
        o.maxTotalTime = number;
      } else if (name == "seed") {
        o.seed = static_cast<std::uint64_t>(number);
      } else if (name == "max_len") {
        o.maxLen = static_cast<std::size_t>(number);
      } else if (name == "timeout") {
        o.timeout = number;
      } else {
        return false;
      }
      continue;
    }
    std::error_code ec;
    if (fs::is_directory(argv[i], ec)) {
      o.corpusDirs.emplace_back(argv[i]);
    } else {
      o.files.emplace_back(argv[i]);
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parseArgs(argc, argv, o)) return usage(argv[0]);
  if (o.artifactPrefix.size() >= sizeof artifactPrefix) return usage(argv[0]);
  std::memcpy(artifactPrefix, o.artifactPrefix.c_str(), o.artifactPrefix.size() + 1);
  installFailureHandlers();
  startWatchdog(o.timeout);

  if (!o.files.empty()) {
    for (const auto& path : o.files) {
      std::string input;
      if (!readFile(path, input)) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return 1;
      }
      std::fprintf(stderr, "running %s (%zu bytes)\n", path.c_str(), input.size());
      runOne(input);
    }
    std::fprintf(stderr, "%zu input(s) ran without failure\n", o.files.size());
    return 0;
  }

  std::vector<std::string> seeds;
  for (const auto& dir : o.corpusDirs) {
    std::vector<fs::path> paths;
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.is_regular_file()) paths.push_back(entry.path());
    }
    std::sort(paths.begin(), paths.end());  // a fixed order keeps runs repeatable
    for (const auto& path : paths) {
      std::string input;
      if (!readFile(path, input)) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return 1;
      }
      seeds.push_back(std::move(input));
    }
  }
  std::vector<std::string> dict;
  if (!o.dict.empty() && !readDict(o.dict, dict)) {
    std::fprintf(stderr, "cannot read dictionary %s\n", o.dict.c_str());
    return 1;
  }
  std::size_t maxLen = o.maxLen;
  if (maxLen == 0) {
    maxLen = 4096;
    for (const auto& s : seeds) maxLen = std::max(maxLen, s.size());
  }

  auto start = std::chrono::steady_clock::now();
  for (const auto& s : seeds) runOne(s);
  runOne("");

  Mutator mutator(o.seed, seeds, dict, maxLen);
  auto deadline = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(o.maxTotalTime));
  long done = 0;
  while (done < o.runs && std::chrono::steady_clock::now() < deadline) {
    runOne(mutator.Next());
    ++done;
  }
  double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::fprintf(stderr, "%zu seeds and %ld mutated inputs ran without failure in %.1f s (seed %llu)\n",
               seeds.size(), done, elapsed, static_cast<unsigned long long>(o.seed));
  return 0;
}
