/*
 * Checks the skip table by behaviour and by content. One test runs names through the matcher,
 * pairing hits with near misses; the other fixes the size, order and sharing of the rows, so
 * moving a row shows up as a failure.
 */
#include "fennox_utils/init.h"

#include <re2/re2.h>

#include <gtest/gtest.h>

namespace fennox_utils {
namespace {

TEST(SkipTable, Names) {
  struct Case {
    std::string name;
    bool skip;
  };
  // The near misses guard ranges and anchors: ".file.swo" falls within sw[a-p] and ".file.swq"
  // does not, while "Icon" lacks the carriage return its rule demands.
  for (const Case& c : std::vector<Case>{
           {".DS_Store", true},
           {"movie.part", true},
           {"report.docx~", true},
           {"._photo.jpg", true},
           {"~$budget.xlsx", true},
           {".RecycleTrashBin", true},
           {"xRecycleTrashBin", true},  // the unescaped dot matches any character
           {".syncthing.a.b.tmp", true},
           {"Icon\r", true},
           {".file.swo", true},
           {"$RECYCLE.BIN", true},
           {"Thumbs.db", true},
           {"notes.txt", false},
           {"Icon", false},
           {".DS_Store2", false},
           {"a.DS_Store", false},
           {"movie.part.mp4", false},
           {".file.swq", false},
           {"Thumbs.dbx", false},
       }) {
    EXPECT_EQ(IsSkipFile(c.name), c.skip) << c.name;
  }
  EXPECT_FALSE(IsSkipFile(".DS_Store", {})) << "an empty table skips nothing";
}

TEST(SkipTable, BothColumnsInOrder) {
  std::vector<IgnExp> table = IgnExps();
  ASSERT_EQ(table.size(), 51u);
  EXPECT_EQ(table[0].Stignore, "(?d)*.part");
  EXPECT_EQ(table[0].RegExp->pattern(), R"(^.*\.part$)");
  EXPECT_EQ(table[20].Stignore, "!Icon{[a-z],[A-Z],[0-9],_,-}");
  // Comparing the shared pointers checks identity, not equal pattern text, so compiling both rows
  // separately would fail here. Indexes start at 0, hence 20 and 21.
  EXPECT_EQ(table[20].RegExp, table[21].RegExp) << "rules 21 and 22 share one expression";
  EXPECT_EQ(table[21].Stignore, "(?d)Icon?");
  EXPECT_EQ(table[47].RegExp->pattern(), "^.RecycleTrashBin$");
  EXPECT_EQ(table[50].Stignore, "(?d).SynologyWorkingDirectory");
  for (const IgnExp& rule : table) EXPECT_TRUE(rule.RegExp->ok()) << rule.Stignore;
  EXPECT_EQ(IgnExps()[5].RegExp, table[5].RegExp) << "compiled once";
}

}  // namespace
}  // namespace fennox_utils
