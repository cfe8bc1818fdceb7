/*
 * Runs ParseFlags over a table of argument lists and compares the outcome, the complaint and, for
 * successful runs, the resulting fields. A second test pins the usage text character by character,
 * including its order and tabs.
 */
#include "service/flags.h"

#include <gtest/gtest.h>

namespace service {
namespace {

TEST(ParseFlags, Table) {
  using Outcome = FlagParse::Outcome;
  struct Case {
    std::vector<std::string> args;
    Outcome outcome;
    // Compared only when outcome is kRun; the other rows leave it at the defaults.
    Flags want;
    std::string complaint;
  };
  // Some rows differ by little on purpose: "-writeDataDir=" is a valid empty value while
  // "-writeDataDir" alone lacks its argument, and "stray" or "--" leaves the flags after it unset.
  std::vector<Case> cases{
      {{}, Outcome::kRun, {}, ""},
      {{"-readOs"}, Outcome::kRun, {.writeDataDir = {}, .readOs = true}, ""},
      {{"--writeConf", "--writeDataDir", "/d"}, Outcome::kRun,
       {.writeConf = true, .writeDataDir = "/d"}, ""},
      {{"-writeConf", "-writeDataDir=/a b"}, Outcome::kRun,
       {.writeConf = true, .writeDataDir = "/a b"}, ""},
      {{"-writeDataDir="}, Outcome::kRun, {}, ""},
      {{"-writeConf=false", "-readOs=1"}, Outcome::kRun, {.writeDataDir = {}, .readOs = true}, ""},
      {{"-readOs", "stray", "-writeConf"}, Outcome::kRun, {.writeDataDir = {}, .readOs = true}, ""},
      {{"--", "-readOs"}, Outcome::kRun, {}, ""},
      {{"-h"}, Outcome::kHelp, {}, ""},
      {{"--help"}, Outcome::kHelp, {}, ""},
      {{"-nope"}, Outcome::kBad, {}, "flag provided but not defined: -nope"},
      {{"-writeDataDir"}, Outcome::kBad, {}, "flag needs an argument: -writeDataDir"},
      {{"-readOs=maybe"}, Outcome::kBad, {},
       "invalid boolean value \"maybe\" for -readOs: parse error"},
      {{"---readOs"}, Outcome::kBad, {}, "bad flag syntax: ---readOs"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    // A fresh Flags for each row, so a field that no argument sets must still hold its default.
    Flags got;
    FlagParse parsed = ParseFlags(c.args, got);
    EXPECT_EQ(parsed.outcome, c.outcome);
    EXPECT_EQ(parsed.complaint, c.complaint);
    if (c.outcome != Outcome::kRun) continue;
    EXPECT_EQ(got.readOs, c.want.readOs);
    EXPECT_EQ(got.writeConf, c.want.writeConf);
    EXPECT_EQ(got.cleanAllMountDirs, c.want.cleanAllMountDirs);
    EXPECT_EQ(got.writeDataDir, c.want.writeDataDir);
  }
}

// Only the text flag carries the word "string" after its name; the booleans show none because they
// need no value.
TEST(Usage, ListsFlagsSortedWithTheirTexts) {
  EXPECT_EQ(Usage("/opt/TarnwellService"),
            "Usage of /opt/TarnwellService:\n"
            "  -cleanAllMountDirs\n    \tclean all mount directories\n"
            "  -readOs\n    \tread os\n"
            "  -writeConf\n    \twrite configure file\n"
            "  -writeDataDir string\n    \twrite data directory\n");
}

}  // namespace
}  // namespace service
