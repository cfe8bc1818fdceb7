// The daemon's command-line parser on arbitrary arguments: the input is the argument list with
// NUL bytes between the arguments (as the kernel hands them to a program).
//
// Invariants:
//   - a complaint comes with kBad and only with it, and is one of the parser's own texts;
//   - kHelp is answered only when a -h or -help flag was given;
//   - nothing after "--" changes a successful parse;
//   - the flags a successful parse produced, written back as "-name=value" arguments, parse to the
//     same flags.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "service/flags.h"

namespace {

using service::FlagParse;
using service::Flags;
using Outcome = FlagParse::Outcome;

std::string show(const std::vector<std::string>& args) {
  std::string out = "[";
  for (const auto& a : args) {
    if (out.size() > 1) out += ", ";
    out += "\"" + fuzz::Printable(a, 128) + "\"";
  }
  return out + "]";
}

bool same(const Flags& a, const Flags& b) {
  return a.writeConf == b.writeConf && a.writeDataDir == b.writeDataDir && a.readOs == b.readOs &&
         a.cleanAllMountDirs == b.cleanAllMountDirs;
}

std::string text(bool b) { return b ? "true" : "false"; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (!input.empty()) {
    std::size_t i = 0;
    for (;;) {
      std::size_t nul = input.find('\0', i);
      args.emplace_back(input.substr(i, nul == std::string_view::npos ? nul : nul - i));
      if (nul == std::string_view::npos) break;
      i = nul + 1;
    }
  }

  Flags flags;
  FlagParse parsed = ParseFlags(args, flags);
  std::string detail = show(args) + " gave outcome " +
                       std::to_string(static_cast<int>(parsed.outcome)) + ", complaint \"" +
                       fuzz::Printable(parsed.complaint) + "\"";
  FUZZ_CHECK((parsed.outcome == Outcome::kBad) == !parsed.complaint.empty(), detail);
  if (parsed.outcome == Outcome::kBad) {
    const std::string& c = parsed.complaint;
    FUZZ_CHECK(c.starts_with("bad flag syntax: ") ||
                   c.starts_with("flag provided but not defined: -") ||
                   c.starts_with("flag needs an argument: -") ||
                   (c.starts_with("invalid boolean value \"") && c.ends_with(": parse error")),
               detail);
    return 0;
  }
  if (parsed.outcome == Outcome::kHelp) {
    bool asked = false;
    for (std::string_view a : args) {
      a.remove_prefix(std::min(a.find_first_not_of('-'), a.size()));
      a = a.substr(0, a.find('='));
      asked = asked || a == "h" || a == "help";
    }
    FUZZ_CHECK(asked, detail);
    return 0;
  }

  std::vector<std::string> extended = args;
  extended.insert(extended.end(), {"--", "-nope", "-writeDataDir"});
  Flags again;
  FlagParse parsedAgain = ParseFlags(extended, again);
  FUZZ_CHECK(parsedAgain.outcome == Outcome::kRun && same(again, flags),
             detail + "; with arguments after \"--\" it gave outcome " +
                 std::to_string(static_cast<int>(parsedAgain.outcome)));

  std::vector<std::string> written{
      "-cleanAllMountDirs=" + text(flags.cleanAllMountDirs), "-readOs=" + text(flags.readOs),
      "-writeConf=" + text(flags.writeConf), "-writeDataDir=" + flags.writeDataDir};
  Flags reread;
  FlagParse parsedWritten = ParseFlags(written, reread);
  FUZZ_CHECK(parsedWritten.outcome == Outcome::kRun && same(reread, flags),
             detail + "; written back as " + show(written) + " they parse differently");
  return 0;
}
