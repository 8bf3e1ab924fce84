/*
 * Checks the dispatcher from the outside: the exit status it returns and the exact text it leaves
 * on the two output streams. Most tests go through Call, which runs Dispatch on in-memory streams
 * and packs the result into an Outcome, while Lines cuts longer texts up for checks by line.
 * Handlers are small lambdas put in a table per test. The statuses pinned here are 0 for success,
 * 1 for a handler error or output that cannot be written, and 2 for a command line answered with
 * the usage.
 */
#include "cli/dispatch.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/version.h"
#include "config/config.h"
#include "testutil/tempdir.h"

namespace tb::cli {
namespace {

struct Outcome {
  int status;
  std::string out, err;
};

// With the default empty table only names that Dispatch answers by itself can succeed. Standard
// input is empty, so a handler that read from it would meet the end at once.
Outcome Call(std::vector<std::string> args, const HandlerTable& handlers = {}) {
  std::istringstream in;
  std::ostringstream out, err;
  int status = Dispatch(args, in, out, err, handlers);
  return {status, out.str(), err.str()};
}

// Splits at line feeds and drops them: "a\n\nb\n" gives "a", "" and "b". For "a\nb" only "a" comes
// back, and the check at the end fails because start is 2 and the size 3.
std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string_view::npos; start = nl + 1) {
    lines.emplace_back(text.substr(start, nl - start));
  }
  EXPECT_EQ(start, text.size()) << "text does not end with a line feed";
  return lines;
}

TEST(CliDispatch, UsageForUnknownNames) {
  // Registering "status" makes the "Status" case meaningful: names are matched with their case.
  // "serve" has sound flags but no entry here, so it counts as unknown too.
  HandlerTable handlers{{"status", [](auto, auto&, auto&, auto&) -> Result<void> { return {}; }}};
  // Help asked for without a command is status 2, unlike "-h" after a command, which the flag
  // parser ends with 0.
  const std::vector<std::vector<std::string>> cases = {
      {}, {"help"}, {"-h"}, {"--help"}, {"Version"}, {""}, {"Status"}, {"serve", "--config", "x"},
  };
  for (const auto& args : cases) {
    Outcome r = Call(args, handlers);
    EXPECT_EQ(r.status, 2) << testing::PrintToString(args);
    EXPECT_EQ(r.err, kUsage) << testing::PrintToString(args);
    EXPECT_EQ(r.out, "");
  }
}

TEST(CliDispatch, UsageText) {
  std::vector<std::string> lines = Lines(kUsage);
  // Fatal on a mismatch, since the indexes below run up to 19.
  ASSERT_EQ(lines.size(), 20u);
  EXPECT_EQ(lines[0], "tessik-backup");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[3],
            "  tessik-backup connect [--config \xE2\x80\xA6] --url https://git.example.org "
            "[--key " +
                std::string(BackupKeyPrefix) + "\xE2\x80\xA6] [--on-conflict wipe|restore]");
  EXPECT_EQ(lines[18], "");
  EXPECT_EQ(lines[19],
            "De key kan ook uit TESSIK_BACKUP_KEY komen (dan staat hij niet in de proceslijst).");
}

TEST(CliDispatch, VersionIgnoresFurtherWords) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"version"}, {"--version"}, {"version", "x", "--config"}}) {
    Outcome r = Call(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "v0.2.0\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST(CliDispatch, ExampleConfigLoadsAsDefaults) {
  Outcome r = Call({"example-config", "ignored"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, kExampleConfig);
  std::vector<std::string> lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 17u);
  EXPECT_EQ(lines[3], "public_url: http://backup.lan:8080");
  // Lines accepts a text ending in two line feeds; this rules out such a blank last line.
  EXPECT_NE(lines.back(), "");

  testutil::TempDir tmp;
  Result<config::Config> got = config::Load(tmp.Write("config.yml", r.out));
  ASSERT_TRUE(got) << got.error().Message();
  config::Config want;
  // Only the public URL may differ from the defaults, so a changed default fails here until the
  // example follows.
  want.Defaults();
  want.PublicURL = "http://backup.lan:8080";
  EXPECT_EQ(*got, want);
}

TEST(CliDispatch, ExampleConfigText) {
  // Generated from the settings table; the text itself is fixed.
  EXPECT_EQ(kExampleConfig,
            "# tessik-backup. Kopieer naar /etc/tessik-backup/config.yml.\n"
            "listen: 0.0.0.0:8080\n"
            "# Waar Tessik deze server bereikt (meldingen, archieflijst, rollback).\n"
            "public_url: http://backup.lan:8080\n"
            "data_dir: /var/lib/tessik-backup\n"
            "# Zo vaak wordt de hele kopie gecomprimeerd opgeslagen. Standaard dagelijks.\n"
            "archive_interval: 24h\n"
            "# Archieven ouder dan dit gaan weg (0 = nooit op leeftijd). Het nieuwste blijft.\n"
            "retention_days: 30\n"
            "# Minder vrije ruimte dan dit: het oudste archief gaat weg.\n"
            "min_free_mb: 1024\n"
            "# Downloadsnelheid van Tessik in KiB/s, zodat Tessik er geen last van heeft.\n"
            "rate_limit_kib: 1024\n"
            "# Ook zonder melding zo vaak alles nalopen.\n"
            "full_sync_interval: 1h\n"
            "# Minimale tijd tussen twee syncs na meldingen.\n"
            "min_sync_interval: 10s\n");
}

TEST(CliDispatch, HandlerOutcome) {
  std::vector<std::string> seen;
  HandlerTable handlers{
      {"delete",
       [](auto, auto&, auto&, auto&) -> Result<void> {
         return Fail("geef precies \xC3\xA9\xC3\xA9n archiefnaam");
       }},
      {"status",
       [&](std::span<const std::string> args, std::istream&, std::ostream& out,
           std::ostream&) -> Result<void> {
         // Copied into strings that outlive the call; the span starts after the command name.
         seen.assign(args.begin(), args.end());
         out << "ok\n";
         return {};
       }},
  };
  Outcome bad = Call({"delete"}, handlers);
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "tessik-backup: geef precies \xC3\xA9\xC3\xA9n archiefnaam\n");
  EXPECT_EQ(bad.out, "");

  Outcome good = Call({"status", "--config", "", "a b"}, handlers);
  EXPECT_EQ(good.status, 0);
  EXPECT_EQ(good.out, "ok\n");
  EXPECT_EQ(good.err, "");
  EXPECT_EQ(seen, (std::vector<std::string>{"--config", "", "a b"}));
}

TEST(CliDispatch, OutputThatCannotBeWrittenIsAFailure) {
  HandlerTable handlers{
      {"status", [](auto, std::istream&, std::ostream& out, std::ostream&) -> Result<void> {
         // Reports success although the write failed, so Dispatch has to check the stream itself.
         out << "ok\n";
         return {};
       }}};
  for (std::string name : {"version", "example-config", "status"}) {
    SCOPED_TRACE(name);
    std::vector<std::string> args{name};
    std::istringstream in;
    std::ostream out(nullptr);  // no buffer: every write fails
    std::ostringstream err;
    EXPECT_EQ(Dispatch(args, in, out, err, handlers), 1);
    EXPECT_EQ(err.str(), "tessik-backup: kan niet naar de standaarduitvoer schrijven\n");
  }
}

}  // namespace
}  // namespace tb::cli
