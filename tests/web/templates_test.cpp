/*
 * Fills the page templates through Expand and searches the resulting text. A View holds the
 * values, and Show and Add switch on the sections that a test needs. The checks cover which names
 * can be expanded, how values are escaped in text and in attributes, and how a value of the page
 * reaches a nested section.
 */
#include "web/templates.h"

#include <gtest/gtest.h>

#include <string>

namespace tb::web {
namespace {

bool Has(const std::string& page, const std::string& part) {
  return page.find(part) != std::string::npos;
}

TEST(Templates, AllParseAndUnknownNamesFail) {
  ASSERT_TRUE(LoadTemplates());
  for (const char* name : {"index.html", "login.html"}) {
    SCOPED_TRACE(name);
    Result<std::string> page = Expand(name, View{});
    ASSERT_TRUE(page) << page.error().Message();
    EXPECT_TRUE(Has(*page, "<style>")) << "the shared style sheet is inlined";
    EXPECT_FALSE(Has(*page, "<script")) << "no page carries script";
  }
  // Nothing is read from disk, whatever lies in the working directory.
  EXPECT_FALSE(Expand("nope.html", View{}));
  // A path that climbs out of a directory is just another unknown name.
  EXPECT_FALSE(Expand("../CMakeCache.txt", View{}));
}

TEST(Templates, EveryValueIsEscapedForWhereItStands) {
  // The quote and bracket would end an attribute and its tag. The trailing &amp looks escaped
  // already, yet must be escaped once more, to &amp;amp.
  const std::string evil = "\"><script>alert('x')</script>&amp";
  View v;
  v.Show("FULL");       // the overview with its forms, not the follow view
  v.Set("CSRF", evil);  // attribute values
  View& paired = v.Add("PAIRED");
  paired.Set("URL", evil);  // element text
  View& flash = v.Add("FLASH");
  flash.Set("TEXT", evil);
  Result<std::string> page = Expand("index.html", v);
  ASSERT_TRUE(page) << page.error().Message();
  EXPECT_FALSE(Has(*page, "<script>")) << *page;
  EXPECT_TRUE(Has(
      *page, "<strong>&quot;&gt;&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&amp;amp</strong>"))
      << *page;
  EXPECT_TRUE(Has(*page, "value=\"&quot;&gt;&lt;script&gt;"));
}

TEST(Templates, ValuesInsideSectionsSeeThePageValues) {
  View v;
  v.Show("FULL");
  v.Set("CSRF", "token123");
  // The row sets NAME alone; CSRF has to be found two levels up, in the page's own values.
  v.Add("HAS_ARCHIVES").Add("ARCHIVE").Set("NAME", "tessik-20260502-100000.tar.gz");
  Result<std::string> page = Expand("index.html", v);
  ASSERT_TRUE(page);
  // The delete form of the row carries the page's form token.
  EXPECT_TRUE(Has(*page,
                  "<input type=\"hidden\" name=\"csrf\" value=\"token123\"><input "
                  "type=\"hidden\" name=\"name\" value=\"tessik-20260502-100000.tar.gz\">"))
      << *page;
  EXPECT_TRUE(Has(*page, "<option value=\"tessik-20260502-100000.tar.gz\">"));
  EXPECT_FALSE(Has(*page, "Nog geen archieven."));
}

}  // namespace
}  // namespace tb::web
