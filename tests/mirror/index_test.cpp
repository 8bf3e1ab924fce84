#include "mirror/index.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/json.h"
#include "mirror/mirror.h"
#include "testutil/tempdir.h"

namespace tb::mirror {
namespace {

namespace fs = std::filesystem;

class Summary : public testutil::TempDirTest {};

class IndexFileTest : public testutil::TempDirTest {};

// Paths of every kind the instance may list go through the writer and the
// reader unchanged, and the text is what the JSON writer makes of the same
// entries. Many entries cross the reader's windows, and a text of escapes
// or a very long path must not be cut in the wrong place.
TEST_F(IndexFileTest, PathsSurviveWritingAndReading) {
  const std::string digest(64, 'c');
  std::string deep = "data/repos";
  for (int i = 0; i < 1500; ++i) deep += "/d";
  std::vector<std::string> many;
  for (int i = 0; i < 30000; ++i) {
    many.push_back(fmt::format("data/repos/r{:05}/objects/{}", i, std::string(80, 'o')));
  }
  struct Case {
    const char* name;
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {"plain", {"data/repos/a/HEAD", "state/tessik.db"}},
      {"non-ASCII",
       {"data/repos/caf\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac", "data/repos/sep\xe2\x80\xa8"}},
      {"escapes",
       {"data/repos/\"q\"", "data/repos/b\\s", "data/repos/nl\n", "data/repos/<&>",
        "data/repos/{\",}"}},
      {"long", {"data/repos/" + std::string(4000, 'l'), "data/repos/" + std::string(60000, 'm')}},
      {"deep", {deep}},
      {"many, across windows", many},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, protocol::Entry> want;
    int64_t n = 0;
    for (const std::string& p : c.paths) {
      ++n;
      want[p] = protocol::Entry{p, n * 1000, 1700000000000 + n, 0644, n % 2 ? digest : "ABC"};
    }
    protocol::EntryList list;
    for (const auto& [p, e] : want) ASSERT_TRUE(list.Add(e));

    fs::path path = dir_ / "mirror.index.json";
    {
      Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      ASSERT_GE(fd.get(), 0);
      IndexWriter w(fd.get(), path.native());
      for (std::size_t i = 0; i < list.size(); ++i) ASSERT_TRUE(w.Add(list[i].Path(), list[i]));
      ASSERT_TRUE(w.Finish());
      EXPECT_EQ(w.Totals().Entries, n);
    }
    std::string text = "{";
    for (const auto& [p, e] : want) {
      if (text.size() > 1) text += ',';
      text += JsonCompact(nlohmann::json(p)) + ":" + JsonCompact(protocol::ToJson(e));
    }
    text += "}";
    EXPECT_TRUE(testutil::ReadAll(path) == text);

    Result<IndexFile> got = ReadIndex(path);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_TRUE(got->ordered);
    ASSERT_EQ(got->entries.size(), want.size());
    std::size_t i = 0;
    for (const auto& [p, e] : want) EXPECT_EQ(got->entries.Get(i++), e);
  }
}

// An index written by hand (or by an older program) may list a path twice
// or out of order: as for any JSON object the last member counts, and the
// entries come out sorted, each path once; the totals agree with them.
TEST_F(IndexFileTest, APathListedTwiceCountsOnceWithItsLastEntry) {
  struct Case {
    const char* text;
    std::vector<std::pair<std::string, int64_t>> want;  // path, size
  };
  const Case cases[] = {
      {R"({"b":{"size":1},"a":{"size":2},"b":{"size":3}})", {{"a", 2}, {"b", 3}}},
      {R"({"a":{"size":1},"a":{"size":4}})", {{"a", 4}}},
      {R"({"a/b":{"size":1},"a":{"size":2}})", {{"a", 2}, {"a/b", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    fs::path p = Write("mirror.index.json", c.text);
    Result<IndexFile> got = ReadIndex(p);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_FALSE(got->ordered);
    ASSERT_EQ(got->entries.size(), c.want.size());
    IndexSummary sum;
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(got->entries[i].Path(), c.want[i].first);
      EXPECT_EQ(got->entries[i].size, c.want[i].second);
      ++sum.Entries;
      sum.Bytes += c.want[i].second;
    }
    Result<IndexSummary> summed = SummarizeIndex(p);
    ASSERT_TRUE(summed);
    EXPECT_EQ(*summed, sum);
  }
}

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
           // Unknown fields are passed over, whatever they hold.
           {"nested unknown fields", R"({"a":{"x":{"y":[1,{}]},"size":4},"b":{"x":[1]}})", {2, 4}},
       }) {
    SCOPED_TRACE(c.name);
    Mirror m;
    m.Dir = dir_ / "mirror";
    m.Index = dir_ / "mirror.index.json";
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
  for (const char* text :
       {"", "[]", "null", "{\"a\":1}", "{\"a\":{\"size\":\"3\"}}", "{\"a\":{\"size\":1.5}}",
        "{\"a\":{\"size\":1}} {}", "{\"a\":{\"size\":1}", "{\"a\":{\"size\":1}}x"}) {
    SCOPED_TRACE(text);
    fs::path p = Write("mirror.index.json", text);
    Result<IndexSummary> got = SummarizeIndex(p);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().Message().find("mirror.index.json"), std::string::npos);
  }
}

// Nesting as deep as the file is long neither overflows the stack nor
// stops a reading that is otherwise sound.
TEST_F(Summary, DeepNestingIsReadWithoutRecursion) {
  const std::size_t depth = 200000;
  fs::path p = Write("mirror.index.json", "{\"a\":{\"x\":" + std::string(depth, '['));
  EXPECT_FALSE(SummarizeIndex(p));
  p = Write("mirror.index.json",
            "{\"a\":{\"x\":" + std::string(depth, '[') + std::string(depth, ']') + ",\"size\":7}}");
  Result<IndexSummary> got = SummarizeIndex(p);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (IndexSummary{1, 7}));
}

TEST_F(Summary, NeitherFollowsALinkNorOverflows) {
  fs::path real = Write("elders.json", R"({"a":{"size":5}})");
  fs::create_symlink(real, dir_ / "mirror.index.json");
  EXPECT_FALSE(SummarizeIndex(dir_ / "mirror.index.json"));

  fs::path big = Write("groot.json", R"({"a":{"size":9223372036854775807},"b":{"size":5}})");
  Result<IndexSummary> got = SummarizeIndex(big);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Bytes, std::numeric_limits<int64_t>::max());
}

}  // namespace
}  // namespace tb::mirror
