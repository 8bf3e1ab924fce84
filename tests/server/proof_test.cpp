#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "base/hash.h"
#include "fixture.h"
#include "mirror/index.h"
#include "server/metrics.h"

namespace tb::server {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class Proof : public ServerTest {
 protected:
  // The index entry's digest text of path ("" without one).
  std::string IndexDigest(const std::string& path) {
    Result<mirror::IndexFile> idx = mirror::ReadIndex(dataDir / "mirror.index.json");
    EXPECT_TRUE(idx);
    if (!idx) return "?";
    std::optional<std::size_t> at = mirror::FindPath(idx->entries, path);
    return at ? idx->entries[*at].Sha256() : "missing";
  }
};

// The sync vouches for a file by its size and time; a change of the same
// size on the disk after that would go into every later archive unseen.
TEST_F(Proof, ASameSizeChangeInTheMirrorFailsTheRunUntilTheSyncFetchesTheFileAgain) {
  Pair();
  PeerFile("data/repos/a/r.git/HEAD", "ref: refs/heads/main\n");
  PeerFile("data/repos/a/r.git/config", "[core]\n");
  PeerFile("state/tessik.db", "database");
  ASSERT_TRUE(Start());
  ASSERT_TRUE(srv->SyncNow({}));
  Reply first = api().ActArchive();
  ASSERT_EQ(first.Status, 201) << first.JsonBody()->dump();

  File(dataDir / "mirror/data/repos/a/r.git/HEAD", "ref: refs/heads/mine\n");
  File(dataDir / "mirror/state/tessik.db", "datab4se");
  clock.Advance(1h);
  Reply damaged = api().ActArchive();
  EXPECT_EQ(damaged.Status, 409);
  EXPECT_EQ(damaged.JsonBody()->dump(),
            R"x({"error":"kopie beschadigd: data/repos/a/r.git/HEAD (2 bestanden)"})x");
  // The unfinished archive was never listed; the earlier one stands.
  EXPECT_EQ(Names(), std::vector<std::string>{(*first.JsonBody())["name"]});
  EXPECT_EQ(Peek::archiveErr(*srv), "kopie beschadigd: data/repos/a/r.git/HEAD (2 bestanden)");
  // The damaged files went with their entries, the sound one stays; the
  // sync loop was woken and the metric counts them.
  EXPECT_FALSE(fs::exists(dataDir / "mirror/data/repos/a/r.git/HEAD"));
  EXPECT_EQ(IndexDigest("data/repos/a/r.git/HEAD"), "missing");
  EXPECT_EQ(IndexDigest("state/tessik.db"), "missing");
  EXPECT_NE(IndexDigest("data/repos/a/r.git/config"), "missing");
  EXPECT_TRUE(Peek::kickPending(*srv));
  EXPECT_EQ(srv->Metrics().MirrorDamaged, 2);

  Result<mirror::Stats> again = srv->SyncNow({});
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->Downloaded, 2);
  clock.Advance(1h);
  Reply after = api().ActArchive();
  EXPECT_EQ(after.Status, 201) << after.JsonBody()->dump();
  EXPECT_EQ(Peek::archiveErr(*srv), "");
}

// After a rollback the index has digests only for the database; a run
// gives the others the digest it read, so that the next run checks them.
// A file without an entry goes in unchecked, and the log says so.
TEST_F(Proof, EntriesWithoutADigestGetTheOneReadAndStrayFilesGoInUnchecked) {
  SeedMirror();
  File(dataDir / "mirror/data/repos/a/r.git/stray", "left by hand");
  ASSERT_TRUE(Start());
  ASSERT_EQ(api().ActArchive().Status, 201);
  EXPECT_EQ(IndexDigest("data/repos/a/r.git/HEAD"), Sha256Hex("ref: refs/heads/main\n"));
  EXPECT_EQ(Count("msg=\"bestand zonder indexregel ongecontroleerd gearchiveerd\" "
                  "path=data/repos/a/r.git/stray"),
            1)
      << Log();

  File(dataDir / "mirror/data/repos/a/r.git/HEAD", "ref: refs/heads/mine\n");
  clock.Advance(1h);
  Reply damaged = api().ActArchive();
  EXPECT_EQ(damaged.Status, 409);
  EXPECT_EQ(damaged.JsonBody()->dump(),
            R"x({"error":"kopie beschadigd: data/repos/a/r.git/HEAD (1 bestand)"})x");
  EXPECT_EQ(srv->Metrics().MirrorDamaged, 1);
}

// A byte flipped on the disk between the writing and the reading back: the
// archive stays (it may be all there is), but it is marked damaged, never
// counts as the last archive, and pruning keeps the newest sound one.
TEST_F(Proof, AByteFlippedInTheNewArchiveIsFoundOnReadingBack) {
  SeedMirror();
  cfg.RetentionDays = 1;
  ASSERT_TRUE(Start());
  Reply sound = api().ActArchive();
  ASSERT_EQ(sound.Status, 201) << sound.JsonBody()->dump();
  std::string good = (*sound.JsonBody())["name"];
  Time goodAt = clock.Now();
  std::optional<archive::CheckRecord> passed = Peek::checks(*srv).Get(good);
  ASSERT_TRUE(passed);
  EXPECT_FALSE(passed->Damaged);
  EXPECT_EQ(passed->CheckedAt, goodAt);
  EXPECT_EQ(passed->Sha256, *FileSha256Hex(dataDir / "archives" / good));

  clock.SetTamper([](std::string_view step, const fs::path& file) {
    if (step == "archived") FlipMiddleByte(file);
  });
  clock.Advance(3 * 24h);
  Reply damaged = api().ActArchive();
  EXPECT_EQ(damaged.Status, 409);
  std::vector<std::string> names = Names();
  ASSERT_EQ(names.size(), 2U);
  std::string bad = names.front();
  std::optional<archive::CheckRecord> rec = Peek::checks(*srv).Get(bad);
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->Damaged);
  EXPECT_FALSE(rec->Detail.empty());
  std::string err = (*damaged.JsonBody())["error"];
  EXPECT_EQ(err, "archief beschadigd: " + bad + ": " + rec->Detail);
  EXPECT_EQ(Peek::archiveErr(*srv), err);
  EXPECT_EQ(Peek::lastArchive(*srv), goodAt);
  EXPECT_EQ(Count("level=ERROR msg=\"archief beschadigd\" archive=" + bad), 1) << Log();

  // Both are past the retention; the newest stays as always, and so does
  // the sound one behind it.
  clock.Advance(3 * 24h);
  Reply pruned = api().ActPrune();
  EXPECT_EQ(pruned.JsonBody()->dump(), R"({"removed":[]})");
  EXPECT_EQ(Names(), (std::vector<std::string>{bad, good}));
}

// A stop between the writing and the reading back leaves a record that
// says written; the archive loop reads such archives back when it starts,
// against the digest recorded.
TEST_F(Proof, ArchivesLeftUnreadByAStopAreReadBackAtTheStart) {
  SeedMirror();
  ASSERT_TRUE(Start());
  ASSERT_EQ(api().ActArchive().Status, 201);
  clock.Advance(1h);
  ASSERT_EQ(api().ActArchive().Status, 201);
  std::vector<std::string> names = Names();
  ASSERT_EQ(names.size(), 2U);
  for (const std::string& n : names) {
    archive::CheckRecord r = *Peek::checks(*srv).Get(n);
    ASSERT_TRUE(Peek::checks(*srv).Put(n, archive::CheckRecord{r.Sha256, {}, false, {}}));
  }
  FlipMiddleByte(dataDir / "archives" / names.front());
  srv.reset();
  ASSERT_TRUE(Start());

  Peek::proveLeftOver(*srv, {});
  EXPECT_TRUE(Peek::checks(*srv).Get(names.front())->Damaged);
  std::optional<archive::CheckRecord> older = Peek::checks(*srv).Get(names.back());
  EXPECT_FALSE(older->Damaged);
  EXPECT_EQ(older->CheckedAt, clock.Now());
  // The damaged one no longer counts as the last archive.
  EXPECT_EQ(Peek::lastArchive(*srv), clock.Now() - 1h);
}

}  // namespace
}  // namespace tb::server
