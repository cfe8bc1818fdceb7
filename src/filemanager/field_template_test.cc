// The field template: what it accepts, what it refuses, and the text it writes.
#include <gtest/gtest.h>

#include "filemanager/field_template.h"
#include "testing/util.h"

namespace filemanager {
namespace {

namespace asio = boost::asio;

class StringWriter : public core::Writer {
 public:
  asio::awaitable<core::Result<void>> Write(asio::const_buffer data) override {
    text.append(static_cast<const char*>(data.data()), data.size());
    co_return core::Result<void>{};
  }
  std::string text;
};

// Parses and executes text over a small record: the output, or the error's text.
std::string render(const std::string& text) {
  auto t = FieldTemplate::Parse("page.html", text, "[{[", "]}]");
  if (!t) return "error: " + t.error().text();
  // Moved once, as a caller keeps it: the pieces must survive the move of a short text.
  FieldTemplate moved = std::move(*t);
  StringWriter out;
  TemplateData data{{"Name", "ZEB"}, {"StaticURL", "/static"}, {"Empty", ""}};
  auto done = core::testing::RunTask([&]() -> asio::awaitable<core::Result<void>> {
    co_return co_await moved.Execute(data, out);
  });
  if (!done) return out.text + "|error: " + done.error().text();
  return out.text;
}

TEST(FieldTemplateTest, ReplacesFieldReferencesOnly) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"", ""},
      {"plain <b>{{ .Name }}</b> stays", "plain <b>{{ .Name }}</b> stays"},
      {"[{[ .StaticURL ]}]/app.js", "/static/app.js"},
      {"[{[.Name]}][{[.Name]}]", "ZEBZEB"},
      {"a[{[\n\t.Name\n]}]b", "aZEBb"},
      {"x[{[ .Empty ]}]y", "xy"},
      {"]}] alone is text", "]}] alone is text"},
      {"caf\xC3\xA9 \xE4\xB8\xAD [{[ .Name ]}]", "caf\xC3\xA9 \xE4\xB8\xAD ZEB"},
      // Refused: no closing delimiter, something other than one field, bytes that are no text.
      {"line\n[{[ .Name", "error: template: page.html:2: unclosed action"},
      {"[{[ Name ]}]", "error: template: page.html:1: not a field reference:  Name "},
      {"[{[ .Name .Name ]}]", "error: template: page.html:1: not a field reference:  .Name .Name "},
      {"[{[ .1x ]}]", "error: template: page.html:1: not a field reference:  .1x "},
      {"[{[]}]", "error: template: page.html:1: not a field reference: "},
      {"wOFF\x01\xFF\xFE", "error: template: page.html:1: not UTF-8 text"},
      {std::string("bin\0ary", 7), "error: template: page.html:1: not UTF-8 text"},
      {"\xC0\xAF", "error: template: page.html:1: not UTF-8 text"},      // overlong "/"
      {"\xED\xA0\x80", "error: template: page.html:1: not UTF-8 text"},  // a surrogate
      {"cut \xE4\xB8", "error: template: page.html:1: not UTF-8 text"},
      // A key the record lacks ends the output where it stands.
      {"a\nb [{[ .Missing ]}] c", "a\nb |error: template: page.html:2: no field Missing"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(render(c.text), c.want) << c.text;
  }
}

}  // namespace
}  // namespace filemanager
