#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "archive/checks.h"
#include "base/hash.h"
#include "fixture.h"
#include "server/metrics.h"

namespace tb::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A service with archives of a tree whose large file does not compress, so
// that each archive spans several reads of the scrub.
class StoredArchiveScrub : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    std::mt19937 rng(11);
    std::string noise(3 << 20, '\0');
    for (char& c : noise) c = static_cast<char>(rng());
    File(root / "a" / "data" / "releases" / "big.bin", noise);
    File(root / "a" / "state" / "tessik.db", "db\n");
    ASSERT_TRUE(Start());
  }
  // An archive made days ago, without a record.
  std::string Archive(int daysAgo) {
    std::vector<std::string> removed;
    Result<archive::Archive> a = Peek::store(*srv).Create(
        root / "a", clock.Now() - std::chrono::hours(24 * daysAgo), 0, 0, removed);
    EXPECT_TRUE(a) << a.error().Message();
    return a ? a->Name : "";
  }
  fs::path PathOf(const std::string& name) { return dataDir / "archives" / name; }
  std::string Sha(const std::string& name) { return *FileSha256Hex(PathOf(name)); }
  archive::CheckRecord Passed(const std::string& name, Duration ago) {
    return {Sha(name), clock.Now() - ago, false, ""};
  }
  std::string Scrub() {
    Result<std::string> r = srv->ScrubOnce({});
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : "?";
  }
};

TEST_F(StoredArchiveScrub, AByteChangedInAStoredArchiveIsFoundAndShown) {
  std::string name = Archive(20);
  ASSERT_TRUE(Peek::checks(*srv).Put(name, Passed(name, 8 * 24h)));
  std::string want = Sha(name);
  std::string bytes = *ReadFile(PathOf(name));
  bytes[bytes.size() / 3] ^= 0x01;
  File(PathOf(name), bytes);

  EXPECT_EQ(Scrub(), name);
  std::optional<archive::CheckRecord> rec = Peek::checks(*srv).Get(name);
  ASSERT_TRUE(rec);
  EXPECT_EQ(*rec, (archive::CheckRecord{want, clock.Now(), true,
                                        "SHA-256 " + Sha256Hex(bytes) + " in plaats van " + want}));
  EXPECT_EQ(Count("level=ERROR msg=\"archief beschadigd\" archive=" + name + " detail="), 1)
      << Log();
  std::string metrics = WriteMetrics(srv->Metrics());
  EXPECT_NE(metrics.find("\ntessik_backup_archives_damaged 1\n"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("\ntessik_backup_archives_verified 0\n"), std::string::npos);
  EXPECT_NE(metrics.find("\ntessik_backup_archive_last_verified_timestamp_seconds 0\n"),
            std::string::npos);
  // A damaged archive stays so; it is not read again.
  EXPECT_EQ(Scrub(), "");
}

// The order of the scrub: archives never checked first (one copied in by
// hand has no record and gets its digest recorded), then the one checked
// longest ago, once that was more than a week ago. The newest archive is
// left to its read-back while that is pending, and records of archives
// that are gone are dropped.
TEST_F(StoredArchiveScrub, NeverCheckedFirstThenTheOldestCheck) {
  std::string weekAgo = Archive(30);
  ASSERT_TRUE(Peek::checks(*srv).Put(weekAgo, Passed(weekAgo, kCheckValidity)));
  std::string eightDays = Archive(25);
  ASSERT_TRUE(Peek::checks(*srv).Put(eightDays, Passed(eightDays, 8 * 24h)));
  std::string tenDays = Archive(20);
  ASSERT_TRUE(Peek::checks(*srv).Put(tenDays, Passed(tenDays, 10 * 24h)));
  std::string copied = Archive(15);
  std::string pending = Archive(1);
  ASSERT_TRUE(Peek::checks(*srv).Put(pending, {Sha(pending), Time(), false, ""}));
  ASSERT_TRUE(Peek::checks(*srv).Put("tessik-20200101-000000.tar.gz", Passed(weekAgo, 1h)));

  EXPECT_EQ(Scrub(), copied);
  EXPECT_EQ(Peek::checks(*srv).Get(copied),
            (archive::CheckRecord{Sha(copied), clock.Now(), false, ""}));
  EXPECT_FALSE(Peek::checks(*srv).Get("tessik-20200101-000000.tar.gz"));
  EXPECT_EQ(Scrub(), tenDays);
  EXPECT_EQ(Scrub(), eightDays);
  EXPECT_EQ(Scrub(), "");
  EXPECT_EQ(Peek::checks(*srv).Get(pending)->CheckedAt, Time());
  EXPECT_EQ(Count("msg=\"archief gecontroleerd\""), 3) << Log();

  MetricsFacts f = srv->Metrics();
  EXPECT_EQ(f.ArchivesVerified, 4);  // the one checked a week ago counts until it is older
  EXPECT_EQ(f.ArchivesDamaged, 0);
  EXPECT_EQ(f.LastVerified, Time());  // the newest is not yet read back

  clock.Advance(1s);
  EXPECT_EQ(Scrub(), weekAgo);
}

// While an operation holds the work lock the scrub waits between two reads
// and then reads on from where it was: a byte changed meanwhile before
// that offset is not read again. An archive removed while it waits is read
// to its end through the open file, and its record goes with it.
TEST_F(StoredArchiveScrub, WaitsForTheWorkLockAndReadsOnFromItsOffset) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> meanwhile;
    bool removed;
  } cases[] = {
      {"a byte already read changes",
       [&](const fs::path& p) {
         std::string bytes = *ReadFile(p);
         bytes[100] ^= 0x01;
         File(p, bytes);
       },
       false},
      {"the archive is removed", [](const fs::path& p) { fs::remove(p); }, true},
  };
  int daysAgo = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = Archive(daysAgo--);
    archive::CheckRecord before = Passed(name, 8 * 24h);
    ASSERT_TRUE(Peek::checks(*srv).Put(name, before));
    std::unique_lock<WorkLock> busy(Peek::work(*srv));
    Result<std::string> r = Fail("nog niet");
    std::thread scrub([&] { r = srv->ScrubOnce({}); });
    Peek::awaitGivingWay(*srv);
    c.meanwhile(PathOf(name));
    busy.unlock();
    scrub.join();
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, name);
    if (c.removed) {
      EXPECT_FALSE(Peek::checks(*srv).Get(name));
    } else {
      EXPECT_EQ(Peek::checks(*srv).Get(name),
                (archive::CheckRecord{before.Sha256, clock.Now(), false, ""}));
    }
    EXPECT_EQ(Count("archief beschadigd"), 0) << Log();
  }
}

}  // namespace
}  // namespace tb::server
