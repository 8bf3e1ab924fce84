/*
 * Pins flag parsing at two levels. ParseTable calls FlagSet::Parse directly and compares the
 * status, the stored values, the leftover words and the error text. The second test sends help
 * requests and flag errors through Dispatch with the program's own handler table, so it also
 * covers how the parser's status travels back through a command. No status means the command may
 * go on, 0 is a help request and 2 a flag error.
 */
#include "cli/flags.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "cli/dispatch.h"

namespace tb::cli {
namespace {

// Usage of the set named "cmd" that ParseTable builds, not the text the dispatcher prints for
// unknown names. The flags appear in the order in which the set lists them, so the two must be
// changed together.
constexpr std::string_view kUsage =
    "gebruik van cmd:\n"
    "  --config tekst\n"
    "        pad naar config.yml\n"
    "  --url tekst\n"
    "        adres van Tessik\n";

TEST(Flags, ParseTable) {
  struct Case {
    std::vector<std::string> args;
    std::optional<int> status;  // nullopt: parsing went on
    // Compared even when parsing ends early: in "--config c --help" the value c is already stored
    // when help is met.
    std::string config, url;
    std::vector<std::string> rest;
    std::string err;  // exactly, usage included
  };
  // Only the first "=" separates name and value, so "-config=a=b" stores "a=b". "--config=" gives
  // an empty value and is accepted, while "--config" as the last word is an error. Messages spell
  // a flag with two dashes and without its value: "-nope=1" is reported as "--nope".
  const std::vector<Case> cases = {
      {{}, {}, "", "", {}, ""},
      {{"--config", "a.yml"}, {}, "a.yml", "", {}, ""},
      {{"-config", "a.yml"}, {}, "a.yml", "", {}, ""},
      {{"--config=a.yml"}, {}, "a.yml", "", {}, ""},
      {{"-config=a=b"}, {}, "a=b", "", {}, ""},
      {{"--config="}, {}, "", "", {}, ""},
      {{"--config", "-url"}, {}, "-url", "", {}, ""},  // a value may start with a dash
      {{"-url", "u", "--config", "c", "x"}, {}, "c", "u", {"x"}, ""},
      {{"--config", "a", "--config", "b"}, {}, "b", "", {}, ""},  // the last one counts
      // Flags end at the first word that is no flag, and after a lone "--".
      {{"name", "--config", "c"}, {}, "", "", {"name", "--config", "c"}, ""},
      {{"--", "--config", "c"}, {}, "", "", {"--config", "c"}, ""},
      {{"-", "--config", "c"}, {}, "", "", {"-", "--config", "c"}, ""},
      {{"--config", "c", "--", "--", "x"}, {}, "c", "", {"--", "x"}, ""},
      // Help, with one or two dashes, wins over everything after it.
      {{"-h"}, 0, "", "", {}, std::string(kUsage)},
      {{"--h"}, 0, "", "", {}, std::string(kUsage)},
      {{"-help", "--nope"}, 0, "", "", {}, std::string(kUsage)},
      {{"--config", "c", "--help"}, 0, "c", "", {}, std::string(kUsage)},
      // Errors: one line, then the usage.
      {{"--nope"}, 2, "", "", {}, "onbekende vlag: --nope\n" + std::string(kUsage)},
      {{"-nope=1", "-h"}, 2, "", "", {}, "onbekende vlag: --nope\n" + std::string(kUsage)},
      {{"--Config", "x"}, 2, "", "", {}, "onbekende vlag: --Config\n" + std::string(kUsage)},
      {{"--config"},
       2,
       "",
       "",
       {},
       "vlag heeft een waarde nodig: --config\n" + std::string(kUsage)},
      {{"---config", "x"}, 2, "", "", {}, "ongeldige vlag: \"---config\"\n" + std::string(kUsage)},
      {{"-=x"}, 2, "", "", {}, "ongeldige vlag: \"-=x\"\n" + std::string(kUsage)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::string config, url;
    // The set writes through these pointers, so both strings must outlive Parse. Fresh ones for
    // each case keep a value from leaking into the next row.
    FlagSet set{"cmd",
                {{"config", "pad naar config.yml", &config}, {"url", "adres van Tessik", &url}}};
    std::ostringstream err;
    // Shows that Parse replaces the old content: a row expecting no leftover words would fail if
    // "stale" survived.
    std::vector<std::string> rest = {"stale"};
    std::optional<int> status = set.Parse(c.args, err, rest);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(config, c.config);
    EXPECT_EQ(url, c.url);
    // What rest holds after help or an error is left open.
    if (!status) {
      EXPECT_EQ(rest, c.rest);
    }
    EXPECT_EQ(err.str(), c.err);
  }
}

// Every command's flags: a flag error or a help request ends the program
// with the parser's status, the usage headed by the flag set's name, and
// without the dispatcher's error line.
TEST(Flags, EachCommandEndsWithTheParsersStatus) {
  const std::string config = "  --config tekst\n        pad naar config.yml\n";
  // Shared by the commands whose usage is headed "cmd" instead of their own name; giving one its
  // own heading means changing its row below.
  const std::string cmd = "gebruik van cmd:\n" + config;
  const std::vector<std::pair<std::string, std::string>> commands = {
      {"serve", "gebruik van serve:\n" + config},
      {"status", cmd},
      {"list", cmd},
      {"archive", cmd},
      {"sync", cmd},
      {"prune", cmd},
      {"config", cmd},
      {"disconnect", cmd},
      {"actions", cmd},
      {"delete", cmd},
      {"rollback", cmd},
      {"set", "gebruik van set:\n" + config},
      {"token", "gebruik van token:\n" + config},
      {"connect", "gebruik van connect:\n" + config +
                      "  --url tekst\n        adres van Tessik\n"
                      "  --key tekst\n        Backupserver-Key (of TESSIK_BACKUP_KEY)\n"
                      "  --on-conflict tekst\n        wipe of restore, zonder te vragen\n"},
  };
  for (const auto& [command, usage] : commands) {
    // The last case ends right after the flag, so no value is left to take.
    const std::vector<std::tuple<std::vector<std::string>, int, std::string>> cases = {
        {{command, "--help"}, 0, usage},
        {{command, "-h", "x"}, 0, usage},
        {{command, "--bogus"}, 2, "onbekende vlag: --bogus\n" + usage},
        {{command, "-config"}, 2, "vlag heeft een waarde nodig: --config\n" + usage},
    };
    for (const auto& [args, status, err] : cases) {
      SCOPED_TRACE(testing::PrintToString(args));
      std::istringstream in("answer\n");
      std::ostringstream out, errOut;
      // These are the real handlers, so each has to parse its flags before it does any work or
      // asks for input; a prompt on either stream would fail the exact comparisons below.
      EXPECT_EQ(Dispatch(args, in, out, errOut, Handlers()), status);
      EXPECT_EQ(out.str(), "");
      EXPECT_EQ(errOut.str(), err);
    }
  }
}

}  // namespace
}  // namespace tb::cli
