#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "protocol/protocol.h"

namespace tb::protocol {
namespace {

Result<Manifest> parse(std::string_view doc) {
  return ManifestFromJson(nlohmann::json::parse(doc));
}

TEST(Manifest, RoundTrip) {
  Manifest m;
  m.Instance = "inst-1";
  m.CreatedAt = Time::FromUnix(1765766589, 500000000);
  m.Files = {
      {"data/repos/a.git/HEAD", 23, 1765766589123, 0644, ""},
      {"state/tessik.db", 4096, -5, 0100600,
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
  };
  std::string text = JsonCompact(ToJson(m));
  EXPECT_EQ(text,
            R"({"instance_id":"inst-1","created_at":"2025-12-15T02:43:09.5Z","files":[)"
            R"({"path":"data/repos/a.git/HEAD","size":23,"mtime":1765766589123,"mode":420},)"
            R"({"path":"state/tessik.db","size":4096,"mtime":-5,"mode":33152,)"
            R"("sha256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}]})");
  auto back = parse(text);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(back->Instance, m.Instance);
  EXPECT_EQ(back->CreatedAt, m.CreatedAt);
  EXPECT_EQ(back->Files, m.Files);
}

TEST(Manifest, LenientAboutAbsentUnknownAndNull) {
  auto m = parse(R"({"instance_id":"x","extra":{"a":[1]}})");
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(m->Files.empty());
  EXPECT_TRUE(m->CreatedAt.IsZero());

  m = parse(R"({"instance_id":null,"created_at":null,"files":[
      {"path":"data/releases/x","size":null,"mode":4294967295,"new":true},
      {"path":"state/secret.key","sha256":null},
      null]})");
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  ASSERT_EQ(m->Files.size(), 3U);
  EXPECT_EQ(m->Files[0], (Entry{"data/releases/x", 0, 0, 4294967295U, ""}));
  EXPECT_EQ(m->Files[1].SHA256, "");
  EXPECT_EQ(m->Files[2], Entry{});

  EXPECT_TRUE(parse("null").has_value());
  EXPECT_TRUE(parse(R"({"files":null})").has_value());
}

TEST(Manifest, StrictAboutTypes) {
  struct Case {
    std::string_view doc, msg;
  };
  for (const Case& c : std::initializer_list<Case>{
           {R"([])", "json: object verwacht"},
           {R"({"instance_id":1})", "json: veld \"instance_id\": tekst verwacht"},
           {R"({"created_at":5})", "json: veld \"created_at\": tekst verwacht"},
           {R"({"created_at":"gisteren"})", "json: veld \"created_at\": ongeldige tijd gisteren"},
           {R"({"files":{}})", "json: veld \"files\": lijst verwacht"},
           {R"({"files":"a"})", "json: veld \"files\": lijst verwacht"},
           {R"({"files":[{},"x"]})", "json: files[1]: object verwacht"},
           {R"({"files":[{"size":"12"}]})", "json: files[0]: veld \"size\": geheel getal verwacht"},
           {R"({"files":[{"size":1.5}]})", "json: files[0]: veld \"size\": geheel getal verwacht"},
           {R"({"files":[{"size":9223372036854775808}]})",
            "json: files[0]: veld \"size\": getal buiten bereik"},
           {R"({"files":[{"mtime":true}]})",
            "json: files[0]: veld \"mtime\": geheel getal verwacht"},
           {R"({"files":[{"mode":-1}]})",
            "json: files[0]: veld \"mode\": geheel getal van 0 tot 4294967295 verwacht"},
           {R"({"files":[{"mode":4294967296}]})",
            "json: files[0]: veld \"mode\": geheel getal van 0 tot 4294967295 verwacht"},
           {R"({"files":[{"mode":420.0}]})",
            "json: files[0]: veld \"mode\": geheel getal van 0 tot 4294967295 verwacht"},
           {R"({"files":[{"path":["a"]}]})", "json: files[0]: veld \"path\": tekst verwacht"},
           {R"({"files":[{"sha256":0}]})", "json: files[0]: veld \"sha256\": tekst verwacht"},
       }) {
    auto m = parse(c.doc);
    ASSERT_FALSE(m.has_value()) << c.doc;
    EXPECT_EQ(m.error().Message(), c.msg);
  }
}

TEST(Entry, JsonForms) {
  EXPECT_EQ(ToJson(Entry{"data/releases/x", -1, 2, 0755, ""}).dump(),
            R"({"path":"data/releases/x","size":-1,"mtime":2,"mode":493})");
  auto e = EntryFromJson(nlohmann::json::parse(R"({"path":"p","size":9223372036854775807})"));
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Size, 9223372036854775807);
  auto bad = EntryFromJson(nlohmann::json::parse(R"({"size":"1"})"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "json: veld \"size\": geheel getal verwacht");
  EXPECT_FALSE(EntryFromJson(nlohmann::json::parse("3")).has_value());
}

}  // namespace
}  // namespace tb::protocol
