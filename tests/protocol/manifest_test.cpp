/*
 * Runs the same manifest texts through three decoders and demands the same result or the same
 * error message from each. The via functions bring a parsed tree, a stream and the compact records
 * to one common form, a Result holding a Manifest, and outcome turns that into a string that the
 * tables can compare. Later tests cover what differs by design, such as how early reading stops,
 * and the limits on tokens, text and memory that guard reading from a Reader. Expected strings
 * contain the exact Dutch messages, so a changed wording fails here too.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>

#include "base/json.h"
#include "protocol/protocol.h"

namespace tb::protocol {
namespace {

// The two ways a manifest text is decoded: parsed into a tree first (one
// value, what follows it ignored), or while it is read.
Result<Manifest> viaTree(std::string_view doc, const ManifestLimits& limits = {}) {
  std::istringstream in{std::string(doc)};
  auto j = ReadJSON(in);
  if (!j) return Fail(j.error());
  // The limits come into play only here, after the whole text has been parsed, so a syntax error
  // is reported before any excess.
  return ManifestFromJson(*j, limits);
}

Result<Manifest> viaStream(std::string_view doc, const ManifestLimits& limits = {}) {
  std::istringstream in{std::string(doc)};
  return ManifestFromStream(in, limits);
}

// Hands out a text as fast as asked.
struct Text : Reader {
  std::string data;
  std::size_t pos = 0;
  explicit Text(std::string d) : data(std::move(d)) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    // pos never passes data.size(), so the subtraction can't wrap. At the end n becomes 0, which
    // tells the reader that the text is finished.
    n = std::min(n, data.size() - pos);
    data.copy(buf, n, pos);
    pos += n;
    return n;
  }
};

// Read as it comes into compact records, then given as the others give it.
Result<Manifest> viaCompact(std::string_view doc, const ManifestLimits& limits = {}) {
  Text in{std::string(doc)};
  Result<CompactManifest> cm = CompactManifestFromReader(in, limits);
  if (!cm) return Fail(cm.error());
  Manifest m{cm->Instance, cm->CreatedAt, {}};
  // Get builds an ordinary Entry from each compact record, so the result can be compared field by
  // field with the other two decoders.
  for (std::size_t i = 0; i < cm->Files.size(); ++i) m.Files.push_back(cm->Files.Get(i));
  return m;
}

// Default arguments are not part of a function pointer's type, so calls through parse must always
// pass the limits, if only as {}.
struct Decode {
  const char* name;
  Result<Manifest> (*parse)(std::string_view, const ManifestLimits&);
};
constexpr Decode kDecoders[] = {{"tree", viaTree}, {"stream", viaStream}, {"compact", viaCompact}};

// The prefix keeps an error apart from a decoded manifest, so a single string comparison checks
// both whether decoding succeeded and what came out.
std::string outcome(const Result<Manifest>& m) {
  if (!m) return "fout: " + m.error().Message();
  return JsonCompact(ToJson(*m));
}

TEST(Manifest, RoundTrip) {
  Manifest m;
  m.Instance = "inst-1";
  m.CreatedAt = Time::FromUnix(1765766589, 500000000);
  // Modes are octal here and decimal in the JSON: 0644 is 420, and 0100600 is 32768 + 384 = 33152.
  // The negative mtime must survive, and the empty checksum of the first file must leave out its
  // key altogether.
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
  for (auto [name, parse] : kDecoders) {
    auto back = parse(text, {});
    ASSERT_TRUE(back.has_value()) << name << ": " << back.error().Message();
    EXPECT_EQ(back->Instance, m.Instance) << name;
    EXPECT_EQ(back->CreatedAt, m.CreatedAt) << name;
    EXPECT_EQ(back->Files, m.Files) << name;
  }
}

TEST(Manifest, LenientAboutAbsentUnknownAndNull) {
  for (auto [name, parse] : kDecoders) {
    SCOPED_TRACE(name);
    auto m = parse(R"({"instance_id":"x","extra":{"a":[1]}})", {});
    ASSERT_TRUE(m.has_value());
    EXPECT_TRUE(m->Files.empty());
    EXPECT_TRUE(m->CreatedAt.IsZero());

    // Null reads like an absent field at every level, and a null in the list still takes a place
    // as an empty Entry, so three files come back. The mode is the largest 32-bit value and must
    // not be cut or turned negative.
    m = parse(R"({"instance_id":null,"created_at":null,"files":[
      {"path":"data/releases/x","size":null,"mode":4294967295,"new":true},
      {"path":"state/secret.key","sha256":null},
      null]})",
              {});
    ASSERT_TRUE(m.has_value()) << m.error().Message();
    ASSERT_EQ(m->Files.size(), 3U);
    EXPECT_EQ(m->Files[0], (Entry{"data/releases/x", 0, 0, 4294967295U, ""}));
    EXPECT_EQ(m->Files[1].SHA256, "");
    EXPECT_EQ(m->Files[2], Entry{});

    // Even a bare null is accepted as a manifest.
    EXPECT_TRUE(parse("null", {}).has_value());
    EXPECT_TRUE(parse(R"({"files":null})", {}).has_value());
  }
}

TEST(Manifest, StrictAboutTypes) {
  struct Case {
    std::string_view doc, msg;
  };
  // Errors inside the list carry the index of the element, counted from 0. A size of
  // 9223372036854775808 is a whole number but one too large for int64_t, hence a message of its
  // own. For mode the range is part of the message, and 420.0 is refused although its value is
  // whole.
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
    for (auto [name, parse] : kDecoders) {
      auto m = parse(c.doc, {});
      ASSERT_FALSE(m.has_value()) << name << ": " << c.doc;
      EXPECT_EQ(m.error().Message(), c.msg) << name;
    }
  }
}

// Cases where reading as it comes could easily differ from judging a whole
// tree: repeated keys (the last counts), several faults (the fixed order of
// fields decides, and a syntax error anywhere wins), values passed over.
TEST(Manifest, StreamAgreesWithTree) {
  // Nested 100000 levels deep, so a decoder that calls itself for each level would risk running
  // out of stack, even when it only skips the value.
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // In the second row size is faulty and comes first in the text, yet path is reported, because
  // the fields are judged in a fixed order. In the fourth row the later "files" and "instance_id"
  // wipe out the errors of the earlier ones. Byte positions count from 1: in the row with byte 41
  // that is the closing bracket after the comma. 1e400 fails as a number before its field is
  // judged, so no field is named.
  struct Case {
    std::string doc, want;
  } cases[] = {
      {R"({"files":[{"size":"x"}],"instance_id":1})",
       R"(fout: json: veld "instance_id": tekst verwacht)"},
      {R"({"files":[{"size":"x","path":3}]})",
       R"(fout: json: files[0]: veld "path": tekst verwacht)"},
      {R"({"files":[{"mode":-1},"x"]})",
       R"(fout: json: files[0]: veld "mode": geheel getal van 0 tot 4294967295 verwacht)"},
      {R"({"files":"x","files":[{"path":"a"}],"instance_id":2,"instance_id":"i"})",
       R"({"instance_id":"i","created_at":"0001-01-01T00:00:00Z","files":[)"
       R"({"path":"a","size":0,"mtime":0,"mode":0}]})"},
      {R"({"files":[{"size":1,"size":null}],"created_at":"x","created_at":null})",
       R"({"instance_id":"","created_at":"0001-01-01T00:00:00Z","files":[)"
       R"({"path":"","size":0,"mtime":0,"mode":0}]})"},
      {R"({"instance_id":1,"files":[{"size":"x"}],)", "fout: json: onverwacht einde van de tekst"},
      {R"({"instance_id":1,"files":[{"size":"x"}],])", "fout: json: syntaxfout bij byte 41"},
      {"{\"instance_id\":\"a\\u12\"}", "fout: json: syntaxfout bij byte 22"},
      {R"({"x":)" + deep + R"(,"files":[{"path":"p","q":)" + deep + "}]}",
       R"({"instance_id":"","created_at":"0001-01-01T00:00:00Z","files":[)"
       R"({"path":"p","size":0,"mtime":0,"mode":0}]})"},
      {"[" + deep + R"(,{"files":1}])", "fout: json: object verwacht"},
      {R"({"instance_id":"i"} {"instance_id":"j"} rommel)",
       R"({"instance_id":"i","created_at":"0001-01-01T00:00:00Z","files":[]})"},
      {R"({"files":[{"size":1e400}]})", "fout: json: getal buiten bereik"},
      {"", "fout: json: onverwacht einde van de tekst"},
  };
  for (const Case& c : cases) {
    for (auto [name, parse] : kDecoders) {
      // Only the start of the text goes into the failure message, since some of these documents
      // hold hundreds of thousands of brackets.
      EXPECT_EQ(outcome(parse(c.doc, {})), c.want) << name << ": " << c.doc.substr(0, 80);
    }
  }
}

TEST(Manifest, TruncatedTextNeverDecodes) {
  const std::string doc =
      R"({"instance_id":"i","created_at":"2025-12-15T02:43:09Z","extra":[1,{"a":null}],)"
      R"("files":[{"path":"data/repos/a","size":12,"mtime":-3,"mode":420,"sha256":"ab"},null]})";
  ASSERT_TRUE(viaStream(doc).has_value());
  // The document ends with its closing brace, so every shorter prefix is incomplete, whether the
  // cut falls in a key, a number, an escape-free string or between values. A decoder that treats
  // the end of input as the end of the object would be caught here.
  for (std::size_t n = 0; n < doc.size(); ++n) {
    auto cut = doc.substr(0, n);
    auto m = viaStream(cut);
    ASSERT_FALSE(m.has_value()) << cut;
    // The message must match too, not just the failure.
    EXPECT_EQ(outcome(m), outcome(viaTree(cut))) << cut;
  }
}

TEST(Manifest, FileCountAndPathLengthAreBounded) {
  // Both caps are inclusive: "data/repos/a" has exactly 12 bytes and passes, "data/repos/ab" has
  // 13 and fails. A null element counts towards the 2 files.
  const ManifestLimits small{.maxFiles = 2, .maxPath = 12};
  // With the default limits a path of 4096 bytes is still accepted; the last row adds one more and
  // is refused.
  const std::string atPath(4096, 'p');
  struct Case {
    std::string doc;
    ManifestLimits limits;
    std::string want;
  } cases[] = {
      {R"({"files":[{"path":"data/repos/a"},null]})", small,
       R"({"instance_id":"","created_at":"0001-01-01T00:00:00Z","files":[)"
       R"({"path":"data/repos/a","size":0,"mtime":0,"mode":0},)"
       R"({"path":"","size":0,"mtime":0,"mode":0}]})"},
      {R"({"files":[{},null,{}]})", small, "fout: json: files: meer dan 2 bestanden"},
      {R"({"files":[{},{"path":"data/repos/ab"}]})", small,
       R"(fout: json: files[1]: veld "path": langer dan 12 bytes)"},
      // Elements after a failed one count too; the first failure is reported.
      {R"({"files":[{"path":1},{},{}]})", small,
       R"(fout: json: files[0]: veld "path": tekst verwacht)"},
      {R"({"files":[{"path":")" + atPath + R"("}]})",
       {},
       R"({"instance_id":"","created_at":"0001-01-01T00:00:00Z","files":[{"path":")" + atPath +
           R"(","size":0,"mtime":0,"mode":0}]})"},
      {R"({"files":[{"path":")" + atPath + R"(x"}]})",
       {},
       R"(fout: json: files[0]: veld "path": langer dan 4096 bytes)"},
  };
  for (const Case& c : cases) {
    for (auto [name, parse] : kDecoders) {
      SCOPED_TRACE(std::string(name) + ": " + c.doc.substr(0, 60));
      EXPECT_EQ(outcome(parse(c.doc, c.limits)), c.want);
    }
  }
}

// The excess ends the reading at once, so a list that never ends can't keep
// the reader busy: what follows it is never seen. The tree has read it all.
TEST(Manifest, ReadingStopsAtTheExcess) {
  const ManifestLimits small{.maxFiles = 2};
  // The third element exceeds the cap of 2, and the text then breaks off without closing the
  // object. The stream never gets as far as the break, while the tree stumbles over it before
  // counting anything.
  const std::string doc = R"({"files":[{},{},{}],)";
  EXPECT_EQ(outcome(viaStream(doc, small)), "fout: json: files: meer dan 2 bestanden");
  EXPECT_EQ(outcome(viaTree(doc, small)), "fout: json: onverwacht einde van de tekst");
}

TEST(Manifest, FromReader) {
  const std::string doc = R"({"instance_id":"i","files":[{"path":"p","size":5}]} rest)";
  // Hands out the text a byte at a time, then fails if asked for more.
  struct Trickle : Reader {
    std::string data;
    std::size_t pos = 0, failAt;
    Trickle(std::string d, std::size_t at) : data(std::move(d)), failAt(at) {}
    Result<std::size_t> Read(char* buf, std::size_t) override {
      // Tested before the end of the data, so a failAt equal to the size would give an error
      // instead of a normal end.
      if (pos == failAt) return Fail("verbinding verbroken");
      if (pos == data.size()) return 0;
      buf[0] = data[pos++];
      return 1;
    }
  };
  // pos can't go beyond doc.size(), so a failAt one higher is never reached. The text after the
  // closing brace is ignored, as with the other decoders.
  Trickle whole(doc, doc.size() + 1);
  auto m = ManifestFromReader(whole);
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_EQ(m->Files, (std::vector<Entry>{{"p", 5, 0, 0, ""}}));

  // Breaks off just after the opening quote of "files", in the middle of a token.
  Trickle broken(doc, 20);
  m = ManifestFromReader(broken);
  ASSERT_FALSE(m.has_value());
  // The reader's own error comes through unchanged, without the "json: " prefix, so a lost
  // connection is not mistaken for a faulty document.
  EXPECT_EQ(m.error().Message(), "verbinding verbroken");
}

// A string, key or number that never ends must not be held whole: the
// reader stops at the first token longer than the cap, wherever it stands,
// and a token of exactly the cap (escapes counted as sent) still passes.
TEST(Manifest, FromReaderCapsEachToken) {
  // One token at the cap of 16 and one a byte over it. The surrounding quotes are not counted,
  // otherwise x would fail as well. The row of escaped quotes decodes to 9 characters but is sent
  // as 18 bytes, which is what the cap measures.
  const std::string x(16, 'x'), y(17, 'y');
  struct Case {
    std::string doc;
    std::string want;
  } cases[] = {
      {R"({"files":[{"path":")" + x + R"("}]})", R"({"instance_id":"","created_at":)"
                                                 R"("0001-01-01T00:00:00Z","files":[)"
                                                 R"({"path":"xxxxxxxxxxxxxxxx","size":0,)"
                                                 R"("mtime":0,"mode":0}]})"},
      {R"({"files":[{"path":")" + y + R"("}]})", "fout: json: waarde langer dan 16 bytes"},
      {R"({")" + y + R"(":1})", "fout: json: waarde langer dan 16 bytes"},
      {R"({"files":[],"n":)" + std::string(17, '1') + "}",
       "fout: json: waarde langer dan 16 bytes"},
      {R"({"files":[{"path":"\"\"\"\"\"\"\"\"\""}]})", "fout: json: waarde langer dan 16 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    Text in(c.doc);
    // Only maxToken is changed; the other limits keep their defaults and so can't cause the
    // refusals seen here.
    ManifestLimits limits;
    limits.maxToken = 16;
    EXPECT_EQ(outcome(ManifestFromReader(in, limits)), c.want);
  }
}

TEST(Entry, JsonForms) {
  // An Entry converts without checking its range, so a size of -1 is written as it stands; 0755
  // becomes 493.
  EXPECT_EQ(ToJson(Entry{"data/releases/x", -1, 2, 0755, ""}).dump(),
            R"({"path":"data/releases/x","size":-1,"mtime":2,"mode":493})");
  auto e = EntryFromJson(nlohmann::json::parse(R"({"path":"p","size":9223372036854775807})"));
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Size, 9223372036854775807);
  auto bad = EntryFromJson(nlohmann::json::parse(R"({"size":"1"})"));
  ASSERT_FALSE(bad.has_value());
  // Decoded on its own, an entry has no position in a list, so the message lacks the files[0] part
  // that a manifest adds.
  EXPECT_EQ(bad.error().Message(), "json: veld \"size\": geheel getal verwacht");
  EXPECT_FALSE(EntryFromJson(nlohmann::json::parse("3")).has_value());
}

// Besides the count of files and the length of a path, the text as it
// arrives and what its files take in memory are bounded, whichever form
// holds them; the refusal names the cap.
TEST(Manifest, FromReaderCapsTheTextAndTheMemory) {
  // Builds a manifest of n files whose paths are pathLen bytes long. The 4000 used below stays
  // under the default path limit of 4096, so that limit does not get in the way of the memory cap.
  auto files = [](int n, std::size_t pathLen) {
    std::string doc = R"({"files":[)";
    for (int i = 0; i < n; ++i) {
      if (i > 0) doc += ',';
      doc += R"({"path":")" + std::string(pathLen, static_cast<char>('a' + i % 26)) + R"("})";
    }
    return doc + "]}";
  };
  const std::string small = R"({"files":[{"path":"data/repos/a"}]})";
  const std::size_t kMiB = 1 << 20;
  struct Case {
    const char* name;
    std::string doc;
    ManifestLimits limits;
    std::string want;  // "" for success
  };
  // The caps are inclusive, as the first two rows show. White space and skipped values count as
  // text: the third row is 102 bytes long against a cap of 64. For memory, 100 paths of 4000 bytes
  // take about 400000 bytes and fit in 2 MiB (2097152), while 1000 of them need at least 4000000.
  const Case cases[] = {
      {"text at the cap", small, {.maxBytes = small.size()}, ""},
      {"text one byte over",
       small,
       {.maxBytes = small.size() - 1},
       "json: manifest groter dan " + std::to_string(small.size() - 1) + " bytes"},
      {"white space counts",
       "{" + std::string(100, ' ') + "}",
       {.maxBytes = 64},
       "json: manifest groter dan 64 bytes"},
      {"unknown keys count",
       R"({"x":")" + std::string(100, 'x') + R"("})",
       {.maxBytes = 64},
       "json: manifest groter dan 64 bytes"},
      {"files within the memory", files(100, 4000), {.maxMemory = 2 * kMiB}, ""},
      {"files beyond the memory",
       files(1000, 4000),
       {.maxMemory = 2 * kMiB},
       "json: manifest vraagt meer dan " + std::to_string(2 * kMiB) + " bytes geheugen"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reading uses up a Text, so each decoder gets its own.
    Text plain(c.doc), compact(c.doc);
    Result<Manifest> m = ManifestFromReader(plain, c.limits);
    Result<CompactManifest> cm = CompactManifestFromReader(compact, c.limits);
    EXPECT_EQ(m ? "" : m.error().Message(), c.want);
    EXPECT_EQ(cm ? "" : cm.error().Message(), c.want);
    // Comparing the counts makes sense only if both succeeded; a failure in one of them has
    // already been reported by the checks above.
    if (m && cm) {
      EXPECT_EQ(cm->Files.size(), m->Files.size());
    }
  }
}

}  // namespace
}  // namespace tb::protocol
