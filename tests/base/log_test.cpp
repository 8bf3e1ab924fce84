/*
 * Fixes the exact text of a log line, first through the pure formatter and then through Logger
 * writing to a string stream. The fake environment supplies the clock, which makes whole lines
 * comparable. Logger adds filtering of debug lines and, on request, a priority in front.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <sstream>

#include "testutil/fakeenv.h"

namespace tb {
namespace {

using namespace std::chrono_literals;

// A value is quoted when it is empty or holds a space, an equals sign, a quote, a control
// character or an invalid byte. Colons, slashes and printable letters such as é do not need it.
TEST(LogLine, QuotesOnlyWhatNeedsIt) {
  Time t = Time::FromUnix(1781491389, 123456789);
  struct Case {
    std::string value, want;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"0.0.0.0:8080", "0.0.0.0:8080"},
      {"http://backup.lan:8080/x?y", "http://backup.lan:8080/x?y"},
      {"één", "één"},
      {"", R"("")"},
      {"twee woorden", R"("twee woorden")"},
      {"a=b", R"("a=b")"},
      {"zeg \"ja\"", R"("zeg \"ja\"")"},
      {"regel\nregel", R"("regel\nregel")"},
      {"bel\x07", R"("bel\a")"},
      {"kapot\xff", R"("kapot\xff")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatLogLine(t, LogLevel::kInfo, "m", {{"k", c.value}}),
              "time=2026-06-15T02:43:09.123Z level=INFO msg=m k=" + c.want + "\n");
  }
}

// Attributes come out in the order given. A time as attribute has no fraction when that is zero,
// whereas the time of the line itself shows three decimals even then.
TEST(LogLine, KeepsOrderAndTypes) {
  Time t = Time::FromUnix(0, 0);
  std::string line = FormatLogLine(t, LogLevel::kWarn, "sync mislukt",
                                   {{"files", int64_t{3}},
                                    {"duur", 1500ms},
                                    {"klaar", false},
                                    {"at", Time::FromUnix(60, 0)},
                                    {"err", Error::Wrap("data/x", Error("sha256 klopt niet"))}});
  EXPECT_EQ(line,
            "time=1970-01-01T00:00:00.000Z level=WARN msg=\"sync mislukt\" files=3 duur=1.5s "
            "klaar=false at=1970-01-01T00:01:00Z err=\"data/x: sha256 klopt niet\"\n");
}

TEST(Logger, DropsDebugAndWritesOneLinePerEvent) {
  std::ostringstream out;
  testutil::FakeEnv env(Time::FromUnix(0, 0));
  Logger log(out, &env);
  log.Debug("weg");
  log.Info("tessik-backup luistert", {{"addr", "127.0.0.1:8080"}});
  log.Error("fout");
  EXPECT_EQ(out.str(),
            "time=1970-01-01T00:00:00.000Z level=INFO msg=\"tessik-backup luistert\" "
            "addr=127.0.0.1:8080\n"
            "time=1970-01-01T00:00:00.000Z level=ERROR msg=fout\n");
}

// systemd reads a leading <N> on a line as its syslog priority: 6 is info, 4 warning and 3 error.
TEST(Logger, PrefixesThePriorityForTheJournal) {
  struct Case {
    LogLevel level;
    std::string_view prefix;
  } cases[] = {
      {LogLevel::kInfo, "<6>"},
      {LogLevel::kWarn, "<4>"},
      {LogLevel::kError, "<3>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    std::ostringstream out;
    testutil::FakeEnv env(Time::FromUnix(0, 0));
    Logger log(out, true, &env);
    if (c.level == LogLevel::kInfo) log.Info("x", {{"k", "v"}});
    if (c.level == LogLevel::kWarn) log.Warn("x", {{"k", "v"}});
    if (c.level == LogLevel::kError) log.Error("x", {{"k", "v"}});
    // Apart from the prefix the line has to equal the plain one, byte for byte.
    EXPECT_EQ(out.str(), std::string(c.prefix) +
                             FormatLogLine(Time::FromUnix(0, 0), c.level, "x", {{"k", "v"}}));
  }
}

}  // namespace
}  // namespace tb
