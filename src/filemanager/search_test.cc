// Search: the query's parts, and whole searches over HTTP through the file service's handler.
#include "filemanager/search.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <filesystem>
#include <fstream>

#include "testing/served_folder.h"

namespace filemanager {
namespace {

using testing::ServedFolder;

TEST(ParseSearch, CaseTypesAndTerms) {
  struct Case {
    std::string query;
    bool caseSensitive;
    std::size_t conditions;
    std::vector<std::string> terms;
  };
  const Case cases[] = {
      {"", false, 0, {}},
      {"Report", false, 0, {"report"}},
      {"case:sensitive Notes", true, 0, {"Notes"}},
      {"case:insensitive Notes", false, 0, {"notes"}},
      {"report type:pdf", false, 1, {"report"}},
      {"type:image type:video", false, 2, {}},
      {"type:music", false, 1, {}},
      {"type:", false, 0, {"type:"}},
      {"type:a-b x", false, 1, {"-b", "x"}},
      {"\"annual report\"", false, 0, {"annual report"}},
      {"annual report", false, 0, {"annual", "report"}},
      {"a  b", false, 0, {"a", "", "b"}},
      {"\"", false, 0, {"\""}},
      {"\"\"", false, 0, {""}},
      {"ÄRGER Ωmega", false, 0, {"ärger", "ωmega"}},
      {"  case:sensitive  ", true, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    searchOptions options = parseSearch(c.query);
    EXPECT_EQ(options.CaseSensitive, c.caseSensitive);
    EXPECT_EQ(options.Conditions.size(), c.conditions);
    EXPECT_EQ(options.Terms, c.terms);
  }
}

TEST(ParseSearch, TypeConditions) {
  auto accepts = [](std::string_view query, std::string_view path) {
    auto options = parseSearch(query);
    return options.Conditions.at(0)(path);
  };
  EXPECT_TRUE(accepts("type:image", "/a/photo.JPG"));
  EXPECT_FALSE(accepts("type:image", "/a/clip.mp4"));
  EXPECT_TRUE(accepts("type:music", "/song.mp3"));
  EXPECT_TRUE(accepts("type:audio", "/song.flac"));
  EXPECT_TRUE(accepts("type:video", "/clip.mp4"));
  EXPECT_TRUE(accepts("type:pdf", "/x/report.pdf"));
  EXPECT_FALSE(accepts("type:pdf", "/x/Report.PDF"));
  EXPECT_FALSE(accepts("type:pdf", "/x.pdf/file"));
}

// The checker decides for every item on its own: a refused folder is still entered.
TEST(SearchTest, CheckerAndMissingHome) {
  core::testing::TempDir home;
  for (const char* name : {"a/x.txt", "a/b/x.txt", "c.txt"}) {
    std::filesystem::path file = home.path() + "/" + name;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << "x";
  }
  User view;
  view.Home = home.path();
  std::vector<std::string> seen;
  auto collect = [&](std::string_view path, const struct stat&) { seen.emplace_back(path); };
  ASSERT_TRUE(Search(
      view, "/", "", [](std::string_view p) { return p != "/a" && p != "/a/x.txt"; }, collect));
  EXPECT_EQ(seen, (std::vector<std::string>{"a/b", "a/b/x.txt", "c.txt"}));
  seen.clear();
  view.Home = home.path() + "/missing";
  EXPECT_TRUE(Search(view, "/", "", nullptr, collect));
  EXPECT_TRUE(seen.empty());
}

// The paths of a search answer, in order, with "/" after folders.
std::vector<std::string> found(const std::string& body) {
  std::vector<std::string> paths;
  boost::json::value list = boost::json::parse(body);
  for (const auto& item : list.as_array()) {
    std::string path(item.at("path").as_string());
    if (item.at("dir").as_bool()) path += "/";
    paths.push_back(std::move(path));
  }
  return paths;
}

class SearchRoute : public ::testing::Test {
 protected:
  SearchRoute() : folder_({Rule{false, false, "/private", ""}}) {
    for (const char* name :
         {"docs/report.pdf", "docs/myReport.pdf", "docs/Report.PDF", "docs/annual report.txt",
          "docs/annual.txt", "docs/report annual.doc", "Notes1.txt", "notes1.txt", "music/song.mp3",
          "media/photo.jpg", "media/clip.mp4", "odd/a+b (1).txt", "odd/[x].txt", "odd/.*",
          "odd/\"q\".txt", "private/report.txt", "zeta/deep/er/report.md"}) {
      folder_.Put(name);
    }
    std::filesystem::create_symlink(folder_.served() + "/docs", folder_.served() + "/link-docs");
    std::filesystem::create_symlink("/etc", folder_.served() + "/link-out");
  }

  std::vector<std::string> search(const std::string& folder, const std::string& query) {
    auto got = folder_.Get("/api/search" + folder + "?query=" + escape(query));
    EXPECT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(got.contentType, "application/json; charset=utf-8");
    return found(got.body);
  }
  static std::string escape(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += std::isalnum(c) ? std::string(1, static_cast<char>(c)) : std::string(hex);
    }
    return out;
  }

  ServedFolder folder_;
};

TEST_F(SearchRoute, Queries) {
  using List = std::vector<std::string>;
  struct Case {
    std::string query;
    List paths;
  };
  const Case cases[] = {
      {"report type:pdf", {"docs/myReport.pdf", "docs/report.pdf"}},
      {"type:music", {"music/song.mp3"}},
      {"type:image type:video", {"media/clip.mp4", "media/photo.jpg"}},
      {"\"annual report\"", {"docs/annual report.txt"}},
      {"annual report",
       {"docs/Report.PDF", "docs/annual report.txt", "docs/annual.txt", "docs/myReport.pdf",
        "docs/report annual.doc", "docs/report.pdf", "zeta/deep/er/report.md"}},
      {"case:sensitive Notes", {"Notes1.txt"}},
      {"NOTES1", {"Notes1.txt", "notes1.txt"}},
      // Terms are plain text: regular-expression characters match themselves.
      {"a+b", {"odd/a+b (1).txt"}},
      {"(1)", {"odd/a+b (1).txt"}},
      {"[x]", {"odd/[x].txt"}},
      {".*", {"odd/.*"}},
      {"\"q\"", {"odd/\"q\".txt"}},
      {"\"", {"odd/\"q\".txt"}},
      {"er", {"zeta/deep/er/"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(search("/", c.query), c.paths);
  }
}

// Every item below the folder, in name order, depth first; links reported, never entered; a
// folder refused by a prefix rule hides what is inside it.
TEST_F(SearchRoute, WalksTheViewInNameOrder) {
  using List = std::vector<std::string>;
  EXPECT_EQ(search("/zeta", ""), (List{"deep/", "deep/er/", "deep/er/report.md"}));
  EXPECT_EQ(search("/", "link"), (List{"link-docs", "link-out"}));
  EXPECT_EQ(search("/link-docs", ""), List{});
  EXPECT_EQ(search("/", "private"), List{});
  EXPECT_EQ(search("/no/such/folder", ""), List{});
  auto all = search("/", "");
  EXPECT_EQ(all.size(), 25u);
  EXPECT_EQ(List(all.begin(), all.begin() + 4),
            (List{"Notes1.txt", "docs/", "docs/Report.PDF", "docs/annual report.txt"}));
}

// A large answer is sent in many pieces as the walk goes and still forms one JSON list.
TEST_F(SearchRoute, LargeTreeIsStreamed) {
  const std::string longName(40, 'n');
  for (int i = 0; i < 10000; ++i) {
    folder_.Put("big/d" + std::to_string(i % 30) + "/file-" + longName + std::to_string(i) +
                ".txt");
  }
  auto got = folder_.Get("/api/search/big?query=file");
  ASSERT_EQ(got.status, 200);
  EXPECT_GT(got.body.size(), 10u * 64 * 1024);
  EXPECT_EQ(found(got.body).size(), 10000u);
}

TEST_F(SearchRoute, PeerRouteNeedsCredentials) {
  ASSERT_TRUE(folder_.store().Fennox->SetP2pUserPass("peer", "pw"));
  auto refused = folder_.Get("/p2p/api/search/?query=song");
  EXPECT_EQ(refused.status, 200);
  EXPECT_EQ(refused.body, "");
  auto allowed = folder_.Get("/p2p/api/search/?query=song&username=peer&password=pw");
  EXPECT_EQ(found(allowed.body), std::vector<std::string>{"music/song.mp3"});
}

}  // namespace
}  // namespace filemanager
