/*
 * Checks that the pairing state, the rollback status and the secret files keep an exact form in
 * JSON and on disk. The JSON tests compare dumped text byte for byte, and the state is also parsed
 * back and compared. The file tests first create dataDir, then either let the server functions
 * write there or plant content themselves, and read back text, mode and link status. Together they
 * pin what counts as missing, empty or broken input.
 */
#include "server/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/file.h"
#include "fixture.h"

namespace tb::server {
namespace {

namespace fs = std::filesystem;

// lstat looks at the entry itself, so a symlink would show its own mode and not that of its
// target. The mask drops the file type and keeps the permission bits, so the result compares
// directly with 0600. If lstat fails the test goes on with mode 0.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(StateJson, KeysInFieldOrderEmptyOnesLeftOut) {
  struct Case {
    State s;
    std::string json;
  };
  // Half a second, 500000000 ns, is written as ".5": the fraction has no trailing zeros, and a
  // whole second has no fraction at all.
  for (const Case& c : std::initializer_list<Case>{
           {State{"https://t.example", "tbkp_k", "inst", Time::FromUnix(1700000000, 500000000)},
            R"({"tessik_url":"https://t.example","key":"tbkp_k","instance_id":"inst",)"
            R"("connected_at":"2023-11-14T22:13:20.5Z"})"},
           // After a disconnect: no key, the zero time.
           {State{"https://t.example", "", "inst", Time()},
            R"({"tessik_url":"https://t.example","instance_id":"inst",)"
            R"("connected_at":"0001-01-01T00:00:00Z"})"},
           {State{}, R"({"connected_at":"0001-01-01T00:00:00Z"})"},
       }) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(ToJson(c.s).dump(), c.json);
    Result<State> back = StateFromJson(nlohmann::json::parse(c.json));
    // Keys left out come back as empty strings, so the shorter documents also compare equal to the
    // state they came from.
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.s);
  }
}

TEST(StateJson, ConnectedNeedsAddressKeyAndInstance) {
  // The time is zero in all four states, so only the three strings decide; each of the later lines
  // blanks one of them.
  EXPECT_TRUE((State{"u", "k", "i", {}}).Connected());
  EXPECT_FALSE((State{"u", "k", "", {}}).Connected());
  EXPECT_FALSE((State{"u", "", "i", {}}).Connected());
  EXPECT_FALSE((State{"", "k", "i", {}}).Connected());
}

TEST(StateJson, RollbackStatus) {
  // "state" and "at" are written even for a default status, while an empty archive and error are
  // left out.
  EXPECT_EQ(ToJson(RollbackStatus{}).dump(), R"({"state":"idle","at":"0001-01-01T00:00:00Z"})");
  EXPECT_EQ(ToJson(RollbackStatus{"failed", "tessik-20260101-000000.tar.gz", "kapot",
                                  Time::FromUnix(1767225600, 0)})
                .dump(),
            R"({"state":"failed","archive":"tessik-20260101-000000.tar.gz","error":"kapot",)"
            R"("at":"2026-01-01T00:00:00Z"})");
}

class StateFiles : public ServerTest {};

TEST_F(StateFiles, SaveWritesIndentedOwnerOnlyWithoutLineFeed) {
  ASSERT_TRUE(MakeDirs(dataDir, 0750));
  State s{"http://t", "tbkp_k", "inst", Time::FromUnix(1700000000, 0)};
  ASSERT_TRUE(SaveState(dataDir, s));
  auto text = ReadFile(dataDir / "state.json");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\n  \"tessik_url\": \"http://t\",\n  \"key\": \"tbkp_k\",\n  \"instance_id\": "
            "\"inst\",\n  \"connected_at\": \"2023-11-14T22:13:20Z\"\n}");
  EXPECT_EQ(ModeOf(dataDir / "state.json"), 0600U);
  // No temporary file may stay behind next to the state after a successful save.
  EXPECT_FALSE(fs::exists(dataDir / "state.json.tmp"));
  auto back = LoadState(dataDir);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
}

TEST_F(StateFiles, LoadState) {
  ASSERT_TRUE(MakeDirs(dataDir, 0750));
  // A missing file is the normal case before any pairing and loads as a default state. An empty
  // file, further down, is an error.
  auto missing = LoadState(dataDir);
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, State{});

  struct Case {
    std::string text;
    bool ok;
    bool connected;
  };
  // JSON null and unknown keys load without error. Text that does not parse, a key of the wrong
  // type and an unreadable time do not.
  for (const Case& c : std::initializer_list<Case>{
           {R"({"tessik_url":"http://t","key":"k","instance_id":"i"})", true, true},
           {R"({"tessik_url":"http://t","key":"k","instance_id":""})", true, false},
           {R"({"tessik_url":"http://t","key":"k","extra":[1]})", true, false},
           {"null", true, false},
           {"", false, false},
           {"{", false, false},
           {R"({"key":5})", false, false},
           {R"({"connected_at":"gisteren"})", false, false},
       }) {
    SCOPED_TRACE(c.text);
    File(dataDir / "state.json", c.text);
    auto s = LoadState(dataDir);
    ASSERT_EQ(s.has_value(), c.ok);
    if (s) {
      EXPECT_EQ(s->Connected(), c.connected);
    } else {
      // The message begins with the full path, so the user can see which file to mend.
      EXPECT_TRUE(s.error().Message().starts_with((dataDir / "state.json").string() + ": "));
    }
  }
}

TEST_F(StateFiles, SecretFile) {
  ASSERT_TRUE(MakeDirs(dataDir, 0750));
  fs::path p = dataDir / "admin.token";
  auto made = SecretFile(dataDir, "admin.token", AdminTokenPrefix);
  ASSERT_TRUE(made);
  // 52 is the 4 characters of "tba_" plus 48 hex digits.
  ASSERT_EQ(made->size(), 52U);
  EXPECT_TRUE(made->starts_with("tba_"));
  // The search starts at 4 because the prefix has characters that are not hex digits.
  EXPECT_EQ(made->find_first_not_of("0123456789abcdef", 4), std::string::npos);
  EXPECT_EQ(*ReadFile(p), *made + "\n");
  EXPECT_EQ(ModeOf(p), 0600U);

  struct Case {
    std::string content;
    std::string want;  // empty: a new value
  };
  // Blanks are cut from both ends only, so those between the words stay. A file with nothing but
  // blanks counts as empty and gets a new value.
  for (const Case& c : std::initializer_list<Case>{
           {" mijn eigen token \n\n", "mijn eigen token"},
           {"  \n\t", ""},
           {"", ""},
       }) {
    SCOPED_TRACE(c.content);
    File(p, c.content);
    auto v = SecretFile(dataDir, "admin.token", AdminTokenPrefix);
    ASSERT_TRUE(v);
    if (c.want.empty()) {
      EXPECT_TRUE(v->starts_with("tba_"));
      EXPECT_EQ(v->size(), 52U);
      EXPECT_EQ(*ReadFile(p), *v + "\n");
    } else {
      EXPECT_EQ(*v, c.want);
      EXPECT_EQ(*ReadFile(p), c.content);  // used as it is, not rewritten
    }
  }
}

TEST_F(StateFiles, PlantedLinksAreNotFollowed) {
  ASSERT_TRUE(MakeDirs(dataDir, 0750));
  File(root / "elsewhere", "geheim van een ander\n");
  fs::create_symlink(root / "elsewhere", dataDir / "admin.token");
  fs::create_symlink(root / "elsewhere", dataDir / "state.json");

  // The link is replaced by a regular file with a new token. Its target is neither used as the
  // token nor overwritten.
  auto token = SecretFile(dataDir, "admin.token", AdminTokenPrefix);
  ASSERT_TRUE(token);
  EXPECT_TRUE(token->starts_with("tba_"));
  EXPECT_FALSE(fs::is_symlink(dataDir / "admin.token"));
  EXPECT_EQ(*ReadFile(root / "elsewhere"), "geheim van een ander\n");
  // A link has to be an error here: treated as a missing file, it would load as an unpaired state
  // without any complaint.
  EXPECT_FALSE(LoadState(dataDir));
}

TEST_F(StateFiles, ReadAdminTokenNeverCreatesTheFile) {
  ASSERT_TRUE(MakeDirs(dataDir, 0750));
  // Unlike SecretFile, which generates a token, this call reports the missing file and leaves the
  // directory as it was.
  auto missing = ReadAdminToken(dataDir);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_FALSE(fs::exists(dataDir / "admin.token"));
  File(dataDir / "admin.token", "\t tba_abc \n");
  EXPECT_EQ(ReadAdminToken(dataDir).value_or(""), "tba_abc");
}

}  // namespace
}  // namespace tb::server
