/*
 * Feeds whole documents to the XML scanner and compares everything it reports. Scan turns the
 * callbacks into a list of strings, so a single comparison covers paths, decoded text and order at
 * once. One test reads a storage listing, one goes through documents that must be refused and
 * matches fragments of the Dutch messages, and one checks that escaped text reads back unchanged.
 */
#include "offsite/xml.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tb::offsite {
namespace {

// "path=text" for every closed element, in order.
Result<std::vector<std::string>> Scan(std::string_view doc, std::string* root = nullptr) {
  std::vector<std::string> out;
  // Both views are copied into an owned string inside the callback, so the list does not depend on
  // how long the scanner keeps its buffers.
  Result<std::string> r = ScanXml(doc, [&](std::string_view path, std::string_view text) {
    out.push_back(std::string(path) + "=" + std::string(text));
  });
  if (!r) return Fail(r.error());
  if (root != nullptr) *root = *r;
  return out;
}

TEST(Xml, ReadsWhatTheStorageSends) {
  std::string root;
  auto r = Scan(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!-- a > comment -->"
      "<s3:ListBucketResult xmlns:s3=\"urn:x\" a='1>2'>\n"
      "  <s3:Contents><Key>a&amp;b &lt;c&gt; &quot;d&quot; &apos;e&apos;</Key>"
      "<ETag>&#34;x&#x41;&#233;&#x1F600;&#34;</ETag><Size>12</Size><Owner/></s3:Contents>\n"
      "  <IsTruncated><![CDATA[tr<ue]]></IsTruncated>\n"
      "</s3:ListBucketResult>\n",
      &root);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(root, "ListBucketResult");
  // Elements are reported when they close, so children come before their parent. Namespace
  // prefixes are gone from the paths, the self-closing Owner gives empty text, and the root's text
  // is what stands between its children joined together, here only line breaks and indents.
  std::vector<std::string> want = {
      "ListBucketResult/Contents/Key=a&b <c> \"d\" 'e'",
      "ListBucketResult/Contents/ETag=\"xAé😀\"",
      "ListBucketResult/Contents/Size=12",
      "ListBucketResult/Contents/Owner=",
      "ListBucketResult/Contents=",
      "ListBucketResult/IsTruncated=tr<ue",
      "ListBucketResult=\n  \n  \n",
  };
  EXPECT_EQ(*r, want);
}

TEST(Xml, RefusesWhatItDoesNotRead) {
  struct Case {
    std::string doc, why;
  };
  std::string deep;
  // The bound is inclusive, so this nests kXmlMaxDepth + 1 elements, one more than is allowed.
  for (std::size_t i = 0; i <= kXmlMaxDepth; ++i) deep += "<a>";
  for (std::size_t i = 0; i <= kXmlMaxDepth; ++i) deep += "</a>";
  const Case cases[] = {
      {"", "geen element"},
      {"  \n", "geen element"},
      {"<!DOCTYPE x [<!ENTITY a \"aaaa\">]><x>&a;</x>", "DOCTYPE"},
      {"<x>&a;</x>", "onbekende verwijzing &a;"},
      {"<x>&amp</x>", "open verwijzing"},
      {"<x>&#0;</x>", "ongeldige tekenverwijzing"},
      {"<x>&#xD800;</x>", "ongeldige tekenverwijzing"},
      {"<x>&#x110000;</x>", "ongeldige tekenverwijzing"},
      {"<x><y></x></y>", "</x> sluit <y>"},
      {"<x>", "open element <x>"},
      {"<x a=\"1></x>", "open element"},
      {"<x></x><y></y>", "meer dan één hoofdelement"},
      {"tekst<x></x>", "tekst buiten het hoofdelement"},
      {"</x>", "sluitend element zonder opening"},
      {"<x><![CDATA[abc</x>", "open CDATA"},
      {"<x></x foo>", "tekens na de naam"},
      {deep, "te diep genest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    auto r = Scan(c.doc);
    // Has to stop the test on success, since the lines below read the error.
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with("ongeldig XML: ")) << r.error().Message();
    EXPECT_NE(r.error().Message().find(c.why), std::string::npos) << r.error().Message();
  }
  // One level less is still read.
  std::string ok;
  for (std::size_t i = 0; i < kXmlMaxDepth; ++i) ok += "<a>";
  for (std::size_t i = 0; i < kXmlMaxDepth; ++i) ok += "</a>";
  EXPECT_TRUE(Scan(ok));
}

TEST(Xml, EscapeReadsBack) {
  std::string text = "\"etag\" & <x> 'y'";
  auto r = Scan("<E>" + XmlEscape(text) + "</E>");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::vector<std::string>{"E=" + text});
}

}  // namespace
}  // namespace tb::offsite
