// The menu action from a selection to the launcher URL, against real folders in a temporary
// directory (folders get a trailing "/").
#include "finder/menu_action.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testing/util.h"

namespace finder {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

using Lines = std::vector<std::string>;

// Share/ {docs/ {a.txt, c.txt, sub/}, b.txt}, and x/ {a/, ab/ {f.txt}} for prefix matches.
class MenuActionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* dir : {"Share/docs/sub", "x/a", "x/ab"}) {
      std::filesystem::create_directories(path(dir));
    }
    for (const char* file : {"Share/docs/a.txt", "Share/docs/c.txt", "Share/b.txt", "x/ab/f.txt"}) {
      std::ofstream(path(file)) << "x";
    }
  }
  std::string path(const std::string& rel) const { return tmp_.path() + "/" + rel; }

  LogFn collect() {
    return [this](const std::string& line) { lines_.push_back(line); };
  }

  core::testing::TempDir tmp_;
  Lines lines_;
};

TEST_F(MenuActionTest, SelectionGivesTargetAndItems) {
  using Paths = std::vector<std::optional<std::string>>;
  const std::string docs = path("Share/docs"), a = path("Share/docs/a.txt");
  struct Case {
    const char* name;
    std::optional<std::string> targeted;
    std::optional<Paths> selected;
    std::optional<std::string> target;  // nullopt: nothing is opened
    std::vector<std::string> items;
  };
  const Case cases[] = {
      {"inside the targeted folder", docs, Paths{a}, docs, {a}},
      {"equal to it", docs, Paths{docs}, docs, {}},
      {"above it", path("Share/docs/sub"), Paths{docs}, docs, {}},
      {"elsewhere",
       docs,
       Paths{std::string("/other/dir/x.txt")},
       "/other/dir",
       {"/other/dir/x.txt"}},
      {"at the root", docs, Paths{std::string("/x.txt")}, "/", {"/x.txt"}},
      {"several", path("Share"), Paths{a, path("Share/b.txt")}, docs, {a, path("Share/b.txt")}},
      {"none: the folder itself", docs, Paths{}, docs, {}},
      {"no list", docs, std::nullopt, docs, {}},
      {"one without a path", docs, Paths{std::nullopt}, docs, {}},
      {"no targeted folder", std::nullopt, Paths{a}, std::nullopt, {}},
      {"one of several without a path", docs, Paths{a, std::nullopt}, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = SelectionRequest({c.targeted, c.selected}, collect());
    ASSERT_EQ(request.has_value(), c.target.has_value());
    if (!request) continue;
    EXPECT_EQ(request->target, *c.target);
    EXPECT_THAT(request->items, ElementsAreArray(c.items));
    EXPECT_EQ(request->serviceId, 0);
  }
}

TEST_F(MenuActionTest, SeveralSelectedPathsAreLogged) {
  ASSERT_TRUE(
      SelectionRequest({path("Share"), {{path("Share/b.txt"), path("Share/docs")}}}, collect()));
  EXPECT_THAT(lines_,
              ElementsAre("-[FinderSync onMenuClicked:] menu items = " + path("Share/b.txt"),
                          "-[FinderSync onMenuClicked:] menu items = " + path("Share/docs")));
}

TEST_F(MenuActionTest, MatchedServiceMakesPathsRelative) {
  const std::string share = path("Share");
  auto service = [](std::string servePath, std::int64_t id, std::int64_t type = 1,
                    std::int64_t parent = 0) {
    return ServiceEntry{servePath, type, parent, id};
  };
  using Entries = std::vector<ServiceEntry>;
  struct Case {
    const char* name;
    std::string targeted;
    std::vector<std::optional<std::string>> selected;
    ServicesResult services;
    std::string target;
    std::vector<std::string> items;
    std::int32_t id;
  };
  const std::string a = path("Share/docs/a.txt"), c = path("Share/docs/c.txt");
  const Case cases[] = {
      {"a file in its folder",
       path("Share/docs"),
       {a},
       Entries{service(share, 5)},
       "/docs/",
       {"/docs/a.txt"},
       5},
      {"a sub-folder in its folder",
       path("Share/docs"),
       {path("Share/docs/sub")},
       Entries{service(share, 5)},
       "/docs/",
       {"/docs/sub/"},
       5},
      {"two files in one folder",
       path("Share/docs"),
       {a, c},
       Entries{service(share, 5)},
       "/docs/",
       {"/docs/a.txt", "/docs/c.txt"},
       5},
      {"the served folder itself", share, {}, Entries{service(share, 5)}, "/", {}, 5},
      {"a path that does not exist",
       path("Share/gone"),
       {},
       Entries{service(share, 5)},
       "/gone",
       {},
       5},
      {"the first match wins",
       share,
       {},
       Entries{service("/else", 1), service(share, 2), service(share, 3)},
       "/",
       {},
       2},
      {"a sub-service with a parent is skipped",
       share,
       {},
       Entries{service(share, 9, kSubServiceTypeId, 4), service(share, 5)},
       "/",
       {},
       5},
      {"a sub-service without a parent matches",
       share,
       {},
       Entries{service(share, 9, kSubServiceTypeId, 0)},
       "/",
       {},
       9},
      {"other types with a parent match", share, {}, Entries{service(share, 9, 3, 4)}, "/", {}, 9},
      {"a plain prefix: listed first wins",
       path("x/ab"),
       {path("x/ab/f.txt")},
       Entries{service(path("x/a"), 1), service(path("x/ab"), 2)},
       "b/",
       {"b/f.txt"},
       1},
      {"the other order",
       path("x/ab"),
       {path("x/ab/f.txt")},
       Entries{service(path("x/ab"), 2), service(path("x/a"), 1)},
       "/",
       {"/f.txt"},
       2},
      {"an id beyond 32 bits",
       share,
       {},
       Entries{service(share, (std::int64_t{1} << 32) + 5)},
       "/",
       {},
       5},
      {"an id of 2^31",
       share,
       {},
       Entries{service(share, std::int64_t{1} << 31)},
       "/",
       {},
       INT32_MIN},
      {"no match",
       path("Share/docs"),
       {a},
       Entries{service("/else", 5)},
       path("Share/docs"),
       {a},
       0},
      {"no listing", path("Share/docs"), {a}, std::optional<Entries>(), path("Share/docs"), {a}, 0},
      {"a failed lookup",
       path("Share/docs"),
       {a},
       std::unexpected(core::ErrTimeout),
       path("Share/docs"),
       {a},
       0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto request = SelectionRequest({k.targeted, k.selected}, collect());
    ASSERT_TRUE(request);
    MatchService(*request, k.services, collect());
    EXPECT_EQ(request->target, k.target);
    EXPECT_THAT(request->items, ElementsAreArray(k.items));
    EXPECT_EQ(request->serviceId, k.id);
  }
}

TEST_F(MenuActionTest, MatchAndFailureAreLogged) {
  LaunchRequest request{path("Share/docs"), {path("Share/docs/a.txt"), path("Share/docs/sub")}};
  MatchService(request, std::vector<ServiceEntry>{{path("Share"), 1, 0, 5}}, collect());
  EXPECT_THAT(lines_,
              ElementsAre("-[FinderSync onMenuClicked:] menu item: 打开棠盒控制台, target = /docs/",
                          "-[FinderSync onMenuClicked:] menu item0 = /docs/a.txt",
                          "-[FinderSync onMenuClicked:] menu item1 = /docs/sub/"));
  lines_.clear();
  MatchService(request, std::unexpected(core::ErrTimeout), collect());
  EXPECT_THAT(lines_,
              ElementsAre("-[FinderSync onMenuClicked:] get services with error i/o timeout"));
  lines_.clear();
  MatchService(request, std::optional<std::vector<ServiceEntry>>(), collect());
  EXPECT_THAT(lines_, IsEmpty());
}

TEST(Trim, RemovesOnlyALeadingPrefix) {
  struct Case {
    const char* text;
    const char* prefix;
    const char* want;
  } cases[] = {{"/a/b", "/a", "/b"},
               {"/a", "/a", ""},
               {"/a", "/b", "/a"},
               {"/a", "", "/a"},
               {"/b/a", "/a", "/b/a"}};
  for (const Case& c : cases)
    EXPECT_EQ(trim(c.text, c.prefix), c.want) << c.text << " " << c.prefix;
}

TEST(LauncherUrl, CarriesTheRequestAsBase64Json) {
  LaunchRequest request{"/docs/", {"/docs/a.txt"}, 5};
  EXPECT_EQ(LaunchRequestJson(request),
            R"({"target":"/docs/","items":["/docs/a.txt"],"service_id":5})");
  EXPECT_EQ(LauncherUrl(request),
            "tarnwelllauncher://aaa=aaa;action=open;value="
            "eyJ0YXJnZXQiOiIvZG9jcy8iLCJpdGVtcyI6WyIvZG9jcy9hLnR4dCJdLCJzZXJ2aWNlX2lkIjo1fQ==;"
            "bbb=bbb");
  EXPECT_EQ(LaunchRequestJson({"/", {}, -7}), R"({"target":"/","items":[],"service_id":-7})");
  EXPECT_EQ(LaunchRequestJson({"/\"q\"/", {"/ü"}, 0}),
            R"({"target":"/\"q\"/","items":["/ü"],"service_id":0})");
}

}  // namespace
}  // namespace finder
