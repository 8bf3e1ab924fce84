/*
 * Covers the settings that can be changed while the service runs, from one field up to a whole
 * save. Set and Get handle a single key as text, Apply lays an Overlay of such texts over a
 * Config, and Change works out what a save stores, what runs at once and whether a restart is
 * needed. SaveSettings and LoadSettings carry the Overlay through settings.yml. The rule that ties
 * them together is that the config file followed by the stored overlay must give the same settings
 * at the next start.
 */
#include "config/fields.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "config/defaults.h"
#include "testutil/tempdir.h"

namespace tb::config {
namespace {

using namespace std::chrono_literals;

// Set, Change and Flaws have to give the same text for an address without a host, so the tests
// share it.
constexpr std::string_view kNoHost =
    "public_url moet een host bevatten, bijvoorbeeld http://backup.lan:8080";

// The order of the table is part of the check. Keys are matched by exact case, and data_dir is
// left out, so it cannot be changed through this table.
TEST(ConfigFields, TableAndJson) {
  std::vector<std::string_view> keys;
  for (const Field& f : SettableFields) keys.push_back(f.Key);
  EXPECT_EQ(keys, (std::vector<std::string_view>{
                      "public_url", "archive_interval", "retention_days", "min_free_mb",
                      "rate_limit_kib", "full_sync_interval", "min_sync_interval", "listen"}));
  EXPECT_EQ(FieldByKey("PUBLIC_URL"), nullptr);
  EXPECT_EQ(FieldByKey("data_dir"), nullptr);
  ASSERT_NE(FieldByKey("listen"), nullptr);

  // ordered_json keeps the members in the order in which they were added, so the dump can be
  // compared as text. The restart member is absent here and appears for listen, where it is true.
  EXPECT_EQ(nlohmann::ordered_json(*FieldByKey("public_url")).dump(),
            R"({"key":"public_url","label":"Publiek adres",)"
            R"("help":"Waar Tessik deze server bereikt, bijvoorbeeld http://backup.lan:8080.",)"
            R"("kind":"text"})");
  EXPECT_EQ(nlohmann::ordered_json(*FieldByKey("listen")).dump(),
            R"({"key":"listen","label":"Luisteradres",)"
            R"("help":"Adres en poort van de webinterface en API. Geldt na een herstart.",)"
            R"("kind":"text","restart":true})");
}

// Get after Set shows the normal form of what was typed, which need not be the same text.
TEST(ConfigFields, SetThenGet) {
  struct Case {
    std::string_view key, value, want;  // want: Get(key) afterwards, or the error text
    bool ok = true;
  };
  // One day comes back as 24h, however it was typed: 1d, 24h or 1440m (1440 / 60 = 24). 7d keeps
  // the day form. Here a 0 for retention_days stays 0, unlike in config.yml, where it means the
  // default. Slashes at the end of an address are dropped, which is how http:/ becomes http: and
  // has no scheme left that Validate accepts.
  const Case cases[] = {
      {"retention_days", "0", "0"},
      {"retention_days", " 14 ", "14"},
      {"retention_days", "-1", "retention_days: geef een geheel getal van 0 of meer", false},
      {"min_free_mb", "1e3", "min_free_mb: geef een geheel getal van 0 of meer", false},
      {"rate_limit_kib", "+5", "5"},
      {"archive_interval", "7d", "7d"},
      {"archive_interval", "24h", "24h"},
      {"archive_interval", "1d", "24h"},
      {"archive_interval", "1440m", "24h"},
      {"archive_interval", "1.5d", "archive_interval: ongeldige duur \"1.5d\"", false},
      {"full_sync_interval", "-1d", "full_sync_interval: ongeldige duur \"-1d\"", false},
      {"min_sync_interval", "0", "0s"},
      {"listen", "8080", "listen: verwacht host:poort, bijvoorbeeld 0.0.0.0:8080", false},
      {"listen", "a:8[0", "listen: verwacht host:poort, bijvoorbeeld 0.0.0.0:8080", false},
      {"listen", "[a[b]:80", "listen: verwacht host:poort, bijvoorbeeld 0.0.0.0:8080", false},
      {"listen", " :9090 ", ":9090"},
      {"listen", "[::1]:80", "[::1]:80"},
      {"public_url", "http://b.lan:8080//", "http://b.lan:8080"},
      {"public_url", "  ", ""},
      {"public_url", "ftp://b.lan", "ftp://b.lan"},  // the scheme is Validate's concern
      // Kept as "http:", these would be refused for a scheme they do have.
      {"public_url", "http://", kNoHost, false},
      {"public_url", " https://// ", kNoHost, false},
      {"public_url", "http:/", "http:"},  // no http:// indeed: Validate says so
      {"data_dir", "/x", "onbekende instelling \"data_dir\"", false},
      {"Listen", ":1", "onbekende instelling \"Listen\"", false},
  };
  for (const Case& c : cases) {
    Config cfg = DefaultConfig();
    // The old address is not empty, so the case that sets blanks proves that the field was really
    // cleared.
    cfg.PublicURL = "http://old";
    Config before = cfg;
    Result<void> r = cfg.Set(c.key, c.value);
    if (c.ok) {
      ASSERT_TRUE(r) << c.key << "=" << c.value << ": " << r.error().Message();
      EXPECT_EQ(cfg.Get(c.key), c.want) << c.key << "=" << c.value;
    } else {
      ASSERT_FALSE(r) << c.key << "=" << c.value;
      EXPECT_EQ(r.error().Message(), c.want);
      // A refused value must leave the whole record as it was, because the caller goes on using
      // it.
      EXPECT_EQ(cfg, before);
    }
  }
}

// Get reads more than Set may write: data_dir has a value here although Set refuses the key. An
// unknown key gives an empty text, which looks the same as a setting that is empty.
TEST(ConfigFields, GetStoredForms) {
  Config c = DefaultConfig();
  c.ArchiveInterval = 1500ms;
  EXPECT_EQ(c.Get("data_dir"), "/var/lib/tessik-backup");
  EXPECT_EQ(c.Get("archive_interval"), "1.5s");
  EXPECT_EQ(c.Get("full_sync_interval"), "1h");
  EXPECT_EQ(c.Get("min_free_mb"), "1024");
  EXPECT_EQ(c.Get("nope"), "");
}

// Apply has two ways to fail, a value that does not parse and a result that Validate refuses. In
// both, the valid 12h beside it must not stay behind in the record.
TEST(ConfigFields, ApplyIsAllOrNothing) {
  struct Case {
    Overlay overlay;
    std::string err;  // empty: succeeds
  };
  // The interval 0s parses well and fails only on the check of the whole record, so its message
  // has the form of a validation error.
  const Case cases[] = {
      {{{"archive_interval", "12h"}, {"retention_days", "-1"}},
       "retention_days: geef een geheel getal van 0 of meer"},
      {{{"archive_interval", "12h"}, {"full_sync_interval", "0s"}},
       "full_sync_interval moet minstens 1s zijn"},
      {{{"public_url", "ftp://b.lan"}}, "public_url moet met http:// of https:// beginnen"},
      {{{"data_dir", "/x"}}, "onbekende instelling \"data_dir\""},
      {{{"min_sync_interval", "0"}, {"archive_interval", "7d"}, {"listen", ":1"}}, ""},
  };
  for (const Case& c : cases) {
    Config cfg = DefaultConfig();
    Config before = cfg;
    Result<void> r = cfg.Apply(c.overlay);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      // An overlay can set a real 0: the interval does not fall back to its default of 10s. These
      // three checks fit the one case without an error.
      EXPECT_EQ(cfg.MinSyncInterval, 0s);
      EXPECT_EQ(cfg.ArchiveInterval, 168h);
      EXPECT_EQ(cfg.Listen, ":1");
    } else {
      ASSERT_FALSE(r) << c.err;
      EXPECT_EQ(r.error().Message(), c.err);
      EXPECT_EQ(cfg, before);
    }
  }
}

// The rules of a save meet only new values: blanks around the running
// value, or its other spellings, change nothing; a key that needs a restart
// keeps running with its old value; the overlay never gets a text that the
// next start would refuse.
TEST(ConfigChange, WhatCountsAsNew) {
  // This record stands for the running service. Some of its values would be refused if they were
  // new, which is what the cases below rely on.
  Config running = DefaultConfig();
  running.Listen = "0.0.0.0:8080";
  running.PublicURL = "http://";  // as a file may give them
  running.MinFreeMB = -5;
  struct Case {
    std::string_view name;
    // stored is the overlay saved earlier and in is what the new save sends; keys in stored that
    // are not in the save must be kept.
    Overlay stored, in;
    std::string error;   // empty: accepted
    Overlay settings{};  // the overlay to store
    bool restart = false;
  };
  // A value counts as new when it differs from the running one after parsing, so "+30" beside a
  // running 30 is no change and is stored as "30". The floor -5 passes because it already runs,
  // but -4 is new and is refused. Running values that a save would refuse are accepted and left
  // out of the overlay. Of several errors the first in key order wins: min_free_mb comes before
  // public_url.
  const Case cases[] = {
      {"blanks around the running value",
       {},
       {{"listen", " 0.0.0.0:8080 "}},
       "",
       {{"listen", "0.0.0.0:8080"}}},
      {"a new listen waits for a restart",
       {},
       {{"listen", "0.0.0.0:9090"}},
       "",
       {{"listen", "0.0.0.0:9090"}},
       true},
      {"the running listen again replaces the waiting one",
       {{"listen", "0.0.0.0:9090"}},
       {{"listen", "0.0.0.0:8080"}},
       "",
       {{"listen", "0.0.0.0:8080"}}},
      {"another spelling of the running number",
       {},
       {{"retention_days", "+30"}},
       "",
       {{"retention_days", "30"}}},
      {"running values a save would refuse, beside a change",
       {{"rate_limit_kib", "5"}},
       {{"public_url", "http://"}, {"min_free_mb", " -5"}, {"retention_days", "14"}},
       "",
       {{"rate_limit_kib", "5"}, {"retention_days", "14"}}},
      {"a new address",
       {},
       {{"public_url", "https://[::1]:8080/"}},
       "",
       {{"public_url", "https://[::1]:8080"}}},
      {"data_dir is no setting, even unchanged",
       {},
       {{"data_dir", running.DataDir}},
       "onbekende instelling \"data_dir\""},
      {"an unknown key with the empty text", {}, {{"nope", ""}}, "onbekende instelling \"nope\""},
      {"the first error in key order",
       {},
       {{"public_url", "http://:1"}, {"min_free_mb", "-6"}},
       "min_free_mb: geef een geheel getal van 0 of meer"},
      {"a new negative floor",
       {},
       {{"min_free_mb", "-4"}},
       "min_free_mb: geef een geheel getal van 0 of meer"},
      {"a port without a host", {}, {{"public_url", "http://:8080"}}, std::string(kNoHost)},
      {"a user without a host", {}, {{"public_url", "http://u@:80/x"}}, std::string(kNoHost)},
      {"a path without a host", {}, {{"public_url", "http:///x"}}, std::string(kNoHost)},
      {"empty brackets", {}, {{"public_url", "https://[]:80"}}, std::string(kNoHost)},
      {"no http:// at all",
       {},
       {{"public_url", "http:/"}},
       "public_url moet met http:// of https:// beginnen"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Changed> got = Change(running, c.stored, c.in);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
      // A refused save has no Changed to look into.
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Settings, c.settings);
    EXPECT_EQ(got->Restart, c.restart);
    // The service runs with what was stored now, except what waits for a
    // restart.
    for (const auto& [key, value] : c.in) {
      auto it = got->Settings.find(key);
      bool now = it != got->Settings.end() && !FieldByKey(key)->Restart;
      EXPECT_EQ(got->Running.Get(key), now ? it->second : running.Get(key)) << key;
    }
  }
}

// A running value that cannot work at all is named at start.
TEST(ConfigChange, Flaws) {
  struct Case {
    std::string_view publicURL;
    bool flawed;
  };
  // A port, a user, a path or a query does not make up for a missing host. An empty address is
  // fine, since it is the default.
  const Case cases[] = {
      {"", false},         {"http://b.lan", false}, {"https://[::1]", false},
      {"http://", true},   {"https://:8080", true}, {"http://u@/x", true},
      {"http://?x", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.publicURL);
    Config cfg = DefaultConfig();
    cfg.PublicURL = c.publicURL;
    cfg.MinFreeMB = -5;        // no floor is not settled, so no flaw
    cfg.Listen = "localhost";  // the start itself fails on it
    std::vector<Flaw> got = Flaws(cfg);
    if (!c.flawed) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    // The size is asserted first, because the lines below index the list.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Key, "public_url");
    EXPECT_EQ(got[0].Why.Message(), kNoHost);
  }
}

class ConfigSettingsTest : public testutil::TempDirTest {
 protected:
  // Returns the raw text of the saved file, for comparing it exactly and for showing it when a
  // check fails.
  std::string ReadBack() { return testutil::ReadAll(dir_ / "settings.yml"); }
};

// The settings form sends every field as the service runs with it. What the
// file gave passes such a save unchanged, even where a new value like it is
// refused, and the next start (the file, then the stored overlay) runs with
// the same settings. A new invalid value is still refused with its message.
TEST_F(ConfigSettingsTest, EverySettingTheFileGaveSavesUnchanged) {
  const std::string positive = "geef een geheel getal van 0 of meer";
  struct Case {
    std::string_view key, file;  // the line "key: file" in config.yml
    bool stored;                 // the overlay holds the key after the save
    std::string bad, error;      // a new value, and why a save refuses it
  };
  // retention_days: -5 is stored because loading has already turned it into 0, whereas min_free_mb
  // keeps its -5 and is left out. The 1ms for min_sync_interval passes, so the minimum of 1s does
  // not apply to it.
  const Case cases[] = {
      {"public_url", "\"http://\"", false, "https://", std::string(kNoHost)},
      {"public_url", "http://b.lan/", false, "http://:8080", std::string(kNoHost)},
      {"public_url", "http://b.lan\xff", false, "https://", std::string(kNoHost)},  // no UTF-8
      {"public_url", "https://b.lan", true, "ftp://b.lan",
       "public_url moet met http:// of https:// beginnen"},
      {"archive_interval", "7d", true, "500ms", "archive_interval moet minstens 1s zijn"},
      {"retention_days", "-5", true, "-1", "retention_days: " + positive},
      {"min_free_mb", "-5", false, "-6", "min_free_mb: " + positive},
      {"rate_limit_kib", "-1", true, "veel", "rate_limit_kib: " + positive},
      {"full_sync_interval", "90m", true, "0s", "full_sync_interval moet minstens 1s zijn"},
      {"min_sync_interval", "1ms", true, "-1s", "full_sync_interval moet minstens 1s zijn"},
      {"listen", "localhost", false, "8080",
       "listen: verwacht host:poort, bijvoorbeeld 0.0.0.0:8080"},
      {"listen", "\"[::1]:80\"", true, "[::1",
       "listen: verwacht host:poort, bijvoorbeeld 0.0.0.0:8080"},
  };
  const std::string file = (dir_ / "config.yml").string();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + ": " + std::string(c.file));
    Write("config.yml", std::string(c.key) + ": " + std::string(c.file) + "\n");
    Result<Config> loaded = Load(file);
    ASSERT_TRUE(loaded) << loaded.error().Message();
    Overlay form;
    // Builds the form from what Get returns, in the same way for each setting, so the save sees
    // all eight fields and not just the one under test.
    for (const Field& f : SettableFields) form[std::string(f.Key)] = loaded->Get(f.Key);

    Result<Changed> saved = Change(*loaded, {}, form);
    ASSERT_TRUE(saved) << saved.error().Message();
    EXPECT_EQ(saved->Running, *loaded);
    EXPECT_FALSE(saved->Restart);
    EXPECT_EQ(saved->Settings.contains(std::string(c.key)), c.stored);
    // The table has eight settings. All of them are stored, or seven when the one under test has
    // to be left to the file.
    EXPECT_EQ(saved->Settings.size(), c.stored ? 8u : 7u);

    ASSERT_TRUE(SaveSettings(dir_, saved->Settings));
    Result<Overlay> read = LoadSettings(dir_);
    ASSERT_TRUE(read) << read.error().Message();
    // Plays the next start: first the file, then the stored overlay on top. The order matters,
    // because the overlay is meant to win.
    Result<Config> next = Load(file);
    ASSERT_TRUE(next) << next.error().Message();
    ASSERT_TRUE(next->Apply(*read)) << ReadBack();
    EXPECT_EQ(*next, *loaded);
    // Saving the same form again after that start must give the same overlay, or the stored file
    // would change with each save.
    Result<Changed> again = Change(*next, *read, form);
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ(again->Settings, *read);

    // Just one key differs from the accepted form, so the error can come from nothing else.
    Overlay changed = form;
    changed[std::string(c.key)] = c.bad;
    Result<Changed> refused = Change(*loaded, {}, changed);
    ASSERT_FALSE(refused) << c.bad;
    EXPECT_EQ(refused.error().Message(), c.error);
  }
}

// Before the first save there is no settings.yml, and that has to read as "nothing changed"
// instead of stopping the start.
TEST_F(ConfigSettingsTest, MissingFileIsEmpty) {
  Result<Overlay> got = LoadSettings(dir_);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->empty());
}

TEST_F(ConfigSettingsTest, SaveWritesSortedQuotedFile) {
  // A temporary file left by an interrupted save must not get in the way of the next one, nor may
  // its content end up in the result.
  Write("settings.yml.tmp", "stale");
  ASSERT_TRUE(SaveSettings(dir_, {{"retention_days", "30"},
                                  {"archive_interval", "7d"},
                                  {"public_url", "http://b.lan:8080"},
                                  {"listen", "0.0.0.0:8080"}}));
  // The keys come out sorted, whatever order they were given in. The 30 is quoted because a plain
  // 30 reads as a number in YAML, while 7d can stand as it is.
  EXPECT_EQ(ReadBack(),
            "# Door de webinterface, API of Tessik ingesteld. Gaat boven config.yml.\n"
            "archive_interval: 7d\n"
            "listen: 0.0.0.0:8080\n"
            "public_url: http://b.lan:8080\n"
            "retention_days: \"30\"\n");
  // The word struct is needed, because stat is also the name of the function called on the next
  // line.
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "settings.yml").c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type, which st_mode holds as well. Only
  // the owner may read or write the settings.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "settings.yml.tmp"));
}

TEST_F(ConfigSettingsTest, RoundTrip) {
  // Values a plain YAML scalar would turn into something else.
  const Overlay overlays[] = {
      {},
      {{"a", "30"},
       {"b", "-1.5"},
       {"c", "true"},
       {"d", "yes"},
       {"e", "~"},
       {"f", "null"},
       {"g", ""},
       {"h", "0x1F"},
       {"i", "1:20"},
       {"j", "2024-01-02"},
       {"k", ".inf"},
       {"l", " blank "},
       {"m", "a: b"},
       {"n", "# no comment"},
       {"o", "regel\nnog een"},
       {"p", "'\"quotes\"'"},
       {"q", "- item"},
       {"r", "héé…"},
       {"30", "key is a number"},
       {"s", "[x]"},
       {"t", "{x: 1}"},
       {"u", "&anchor"},
       {"v", "*alias"},
       {"w", "!tag"}},
  };
  // Each save replaces the file completely: a key left over from the previous overlay would make
  // this comparison fail.
  for (const Overlay& o : overlays) {
    ASSERT_TRUE(SaveSettings(dir_, o));
    Result<Overlay> got = LoadSettings(dir_);
    ASSERT_TRUE(got) << got.error().Message() << "\n" << ReadBack();
    EXPECT_EQ(*got, o) << ReadBack();
  }
}

TEST_F(ConfigSettingsTest, LongValuesThatSetAcceptsSaveAndReadBack) {
  // Long enough to exhaust the stack of a matcher that recurses per character.
  const std::string values[] = {"2020-01-01:" + std::string(40000, 'a'),
                                std::string(100000, '1') + ":80"};
  for (const std::string& v : values) {
    // Cuts the trace to 12 characters, as the full value would flood the output with up to 100003
    // of them.
    SCOPED_TRACE(v.substr(0, 12));
    Config c = DefaultConfig();
    ASSERT_TRUE(c.Set("listen", v));
    // Stores what Get returns and not v itself, so the text takes the same path as a setting from
    // a real save.
    ASSERT_TRUE(SaveSettings(dir_, {{"listen", c.Get("listen")}}));
    Result<Overlay> got = LoadSettings(dir_);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, (Overlay{{"listen", v}}));
  }
}

// A file edited by hand may leave out the quotes: 14 and 0 still arrive as text. public_url
// without a value becomes an empty text that clears the address, while in config.yml it would
// leave the default.
TEST_F(ConfigSettingsTest, LoadHandWritten) {
  Write("settings.yml", "# kop\nretention_days: 14\npublic_url:\nmin_sync_interval: 0\n");
  Result<Overlay> got = LoadSettings(dir_);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got,
            (Overlay{{"retention_days", "14"}, {"public_url", ""}, {"min_sync_interval", "0"}}));

  struct Case {
    std::string_view text, want;
  };
  const Case cases[] = {
      {"listen: [x\n", "settings.yml: regel "},
      {"listen:\n  - a\n", "settings.yml: regel 2: listen: verwacht een tekst"},
      {"just text\n", "settings.yml: regel 1: verwacht regels van de vorm sleutel: waarde"},
  };
  for (const Case& c : cases) {
    Write("settings.yml", c.text);
    Result<Overlay> bad = LoadSettings(dir_);
    ASSERT_FALSE(bad) << c.text;
    // The message starts with the bare file name and not with the full path, as it does for
    // config.yml. Comparing the start is enough for the syntax error, whose further text is left
    // open.
    EXPECT_TRUE(bad.error().Message().starts_with(c.want)) << bad.error().Message();
  }
}

}  // namespace
}  // namespace tb::config
