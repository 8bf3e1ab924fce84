/*
 * Tests the run history from a single line up to the running service. Entries are turned into JSON
 * lines and parsed back, then appended to a file that already holds damage, old entries, too many
 * syncs, or is no ordinary file at all. The file tests pass the current time to Append and Read
 * themselves, so ageing and the daily compaction need no waiting. The last test lets real syncs
 * and an archive run write the entries and rebuilds the server on the same directory.
 */
#include "server/history.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "fixture.h"
#include "testutil/tempdir.h"

namespace tb::server {
namespace {

using namespace std::chrono_literals;

// This instant is 2026-05-28T20:26:40Z, the literal time in the JSON lines below; changing one
// means changing the other.
const Time kNow = Time::FromUnix(1780000000, 0);

// A failed entry also gets an error text, because the line carries an "error" key only for
// failures.
HistoryEntry Entry(std::string kind, Time when, int64_t bytes = 1, bool ok = true) {
  HistoryEntry e;
  e.When = when;
  e.Kind = std::move(kind);
  e.Took = 1500ms;
  e.Files = 2;
  e.Bytes = bytes;
  e.OK = ok;
  if (!ok) e.Error = "manifest: HTTP 503";
  return e;
}

std::string Text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(HistoryLine, KeysInTheRecordsOrderAndBackAgain) {
  EXPECT_EQ(HistoryLine(Entry("sync", kNow, 4096)),
            R"({"when":"2026-05-28T20:26:40Z","kind":"sync","ms":1500,"files":2,"bytes":4096,)"
            R"("outcome":"ok"})");
  HistoryEntry failed = Entry("archive", kNow, 0, false);
  std::string line = HistoryLine(failed);
  EXPECT_TRUE(line.ends_with(R"("outcome":"failed","error":"manifest: HTTP 503"})")) << line;
  std::optional<HistoryEntry> back = ParseHistoryLine(line);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->When, kNow);
  EXPECT_EQ(back->Kind, "archive");
  EXPECT_EQ(back->Took, 1500ms);
  EXPECT_FALSE(back->OK);
  EXPECT_EQ(back->Error, "manifest: HTTP 503");

  // The JSON values that are no object fail outright. Each of the longer lines has a single
  // defect: an unreadable time, a kind the history does not record, a negative duration, a number
  // given as a string, or an outcome that is neither "ok" nor "failed".
  for (
      std::string_view bad : {
          "",
          "{",
          "[]",
          "null",
          R"({"when":"gisteren","kind":"sync","ms":1,"files":1,"bytes":1,"outcome":"ok"})",
          R"({"when":"2026-05-28T20:26:40Z","kind":"rollback","ms":1,"files":1,"bytes":1,"outcome":"ok"})",
          R"({"when":"2026-05-28T20:26:40Z","kind":"sync","ms":-1,"files":1,"bytes":1,"outcome":"ok"})",
          R"({"when":"2026-05-28T20:26:40Z","kind":"sync","ms":1,"files":"1","bytes":1,"outcome":"ok"})",
          R"({"when":"2026-05-28T20:26:40Z","kind":"sync","ms":1,"files":1,"bytes":1,"outcome":"ja"})",
      }) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseHistoryLine(bad));
  }
}

class HistoryFile : public ::testing::Test {
 protected:
  testutil::TempDir tmp;
  std::filesystem::path file = tmp.path() / "history.jsonl";
  std::ostringstream logText;
  Logger log{logText};
};

TEST_F(HistoryFile, DamagedLinesAreSkippedAndTheRestIsRead) {
  History h(file, &log);
  // This append creates the file, so the mode checked at the end is the one History gives it and
  // not that of the plain streams used to damage it.
  h.Append(Entry("sync", kNow - 2h), kNow - 2h);
  { std::ofstream(file, std::ios::app) << "kapot\n{\"when\":1}\n"; }
  h.Append(Entry("archive", kNow - 1h, 777), kNow - 1h);
  {
    // No newline follows, as when a write was interrupted halfway. Read has to drop this tail and
    // still return the two good entries before it.
    std::ofstream(file, std::ios::app) << R"({"when":"2026-05-28T20:26:40Z","ki)";  // cut off
  }
  std::vector<HistoryEntry> got = h.Read(kNow);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Kind, "sync");
  EXPECT_EQ(got[1].Bytes, 777);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(HistoryFile, CompactionKeeps90DaysAndTheNewestSyncsOnceADay) {
  // Written before this History exists, as an earlier run left it.
  {
    std::ofstream out(file);
    // The two archive entries lie one hour on either side of the age limit, so only the second may
    // survive.
    out << HistoryLine(Entry("archive", kNow - kHistoryKeep - 1h)) << "\n";
    out << HistoryLine(Entry("archive", kNow - kHistoryKeep + 1h)) << "\n";
    out << "kapot\n";
    // The syncs are one second apart, oldest first. With the one appended below there are
    // kHistoryMaxSyncs + 6, so the six with i = 0 to 5 go and the oldest one left is at 6 seconds.
    for (std::size_t i = 0; i < kHistoryMaxSyncs + 5; ++i) {
      out << HistoryLine(Entry("sync", kNow - 24h + std::chrono::seconds(i))) << "\n";
    }
  }
  History h(file, &log);
  // The first append after a start compacts.
  h.Append(Entry("sync", kNow), kNow);
  std::vector<HistoryEntry> got = h.Read(kNow);
  // The maximum applies to syncs alone; the surviving archive entry comes on top of it.
  ASSERT_EQ(got.size(), 1 + kHistoryMaxSyncs);
  EXPECT_EQ(got.front().Kind, "archive");
  EXPECT_EQ(got.front().When, kNow - kHistoryKeep + 1h);
  EXPECT_EQ(got.back().When, kNow);
  EXPECT_EQ(got[1].When, kNow - 24h + std::chrono::seconds(6)) << "the oldest syncs went";
  EXPECT_EQ(Text(file).find("kapot"), std::string::npos);

  // Within the day nothing is compacted again; a day later it is.
  { std::ofstream(file, std::ios::app) << "kapot\n"; }
  h.Append(Entry("sync", kNow + 1h), kNow + 1h);
  EXPECT_NE(Text(file).find("kapot"), std::string::npos);
  // 25 hours after the first compaction the next one is due. The archive entry is by then 90 days
  // and 24 hours old and goes, and the two newer syncs push out the two oldest, which leaves
  // exactly kHistoryMaxSyncs.
  h.Append(Entry("sync", kNow + 25h), kNow + 25h);
  EXPECT_EQ(Text(file).find("kapot"), std::string::npos);
  EXPECT_EQ(h.Read(kNow + 25h).size(), kHistoryMaxSyncs) << "the archive is past 90 days now";
}

TEST_F(HistoryFile, AFailedWriteIsLoggedAndNothingElse) {
  // A directory in the file's place: open fails.
  std::filesystem::create_directories(file);
  History h(file, &log);
  // Append has no result to check: the log is where the failure shows, and the caller carries on.
  h.Append(Entry("sync", kNow), kNow);
  EXPECT_NE(logText.str().find("geschiedenis niet bijgewerkt"), std::string::npos) << logText.str();
  EXPECT_TRUE(h.Read(kNow).empty());
}

TEST_F(HistoryFile, ALinkInItsPlaceIsNotFollowed) {
  std::filesystem::path elsewhere = tmp.path() / "elders";
  { std::ofstream(elsewhere) << "van iemand anders\n"; }
  std::filesystem::create_symlink(elsewhere, file);
  History h(file, &log);
  // Only the target is checked: its content must not change, whatever becomes of the link itself.
  h.Append(Entry("sync", kNow), kNow);
  EXPECT_EQ(Text(elsewhere), "van iemand anders\n");
}

// The service writes a line for every sync attempt and archive run, and
// after a restart the last good sync is known from them.
class HistoryOfTheService : public ServerTest {};

TEST_F(HistoryOfTheService, RunsAreWrittenAndTheLastGoodSyncOutlivesARestart) {
  Pair();
  PeerFile("state/tessik.db", "db");
  ASSERT_TRUE(Start());
  EXPECT_TRUE(srv->SyncRecord().second.IsZero());
  ASSERT_TRUE(srv->SyncNow({}));
  // Taken before the clock moves, so that the good sync and the failed one a minute later have
  // different times.
  Time good = clock.Now();
  clock.Advance(1min);
  peer->SetFailure(std::string(sim::kManifestPath), sim::Failure{503, "{}"});
  ASSERT_FALSE(srv->SyncNow({}));
  ASSERT_TRUE(srv->ArchiveNow());

  std::vector<HistoryEntry> h = srv->HistoryEntries();
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[0].Kind, "sync");
  EXPECT_TRUE(h[0].OK);
  EXPECT_EQ(h[0].Files, 1);
  // The two bytes are the content "db" of the only file on the peer.
  EXPECT_EQ(h[0].Bytes, 2);
  EXPECT_FALSE(h[1].OK);
  EXPECT_FALSE(h[1].Error.empty());
  EXPECT_EQ(h[2].Kind, "archive");
  EXPECT_GT(h[2].Bytes, 0);

  // The first server must be gone before another opens the same data directory.
  srv.reset();
  ASSERT_TRUE(Start());
  // The count of syncs starts at zero with each server, while the time is recovered from the
  // history. It is the time of the good sync, although a failed one was written after it.
  EXPECT_EQ(srv->SyncRecord(), std::make_pair(int64_t{0}, good));
}

}  // namespace
}  // namespace tb::server
