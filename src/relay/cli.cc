#include "relay/cli.h"

#include <cstdlib>
#include <iostream>

#include "core/file_util.h"

namespace relay {

void Usage(const std::string& program, const char* usage, const std::string& problem) {
  if (!problem.empty()) std::cerr << program << ": " << problem << "\n";
  std::cerr << usage;
  std::exit(2);
}

void ReadFlags(int argc, char** argv, const std::string& program, const char* usage,
               const std::map<std::string, std::string*>& values,
               const std::map<std::string, bool*>& switches) {
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (flag.starts_with("--")) flag.erase(0, 1);
    if (flag == "-h" || flag == "-help") Usage(program, usage, "");
    if (auto s = switches.find(flag); s != switches.end()) {
      *s->second = true;
    } else if (auto v = values.find(flag); v != values.end()) {
      if (i + 1 >= argc) Usage(program, usage, flag + " needs a value");
      *v->second = argv[++i];
    } else {
      Usage(program, usage, "unknown flag " + flag);
    }
  }
}

std::string ReadPem(const std::string& program, const char* usage, const std::string& path,
                    const char* what) {
  if (path.empty()) Usage(program, usage, std::string("-") + what + " is required");
  auto text = core::ReadFile(path);
  if (!text) {
    std::cerr << program << ": " << text.error().text() << "\n";
    std::exit(1);
  }
  return *text;
}

}  // namespace relay
