// The daemon's command line: four flags in the style installers use (-name, --name, -name=value,
// -name value for the text flag).
#pragma once

#include <string>
#include <vector>

namespace service {

struct Flags {
  bool writeConf = false;
  std::string writeDataDir;
  bool readOs = false;
  bool cleanAllMountDirs = false;
};

struct FlagParse {
  enum class Outcome { kRun, kHelp, kBad };
  Outcome outcome = Outcome::kRun;
  // For kBad: the complaint ("flag provided but not defined: -x"), printed before the usage.
  std::string complaint;
};

// Parses the arguments after the program name. Parsing stops at the first argument that is not a
// flag, or after "--".
FlagParse ParseFlags(const std::vector<std::string>& args, Flags& flags);

// The usage text: "Usage of PROGRAM:" and each flag with its usage text.
std::string Usage(const std::string& program);

}  // namespace service
