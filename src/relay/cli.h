// What the command-line programs of the relay module share: their flag reading and its errors.
#pragma once

#include <map>
#include <string>

namespace relay {

// Prints "PROGRAM: PROBLEM" (when given) and the usage text to standard error, then exits 2.
[[noreturn]] void Usage(const std::string& program, const char* usage, const std::string& problem);

// Reads the flags of argv: "-NAME VALUE" (or "--NAME VALUE") into *values.at("-NAME"), "-NAME"
// into *switches.at("-NAME") = true. An unknown flag or one missing its value ends the program
// (Usage); "-h" and "-help" print the usage.
void ReadFlags(int argc, char** argv, const std::string& program, const char* usage,
               const std::map<std::string, std::string*>& values,
               const std::map<std::string, bool*>& switches);

// The text of the PEM file given for the flag -WHAT; ends the program when the flag was not
// given (usage) or the file cannot be read (exit 1).
std::string ReadPem(const std::string& program, const char* usage, const std::string& path,
                    const char* what);

}  // namespace relay
