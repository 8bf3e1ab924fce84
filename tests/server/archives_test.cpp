/*
 * Tests making, listing, pruning, downloading and deleting archives, first through the API actions
 * and then through the background loop that does this on a schedule. The server works on a
 * temporary data directory with a fake clock and a fake figure for free disk space, and Peek reads
 * its internal state. Results are checked in the reply, in the files on disk and in the log. The
 * loop tests take turns with a second thread: they wait until it sleeps, then move the clock.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "fixture.h"

namespace tb::server {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr Duration kDay = 24h;

class Archives : public ServerTest {};

TEST_F(Archives, TickIsAQuarterOfTheIntervalWithinBounds) {
  struct Case {
    Duration interval, tick;
  };
  // A quarter of 2 minutes is 30 s and a quarter of 4 minutes is exactly the upper bound of 60 s.
  // For a day it would be 6 hours, so the bound applies. Fractions of a second are kept: 1 s gives
  // 250 ms.
  for (const Case& c : std::initializer_list<Case>{
           {24h, 60s}, {4min, 60s}, {2min, 30s}, {1s, 250ms}, {7 * kDay, 60s}}) {
    SCOPED_TRACE(FormatStdDuration(c.interval));
    cfg.ArchiveInterval = c.interval;
    ASSERT_TRUE(Start());
    EXPECT_EQ(Peek::tick(*srv), c.tick);
  }
}

TEST_F(Archives, MinFree) {
  struct Case {
    int64_t mb;
    uint64_t bytes;
  };
  // Megabytes are multiplied by 2^20. A negative setting counts as zero, and 2^62 MB would be 2^82
  // bytes, so the result stops at the largest uint64_t instead of wrapping round to a small
  // number.
  for (const Case& c : std::initializer_list<Case>{{0, 0},
                                                   {1, 1 << 20},
                                                   {1024, uint64_t{1} << 30},
                                                   {-5, 0},
                                                   {int64_t{1} << 62, UINT64_MAX}}) {
    SCOPED_TRACE(c.mb);
    cfg.MinFreeMB = c.mb;
    ASSERT_TRUE(Start());
    EXPECT_EQ(Peek::minFree(*srv), c.bytes);
  }
}

// An index that cannot be read is no empty mirror: the refusal says why.
// A directory in its place stands for any read error (too many open files,
// permission denied), since the tests run as root.
TEST_F(Archives, AnUnreadableIndexIsAnErrorWithItsCause) {
  std::filesystem::create_directories(dataDir / "mirror.index.json");
  ASSERT_TRUE(Start());
  Reply r = api().ActArchive();
  EXPECT_EQ(r.Status, 409);
  std::string message = (*r.JsonBody())["error"];
  // The text for an empty mirror must not appear, since it would hide the real cause from the
  // user.
  EXPECT_EQ(message.find("nog leeg"), std::string::npos) << message;
  EXPECT_NE(message.find((dataDir / "mirror.index.json").string()), std::string::npos) << message;
  EXPECT_NE(message.find(std::strerror(EISDIR)), std::string::npos) << message;
}

TEST_F(Archives, EmptyMirrorIsRefusedWithoutBeingRecorded) {
  ASSERT_TRUE(Start());
  Reply r = api().ActArchive();
  EXPECT_EQ(r.Status, 409);
  EXPECT_EQ(r.JsonBody()->dump(), R"({"error":"de kopie is nog leeg"})");

  // A recorded failure stays as it was.
  SeedMirror();
  cfg.MinFreeMB = 1;
  srv.reset();
  ASSERT_TRUE(Start());
  // With 0 bytes free and at least 1 MB required, the archive fails for lack of space, and this
  // failure is recorded.
  clock.SetFree([](const fs::path&) -> Result<uint64_t> { return 0; });
  ASSERT_EQ(api().ActArchive().Status, 409);
  std::string full = Peek::archiveErr(*srv);
  EXPECT_FALSE(full.empty());
  // Without its index the mirror counts as empty again, so the next call is refused before an
  // archive is tried.
  fs::remove(dataDir / "mirror.index.json");
  EXPECT_EQ(api().ActArchive().JsonBody()->dump(), R"({"error":"de kopie is nog leeg"})");
  EXPECT_EQ(Peek::archiveErr(*srv), full);
  // Neither refusal counts as an archive, so the time of the last one is still unset.
  EXPECT_TRUE(Peek::lastArchive(*srv).IsZero());
}

TEST_F(Archives, Actions) {
  SeedMirror();
  cfg.RetentionDays = 30;
  // At 62 days this file is well past the retention of 30 days. It is placed before the server
  // starts.
  ArchiveFile("tessik-20260301-000000.tar.gz", clock.Now() - 62 * kDay);
  ASSERT_TRUE(Start());

  Reply made = api().ActArchive();
  ASSERT_EQ(made.Status, 201) << made.JsonBody()->dump();
  std::string name = "tessik-20260502-100000.tar.gz";
  EXPECT_TRUE(made.JsonBody()->dump().starts_with(
      R"({"name":")" + name + R"(","created_at":"2026-05-02T10:00:00Z","size":)"))
      << made.JsonBody()->dump();
  EXPECT_EQ(Peek::lastArchive(*srv), clock.Now());
  EXPECT_EQ(Count("msg=\"archief gemaakt\" archive=" + name + " bytes="), 1) << Log();
  // Older than the retention: gone in the same call.
  EXPECT_EQ(Count("msg=\"archief verwijderd\" archive=tessik-20260301-000000.tar.gz"), 1);

  Reply list = api().ActArchives();
  EXPECT_EQ(list.Status, 200);
  // The list shows the new archive with the same JSON object that the create call returned, and
  // the old one is gone.
  EXPECT_EQ(list.JsonBody()->dump(), R"({"archives":[)" + made.JsonBody()->dump() + "]}");

  Reply pruned = api().ActPrune();
  EXPECT_EQ(pruned.Status, 200);
  EXPECT_EQ(pruned.JsonBody()->dump(), R"({"removed":[]})");

  struct Case {
    std::string name;
    int download, del;
    std::string error;
  };
  // A malformed name is 404 for a download but 400 for a delete, with the same text. The name with
  // ../ in front would point outside the archive directory and is refused for its form, although
  // the file it ends in exists.
  for (const Case& c : std::initializer_list<Case>{
           {"x", 404, 400, "ongeldige archiefnaam"},
           {"../" + name, 404, 400, "ongeldige archiefnaam"},
           {"tessik-20200101-000000.tar.gz", 404, 404,
            "archief tessik-20200101-000000.tar.gz bestaat niet"},
       }) {
    SCOPED_TRACE(c.name);
    Reply d = api().ActArchiveDownload({{"name", c.name}});
    EXPECT_EQ(d.Status, c.download);
    EXPECT_EQ(d.JsonBody()->dump(), ErrBody(c.error).dump());
    Reply del = api().ActArchiveDelete({{"name", c.name}});
    EXPECT_EQ(del.Status, c.del);
    EXPECT_EQ(del.JsonBody()->dump(), ErrBody(c.error).dump());
  }

  Reply file = api().ActArchiveDownload({{"name", name}});
  // FileBody is null when the reply is not a file, so the test stops here before following the
  // pointer.
  ASSERT_NE(file.FileBody(), nullptr);
  EXPECT_EQ(file.FileBody()->path, dataDir / "archives" / name);
  EXPECT_EQ(file.FileBody()->name, name);

  Reply del = api().ActArchiveDelete({{"name", name}});
  EXPECT_EQ(del.Status, 200);
  EXPECT_EQ(del.JsonBody()->dump(), R"({"deleted":")" + name + R"("})");
  EXPECT_EQ(Count("msg=\"archief verwijderd met de hand\" archive=" + name), 1);
  EXPECT_TRUE(Names().empty());
  EXPECT_EQ(Peek::lastArchive(*srv), clock.Now());  // not moved back
  EXPECT_EQ(api().ActArchives().JsonBody()->dump(), R"({"archives":[]})");
}

// The archive loop on the fake clock.
class ArchiveLoop : public Archives {
 protected:
  // Starts the archive loop on its own thread. The server must outlive that thread, because the
  // loop works on it by reference.
  void Loop() {
    loop = std::jthread([this](std::stop_token st) { Peek::archiveLoop(*srv, st); });
  }
  // Lets one cycle run: ends the current sleep and waits for the next.
  void Cycle() {
    // Next waits until the loop asks for a sleep and reports its length. Advance ends that sleep
    // but does not wait for the work that follows, so a test calls Next once more before it looks
    // at the results.
    FakeClock::Asked a = clock.Next();
    EXPECT_EQ(a.d, 60s);
    EXPECT_FALSE(a.kickable);
    clock.Advance(a.d);
  }
  void TearDown() override {
    // Assigning an empty jthread asks the loop to stop and joins it. This must come before the
    // base teardown, which would otherwise run while the loop still uses the server.
    loop = {};
    Archives::TearDown();
  }
  std::jthread loop;
};

TEST_F(ArchiveLoop, NoScheduledArchiveBeforeASuccessfulSyncButPruningRuns) {
  Pair();
  PeerFile("data/repos/a/r.git/HEAD", "ref\n");
  cfg.RetentionDays = 30;
  ArchiveFile("tessik-20260301-000000.tar.gz", clock.Now() - 62 * kDay);
  ArchiveFile("tessik-20260310-000000.tar.gz", clock.Now() - 53 * kDay);
  ASSERT_TRUE(Start());
  Loop();

  // No sync yet: nothing written, but the old archive is pruned.
  Cycle();
  clock.Next();  // the cycle is over
  // Both archives are older than 30 days, yet the newest one stays: pruning does not remove the
  // last archive that is left.
  EXPECT_EQ(Names(), std::vector<std::string>{"tessik-20260310-000000.tar.gz"});
  EXPECT_EQ(Count("msg=\"archief verwijderd\" archive=tessik-20260301-000000.tar.gz"), 1);

  // A failed sync keeps the archives off.
  peer->SetFailure(std::string(sim::kManifestPath), sim::Failure{500, "{}"});
  ASSERT_FALSE(srv->SyncNow({}));
  // The loop is already in the sleep that the last Next reported, so the clock is moved without
  // asking again.
  clock.Advance(60s);
  clock.Next();
  EXPECT_EQ(Names().size(), 1U);

  // After a successful one the archive is due (the newest is 53 days old).
  peer->SetFailure(std::string(sim::kManifestPath), std::nullopt);
  ASSERT_TRUE(srv->SyncNow({}));
  clock.Advance(60s);
  clock.Next();
  std::vector<std::string> names = Names();
  ASSERT_EQ(names.size(), 1U);  // the new one; the one of 53 days was pruned
  // The clock started at 10:00:00 and moved on by three steps of 60 s, which gives 100300 in the
  // name.
  EXPECT_EQ(names[0], "tessik-20260502-100300.tar.gz");
  EXPECT_EQ(Count("msg=\"archief gemaakt\""), 1);

  // Not due again within the interval.
  clock.Advance(60s);
  clock.Next();
  EXPECT_EQ(Names().size(), 1U);
}

// A failed archive is not put off for a whole interval: the loop tries again at the next tick
// until one succeeds.
TEST_F(ArchiveLoop, AFailedArchiveIsTriedAgainEveryCycle) {
  Pair();
  PeerFile("data/repos/a/r.git/HEAD", "ref\n");
  cfg.MinFreeMB = 1;
  ASSERT_TRUE(Start());
  ASSERT_TRUE(srv->SyncNow({}));
  clock.SetFree([](const fs::path&) -> Result<uint64_t> { return 0; });
  Loop();
  Cycle();
  Cycle();
  // Waits for the sleep after the second cycle, so exactly two attempts are in the log when it is
  // counted.
  clock.Next();
  EXPECT_EQ(Count("level=WARN msg=\"archief mislukt\""), 2) << Log();
  EXPECT_FALSE(Peek::archiveErr(*srv).empty());
  EXPECT_TRUE(Names().empty());

  // Now 2^40 bytes are free, far above the minimum of 1 MB, so the next cycle succeeds and clears
  // the recorded error.
  clock.SetFree([](const fs::path&) -> Result<uint64_t> { return uint64_t{1} << 40; });
  clock.Advance(60s);
  clock.Next();
  EXPECT_EQ(Names().size(), 1U);
  EXPECT_EQ(Peek::archiveErr(*srv), "");
  EXPECT_EQ(Count("msg=\"archief mislukt\""), 2);
}

}  // namespace
}  // namespace tb::server
