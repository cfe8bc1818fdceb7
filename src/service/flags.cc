/*
 * Parses command-line arguments into Flags by looking each name up in a table that also drives the
 * usage text. A table entry points at the field it sets, so parsing needs no code per flag.
 * Arguments are handled left to right and written at once: a repeated flag keeps its last value,
 * and a bad argument leaves the earlier ones applied.
 */
#include "service/flags.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace service {
namespace {

// A flag sets either a boolean or a text field of Flags.
struct FlagDef {
  std::string_view name;
  std::string_view usage;
  // Exactly one of the two pointers is set in each entry; ParseFlags takes the text field whenever
  // boolField is null.
  bool Flags::*boolField;
  std::string Flags::*textField;
};

// Sorted by name: the usage lists them in this order.
constexpr std::array kFlags{
    FlagDef{"cleanAllMountDirs", "clean all mount directories", &Flags::cleanAllMountDirs, nullptr},
    FlagDef{"readOs", "read os", &Flags::readOs, nullptr},
    FlagDef{"writeConf", "write configure file", &Flags::writeConf, nullptr},
    FlagDef{"writeDataDir", "write data directory", nullptr, &Flags::writeDataDir},
};

const FlagDef* findFlag(std::string_view name) {
  auto it = std::find_if(kFlags.begin(), kFlags.end(),
                         [&](const FlagDef& f) { return f.name == name; });
  return it == kFlags.end() ? nullptr : &*it;
}

// Boolean spellings accepted after "=".
bool parseBool(std::string_view text, bool& value) {
  // Spellings match exactly, so "yes" or "tRUE" is refused, and value is then left untouched.
  static constexpr std::array<std::string_view, 6> kTrue{"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::array<std::string_view, 6> kFalse{"0", "f", "F", "false", "FALSE",
                                                          "False"};
  if (std::find(kTrue.begin(), kTrue.end(), text) != kTrue.end()) {
    value = true;
    return true;
  }
  if (std::find(kFalse.begin(), kFalse.end(), text) != kFalse.end()) {
    value = false;
    return true;
  }
  return false;
}

FlagParse bad(std::string complaint) {
  return FlagParse{FlagParse::Outcome::kBad, std::move(complaint)};
}

}  // namespace

FlagParse ParseFlags(const std::vector<std::string>& args, Flags& flags) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // An empty argument or a lone "-" counts as a non-flag and ends parsing without an error.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the flags
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return bad("bad flag syntax: " + std::string(arg));
    }
    std::string_view value;
    bool hasValue = false;
    // Splits at the first "=", so "-writeDataDir=a=b" stores "a=b".
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    const FlagDef* def = findFlag(name);
    if (!def && (name == "h" || name == "help")) return FlagParse{FlagParse::Outcome::kHelp, {}};
    if (!def) return bad("flag provided but not defined: -" + std::string(name));
    if (def->boolField) {
      // A boolean never takes the next argument: "-readOs false" sets it to true, then stops at
      // "false".
      bool on = true;
      if (hasValue && !parseBool(value, on)) {
        return bad("invalid boolean value \"" + std::string(value) + "\" for -" +
                   std::string(name) + ": parse error");
      }
      flags.*(def->boolField) = on;
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return bad("flag needs an argument: -" + std::string(name));
      // Takes the next argument whatever it looks like, so "-writeDataDir -readOs" stores
      // "-readOs" as the text; advancing i keeps it from being parsed as a flag.
      value = args[++i];
    }
    flags.*(def->textField) = std::string(value);
  }
  return {};
}

std::string Usage(const std::string& program) {
  std::string out = "Usage of " + program + ":\n";
  for (const FlagDef& f : kFlags) {
    out.append("  -").append(f.name);
    if (f.textField) out.append(" string");
    out.append("\n    \t").append(f.usage).append("\n");
  }
  return out;
}

}  // namespace service
