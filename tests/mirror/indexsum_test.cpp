/*
 * Checks SummarizeIndex, which reduces an index file to a count of entries and a sum of their
 * sizes. Each accepted text is also read through Mirror's LoadIndex and Size, so the two readings
 * cannot drift apart. The other tests cover malformed text, a symlink in place of the file and a
 * sum beyond int64_t.
 */
#include "mirror/indexsum.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "mirror/mirror.h"
#include "testutil/tempdir.h"

namespace tb::mirror {
namespace {

namespace fs = std::filesystem;

class Summary : public testutil::TempDirTest {};

TEST_F(Summary, AgreesWithTheFullReading) {
  struct Case {
    const char* name;
    const char* text;  // nullptr: no file
    IndexSummary want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"no file", nullptr, {}},
           {"empty index", "{}", {}},
           {"as a sync writes it",
            R"({"a":{"path":"a","size":21,"mtime":1,"mode":420},)"
            R"("b/c":{"path":"b/c","size":9000000000,"mtime":2,"mode":384,"sha256":"ab"}})",
            {2, 9000000021}},
           {"an entry without size", R"({"a":{"path":"a"}})", {1, 0}},
           {"blanks around it", " \n{ \"a\" : { \"size\" : 3 } }\n", {1, 3}},
       }) {
    SCOPED_TRACE(c.name);
    Mirror m;
    m.Dir = dir_ / "mirror";
    m.Index = dir_ / "mirror.index.json";
    // Keeps the case without a file independent of its place in the table, since the cases share
    // one path.
    fs::remove(m.Index);
    if (c.text != nullptr) Write("mirror.index.json", c.text);
    Result<IndexSummary> got = SummarizeIndex(m.Index);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
    auto [idx, loaded] = m.LoadIndex();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(got->Entries, static_cast<int64_t>(idx.size()));
    EXPECT_EQ(got->Bytes, m.Size());
  }
}

TEST_F(Summary, RefusesWhatIsNoIndex) {
  // Nested values are refused even under the key x, and so is anything but blanks after the
  // closing brace.
  for (const char* text :
       {"", "[]", "null", "{\"a\":1}", "{\"a\":{\"size\":\"3\"}}", "{\"a\":{\"size\":1.5}}",
        "{\"a\":{\"x\":{}}}", "{\"a\":{\"x\":[1]}}", "{\"a\":{\"size\":1}} {}",
        "{\"a\":{\"size\":1}", "{\"a\":{\"size\":1}}x"}) {
    SCOPED_TRACE(text);
    fs::path p = Write("mirror.index.json", text);
    Result<IndexSummary> got = SummarizeIndex(p);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().Message().find("mirror.index.json"), std::string::npos);
  }
}

TEST_F(Summary, NeitherFollowsALinkNorOverflows) {
  // The link's target is a well-formed index, so only the link itself can cause the refusal.
  fs::path real = Write("elders.json", R"({"a":{"size":5}})");
  fs::create_symlink(real, dir_ / "mirror.index.json");
  EXPECT_FALSE(SummarizeIndex(dir_ / "mirror.index.json"));

  // The first size is already the int64_t maximum; adding 5 must stay there, not wrap to a
  // negative total.
  fs::path big = Write("groot.json", R"({"a":{"size":9223372036854775807},"b":{"size":5}})");
  Result<IndexSummary> got = SummarizeIndex(big);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Bytes, std::numeric_limits<int64_t>::max());
}

}  // namespace
}  // namespace tb::mirror
