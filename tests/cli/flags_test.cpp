#include "cli/flags.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/dispatch.h"

namespace tb::cli {
namespace {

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
    std::string config, url;
    std::vector<std::string> rest;
    std::string err;  // exactly, usage included
  };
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
    FlagSet set{"cmd",
                {{"config", "pad naar config.yml", &config}, {"url", "adres van Tessik", &url}}};
    std::ostringstream err;
    std::vector<std::string> rest = {"stale"};
    std::optional<int> status = set.Parse(c.args, err, rest);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(config, c.config);
    EXPECT_EQ(url, c.url);
    if (!status) {
      EXPECT_EQ(rest, c.rest);
    }
    EXPECT_EQ(err.str(), c.err);
  }
}

// A flag error or a help request ends the program with its own status and
// without the dispatcher's error line.
TEST(Flags, ServeEndsWithTheParsersStatus) {
  const std::vector<std::pair<std::vector<std::string>, int>> cases = {
      {{"serve", "--help"}, 0},
      {{"serve", "-h"}, 0},
      {{"serve", "--bogus"}, 2},
      {{"serve", "--config"}, 2},
  };
  for (const auto& [args, status] : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    std::istringstream in;
    std::ostringstream out, err;
    EXPECT_EQ(Dispatch(args, in, out, err, Handlers()), status);
    EXPECT_EQ(out.str(), "");
    EXPECT_TRUE(
        err.str().find("gebruik van serve:\n  --config tekst\n        pad naar config.yml\n") !=
        std::string::npos)
        << err.str();
    EXPECT_EQ(err.str().find("tessik-backup:"), std::string::npos);
  }
}

}  // namespace
}  // namespace tb::cli
