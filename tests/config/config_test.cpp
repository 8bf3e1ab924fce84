/*
 * Writes small YAML files into a temporary directory and checks the records and error messages
 * that loading them gives. Load yields the settings alone, LoadFile adds the offsite, guard and
 * tls mappings, and LoadClientFile reads tls but passes over offsite. Expected settings start from
 * DefaultConfig, so a case names just the fields it changes. Most failures are compared with the
 * full Dutch message, in which a leading path marks a reading error as against a failed check on
 * the finished settings. The last tests take the duration text on its own, without a file.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <limits>

#include "base/text.h"
#include "config/defaults.h"
#include "testutil/tempdir.h"

namespace tb::config {
namespace {

using namespace std::chrono_literals;

// These values are what a file gets for each setting it leaves out, so the other tests compare
// with DefaultConfig instead of repeating them.
TEST(ConfigDefaults, FillsEveryZeroField) {
  Config c = DefaultConfig();
  EXPECT_EQ(c.Listen, "0.0.0.0:8080");
  EXPECT_EQ(c.PublicURL, "");
  EXPECT_EQ(c.DataDir, "/var/lib/tessik-backup");
  EXPECT_EQ(c.ArchiveInterval, 24h);
  EXPECT_EQ(c.RetentionDays, 30);
  EXPECT_EQ(c.MinFreeMB, 1024);
  EXPECT_EQ(c.RateLimitKiB, 1024);
  EXPECT_EQ(c.FullSyncInterval, 1h);
  EXPECT_EQ(c.MinSyncInterval, 10s);
  // The defaults have to pass their own check, since an empty or missing file is loaded to exactly
  // this record.
  EXPECT_TRUE(c.Validate());
}

// The fixture supplies dir_ and Write. Write returns the path of the file, so its result can go
// straight into a loader, and the loops write config.yml anew for each case.
class ConfigLoadTest : public testutil::TempDirTest {};

// Each case compares the whole record, so a key that also disturbs another field fails the test
// too.
TEST_F(ConfigLoadTest, Values) {
  struct Case {
    std::string_view name, text;
    // A plain function pointer: the lambdas in the table convert to it as long as they capture
    // nothing.
    void (*change)(Config&);  // applied to the defaults to get the expected record
  };
  // For the numbers a written 0 means "not set": retention_days: 0 gives the default 30 and
  // min_free_mb: 0 gives 1024. An empty text does the same for a duration.
  const Case cases[] = {
      {"empty file", "", [](Config&) {}},
      {"comments only", "# niets\n", [](Config&) {}},
      {"only public_url", "public_url: https://b.lan\n",
       [](Config& c) { c.PublicURL = "https://b.lan"; }},
      {"zeros mean default",
       "retention_days: 0\narchive_interval: 0\nmin_free_mb: 0\nfull_sync_interval: \"\"\n",
       [](Config&) {}},
      {"negatives clamp", "retention_days: -5\nrate_limit_kib: -1\nmin_free_mb: -3\n",
       [](Config& c) {
         // A negative number ends as 0 here, a result that a written 0 cannot give because it is
         // replaced by the default 30.
         c.RetentionDays = 0;
         c.RateLimitKiB = 0;
         c.MinFreeMB = -3;  // passed on unchanged
       }},
      {"day form", "archive_interval: 7d\nfull_sync_interval: ' +2d '\nmin_sync_interval: 90s\n",
       [](Config& c) {
         // A day counts as 24 hours, so 7d is 7 * 24 = 168h. The blanks and the plus sign in ' +2d
         // ' are accepted and leave 48h.
         c.ArchiveInterval = 168h;
         c.FullSyncInterval = 48h;
         c.MinSyncInterval = 90s;
       }},
      {"nulls leave the default",
       "listen: ~\npublic_url:\narchive_interval: null\nretention_days: ~\n", [](Config&) {}},
      {"yes and true are text", "data_dir: yes\nlisten: 'true'\n",
       [](Config& c) {
         // A field of type text takes the scalar as it was written, so yes is not turned into a
         // boolean and then into some other spelling.
         c.DataDir = "yes";
         c.Listen = "true";
       }},
      {"unknown keys ignored", "color: [1, 2]\nlisten: :9\n8: x\n",
       [](Config& c) { c.Listen = ":9"; }},
  };
  for (const Case& c : cases) {
    Result<Config> got = Load(Write("config.yml", c.text));
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    Config want = DefaultConfig();
    // The change is applied to a fresh set of defaults, so one case cannot leak into the next.
    c.change(want);
    EXPECT_EQ(*got, want) << c.name;
  }
}

TEST_F(ConfigLoadTest, Errors) {
  const std::string path = (dir_ / "config.yml").string();
  struct Case {
    std::string_view text;
    std::string want;
  };
  // The number 99999999999999999999 does not fit in 64 bits and is refused instead of being cut
  // down. 200000d is a well-formed day count, but it exceeds the largest Duration, which lies
  // between 106751 and 106752 days.
  const Case cases[] = {
      // Decoder errors name the file.
      {"archive_interval: 1.5d\n", path + ": ongeldige duur \"1.5d\""},
      {"archive_interval: 3600\n", path + ": ongeldige duur \"3600\""},
      {"archive_interval: 7dd\n", path + ": ongeldige duur \"7dd\""},
      {"full_sync_interval: 200000d\n", path + ": ongeldige duur \"200000d\""},
      {"listen: :1\nretention_days: dertig\n",
       path + ": regel 2: retention_days: \"dertig\" is geen geheel getal"},
      {"min_free_mb: \"30\"\n", path + ": regel 1: min_free_mb: \"30\" is geen geheel getal"},
      {"rate_limit_kib: 1.5\n", path + ": regel 1: rate_limit_kib: \"1.5\" is geen geheel getal"},
      {"retention_days: 99999999999999999999\n",
       path + ": regel 1: retention_days: \"99999999999999999999\" is geen geheel getal"},
      {"archive_interval: [1h]\n", path + ": regel 1: archive_interval: verwacht een duur"},
      {"listen:\n  host: x\n", path + ": regel 2: listen: verwacht een tekst"},
      {"listen: :1\nlisten: :2\n", path + ": regel 2: sleutel \"listen\" komt twee keer voor"},
      {"- listen\n", path + ": regel 1: verwacht regels van de vorm sleutel: waarde"},
      // Validation errors do not.
      {"archive_interval: 500ms\n", "archive_interval moet minstens 1s zijn"},
      {"archive_interval: -1d\n", "archive_interval moet minstens 1s zijn"},
      {"min_sync_interval: -1s\n", "full_sync_interval moet minstens 1s zijn"},
      {"full_sync_interval: 999ms\n", "full_sync_interval moet minstens 1s zijn"},
      {"public_url: HTTP://b.lan\n", "public_url moet met http:// of https:// beginnen"},
      {"public_url: 30\n", "public_url moet met http:// of https:// beginnen"},
  };
  // The file itself is readable in each case, so a failure comes from its content.
  for (const Case& c : cases) {
    Result<Config> got = Load(Write("config.yml", c.text));
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().Message(), c.want) << c.text;
  }
}

// Text that is not valid YAML, here a list that is not closed, still has to lead the user to the
// file and the line.
TEST_F(ConfigLoadTest, SyntaxErrorNamesFileAndPosition) {
  std::string path = Write("config.yml", "listen: :1\npublic_url: [x\n");
  Result<Config> got = Load(path);
  ASSERT_FALSE(got);
  // Only the start is compared, so the test does not depend on the wording that follows the
  // position.
  EXPECT_TRUE(got.error().Message().starts_with(path + ": regel ")) << got.error().Message();
}

TEST_F(ConfigLoadTest, MissingAndUnreadable) {
  // No file at all is a valid setup: the result is a success with the defaults, not an error.
  Result<Config> missing = Load((dir_ / "nope.yml").string());
  ASSERT_TRUE(missing) << missing.error().Message();
  EXPECT_EQ(*missing, DefaultConfig());

  // A directory in place of the file is a read error, not "missing".
  Result<Config> dir = Load(dir_.string());
  ASSERT_FALSE(dir);
  // The system error has to survive in the Error, so that a caller can tell this case from others
  // without reading the message.
  EXPECT_EQ(ErrnoOf(dir.error()), EISDIR);
}

// The name retention_days occurs in both places with its own meaning: the 90 inside offsite must
// end up in the Offsite record and leave RetentionDays of the settings at its default. The unknown
// key storage_class is passed over.
TEST_F(ConfigLoadTest, TheOffsiteMappingBesideTheSettings) {
  std::string path = Write("config.yml",
                           "public_url: https://backup.lan\n"
                           "offsite:\n"
                           "  endpoint: http://127.0.0.1:9000\n"
                           "  region: eu-central-1\n"
                           "  bucket: tessik-backups\n"
                           "  path_style: true\n"
                           "  prefix: instance-a/\n"
                           "  access_key_id: AKIDEXAMPLE\n"
                           "  secret_access_key_file: /etc/tessik-backup/offsite.secret\n"
                           "  retention_days: 90\n"
                           "  age_recipients:\n"
                           "    - age1one\n"
                           "    - age1two\n"
                           "  object_lock_days: 30\n"
                           "  storage_class: ignored\n");
  Result<File> f = LoadFile(path);
  ASSERT_TRUE(f) << f.error().Message();
  // Only PublicURL differs from the defaults, so the comparison also proves that nothing from the
  // nested mapping reached the settings.
  Config settings = DefaultConfig();
  settings.PublicURL = "https://backup.lan";
  EXPECT_EQ(f->Settings, settings);
  // This has to be an ASSERT, because the comparison further on dereferences the optional.
  ASSERT_TRUE(f->Offsite.has_value());
  const Offsite want{.Endpoint = "http://127.0.0.1:9000",
                     .Region = "eu-central-1",
                     .Bucket = "tessik-backups",
                     .PathStyle = true,
                     .Prefix = "instance-a/",
                     .AccessKeyID = "AKIDEXAMPLE",
                     .SecretAccessKeyFile = "/etc/tessik-backup/offsite.secret",
                     .RetentionDays = 90,
                     .AgeRecipients = {"age1one", "age1two"},
                     .ObjectLockDays = 30};
  EXPECT_EQ(*f->Offsite, want);
  // The settings alone are the same.
  Result<Config> c = Load(path);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(*c, settings);

  // Without the mapping, or without the file, nothing goes off-site.
  for (const std::string& p : {Write("none.yml", "public_url: https://backup.lan\n").string(),
                               Write("null.yml", "offsite:\n").string(),
                               Write("empty.yml", "").string(), (dir_ / "missing.yml").string()}) {
    SCOPED_TRACE(p);
    // The same variable is assigned again, so the Offsite of the first file has to be gone from
    // the result. An offsite key without a value counts as absent, not as an empty mapping.
    f = LoadFile(p);
    ASSERT_TRUE(f) << f.error().Message();
    EXPECT_FALSE(f->Offsite.has_value());
  }
}

// Only shapes and types are checked while reading; the messages name the
// field, and the settings alone (what client commands read) pass by them.
TEST_F(ConfigLoadTest, OffsiteShapeErrors) {
  struct Case {
    std::string text, message;
  };
  const Case cases[] = {
      {"offsite: [1, 2]\n", "regel 1: offsite: verwacht regels van de vorm sleutel: waarde"},
      {"offsite: on\n", "regel 1: offsite: verwacht regels van de vorm sleutel: waarde"},
      {"offsite:\n  region: [a]\n", "regel 2: offsite.region: verwacht een tekst"},
      {"offsite:\n  path_style: yes\n", "regel 2: offsite.path_style: verwacht true of false"},
      {"offsite:\n  path_style: 'true'\n", "regel 2: offsite.path_style: verwacht true of false"},
      {"offsite:\n  retention_days: '90'\n",
       "regel 2: offsite.retention_days: verwacht een geheel getal"},
      {"offsite:\n  retention_days: [90]\n",
       "regel 2: offsite.retention_days: verwacht een geheel getal"},
      {"offsite:\n  age_recipients: age1one\n",
       "regel 2: offsite.age_recipients: verwacht een lijst van teksten"},
      {"offsite:\n  age_recipients:\n    - [age1one]\n",
       "regel 3: offsite.age_recipients: verwacht een lijst van teksten"},
      {"offsite:\n  object_lock_days: 1d\n",
       "regel 2: offsite.object_lock_days: verwacht een geheel getal"},
      {"offsite:\n  bucket: a\n  bucket: b\n",
       "regel 3: offsite: sleutel \"bucket\" komt twee keer voor"},
      {"offsite:\n  ~: a\n", "regel 2: offsite: een sleutel moet een tekst zijn"},
      {"offsite:\n  secret_access_key:\n    geheim\n",
       "regel 2: offsite.secret_access_key wordt niet gelezen; zet de sleutel in een eigen "
       "bestand en noem dat bij offsite.secret_access_key_file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string path = Write("config.yml", c.text);
    Result<File> f = LoadFile(path);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().Message(), path + ": " + c.message);
    // A secret written straight into the file must not travel on into logs or terminals through
    // the error text.
    EXPECT_EQ(f.error().Message().find("geheim"), std::string::npos);
    Result<Config> settings = Load(path);
    ASSERT_TRUE(settings) << settings.error().Message();
    // The same file loads through Load with plain defaults, which shows that the mistake in
    // offsite has no effect on it.
    EXPECT_EQ(*settings, DefaultConfig());
  }
}

// The guard is read from the file alone; a mapping that cannot be meant
// stops the start rather than protecting less than was written.
TEST_F(ConfigLoadTest, TheGuardMapping) {
  // keepDays is compared for the cases that load; the failing ones carry 0 as a filler.
  struct Case {
    std::string text;
    int64_t keepDays;
    std::string message;  // empty: read
  };
  // Without the mapping, or with an empty one, KeepDays is 0, and the top-level retention_days: 3
  // does not change that. The range error for -1 has no line number, whereas the errors about type
  // and shape do.
  const Case cases[] = {
      {"guard:\n  keep_days: 14\n", 14, ""},
      {"guard:\n", 0, ""},
      {"retention_days: 3\n", 0, ""},
      {"guard:\n  keep_days: -1\n", 0, "guard.keep_days: geef een geheel getal van 0 of meer"},
      {"guard:\n  keep_days: '14'\n", 0, "regel 2: guard.keep_days: verwacht een geheel getal"},
      {"guard: 14\n", 0, "regel 1: guard: verwacht regels van de vorm sleutel: waarde"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string path = Write("config.yml", c.text);
    Result<File> f = LoadFile(path);
    // An empty message selects the branch for success, so a failing case must have its message
    // filled in.
    if (c.message.empty()) {
      ASSERT_TRUE(f) << f.error().Message();
      EXPECT_EQ(f->Guard.KeepDays, c.keepDays);
    } else {
      ASSERT_FALSE(f);
      EXPECT_EQ(f.error().Message(), path + ": " + c.message);
    }
  }
}

// The tls: mapping: read by the service and by the client subcommands,
// which read no other mapping, so that a mistake in offsite: does not stop
// them; a certificate without its key is refused, never taken for plain
// HTTP.
TEST_F(ConfigLoadTest, TheTLSMapping) {
  // The key protocols is unknown and stands in this text to show that it is passed over in this
  // mapping as well.
  const std::string full =
      "tls:\n"
      "  cert_file: /etc/tessik-backup/cert.pem\n"
      "  key_file: /etc/tessik-backup/key.pem\n"
      "  ca_file: /etc/tessik-backup/ca.pem\n"
      "  protocols: ignored\n";
  const TLS want{.CertFile = "/etc/tessik-backup/cert.pem",
                 .KeyFile = "/etc/tessik-backup/key.pem",
                 .CAFile = "/etc/tessik-backup/ca.pem"};
  // Both loaders have the same signature, which is what lets auto* take them from one list.
  // Running the same checks through both keeps the service and the client subcommands in step.
  for (auto* load : {&LoadFile, &LoadClientFile}) {
    Result<File> f = load(Write("config.yml", full));
    ASSERT_TRUE(f) << f.error().Message();
    ASSERT_TRUE(f->TLS.has_value());
    EXPECT_EQ(*f->TLS, want);
    // A tls key without a value leaves the optional empty, the same as no mapping at all.
    f = load(Write("config.yml", "tls:\n"));
    ASSERT_TRUE(f) << f.error().Message();
    EXPECT_FALSE(f->TLS.has_value());
  }

  // LoadFile would refuse offsite: [1] for its shape. Here the load succeeds, and Offsite stays
  // empty instead of holding a half-read record.
  Result<File> client = LoadClientFile(Write("config.yml", full + "offsite: [1]\n"));
  ASSERT_TRUE(client) << client.error().Message();
  EXPECT_FALSE(client->Offsite.has_value());

  struct Case {
    std::string text, message;
  };
  const Case cases[] = {
      {"tls: [a]\n", "regel 1: tls: verwacht regels van de vorm sleutel: waarde"},
      {"tls:\n  cert_file: [a]\n", "regel 2: tls.cert_file: verwacht een tekst"},
      {"tls:\n  cert_file: c.pem\n", "regel 2: tls.key_file ontbreekt"},
      {"tls:\n  key_file: k.pem\n  cert_file: ' '\n", "regel 2: tls.cert_file ontbreekt"},
      {"tls:\n  ca_file: ca.pem\n", "regel 2: tls.cert_file ontbreekt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string path = Write("config.yml", c.text);
    for (auto* load : {&LoadFile, &LoadClientFile}) {
      Result<File> f = load(path);
      ASSERT_FALSE(f);
      EXPECT_EQ(f.error().Message(), path + ": " + c.message);
    }
  }
}

// The settings are read and checked before the mappings, wherever the
// mapping stands in the file.
TEST_F(ConfigLoadTest, SettingsErrorsComeFirst) {
  // The path is built before any file is written, because the expected messages in the table need
  // it.
  const std::string path = (dir_ / "config.yml").string();
  struct Case {
    std::string text, message;
  };
  const Case cases[] = {
      {"offsite: [1]\nretention_days: x\n",
       path + ": regel 2: retention_days: \"x\" is geen geheel getal"},
      {"offsite: [1]\narchive_interval: 1ms\n", "archive_interval moet minstens 1s zijn"},
      {"offsite: [1]\noffsite: [2]\n", path + ": regel 2: sleutel \"offsite\" komt twee keer voor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<File> f = LoadFile(Write("config.yml", c.text));
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().Message(), c.message);
  }
}

// Covers both forms, a whole number of days with d and a duration with units such as 1.5h. The two
// do not mix: 1.5d is refused, and so is a bare number other than 0.
TEST(ConfigDuration, Parse) {
  struct Case {
    std::string_view text;
    // The optional separates "expects 0s" from "expects an error": 0d holds a value that happens
    // to be zero, so it takes the success branch.
    std::optional<Duration> want;  // nullopt: "ongeldige duur" with the trimmed text
  };
  // The sign is treated per form: -5m parses, but -1d does not. 106752d is 9223372800 seconds,
  // just more than 64-bit nanoseconds can hold (about 9223372036 seconds).
  const Case cases[] = {
      {" 2d\t", 48h}, {"+2d", 48h}, {"0d", 0s},   {"0", 0s}, {"1.5h", 90min}, {"-5m", -5min},
      {"-1d", {}},    {"", {}},     {"1.5d", {}}, {"d", {}}, {"3600", {}},    {"106752d", {}},
  };
  for (const Case& c : cases) {
    Result<Duration> got = ParseDuration(c.text);
    if (c.want) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().Message();
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      // The message quotes the text without its outer blanks, so the expected text is trimmed in
      // the same way.
      std::string trimmed(TrimSpace(c.text));
      EXPECT_EQ(got.error().Message(), "ongeldige duur \"" + trimmed + "\"");
    }
  }
  // The largest day count that fits still parses.
  EXPECT_TRUE(ParseDuration("106751d"));
}

// Whatever FormatDuration writes must parse back to the same value, or a stored setting would
// drift. The list has single nanoseconds, whole days, 49h just past two days, 90061s (1 day, 1
// hour, 1 minute and 1 second) and the largest value.
TEST(ConfigDuration, FormatParseRoundTrip) {
  for (Duration d :
       {Duration{0}, Duration{1}, Duration{999}, Duration{1500ms}, Duration{24h}, Duration{48h},
        Duration{49h}, Duration{90061s}, Duration{106751 * 24h}, Duration::max()}) {
    Result<Duration> back = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(back) << FormatDuration(d);
    EXPECT_EQ(*back, d) << FormatDuration(d);
  }
}

TEST(ConfigDuration, YamlHooks) {
  // Starts at a value other than zero, so that "left alone" can be told from "set to 0".
  Duration d = 5s;
  ASSERT_TRUE(UnmarshalYAML("  ", d));
  EXPECT_EQ(d, 5s);  // empty leaves the value alone
  // A negative day count passes here, though ParseDuration refuses -1d. That is why
  // archive_interval: -1d in a file fails on the minimum of 1s and not as an invalid duration.
  ASSERT_TRUE(UnmarshalYAML("-2d", d));
  EXPECT_EQ(d, -48h);
  Result<void> bad = UnmarshalYAML(" 1x ", d);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "ongeldige duur \"1x\"");

  // This form writes out all the units below the largest, unlike the text that Get gives for a
  // setting, where the same 24 hours read 24h.
  EXPECT_EQ(MarshalYAML(24h), "24h0m0s");
  EXPECT_EQ(MarshalYAML(500ms), "500ms");
  EXPECT_EQ(MarshalYAML(0s), "0s");
}

}  // namespace
}  // namespace tb::config
