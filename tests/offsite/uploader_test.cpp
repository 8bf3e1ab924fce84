#include "offsite/uploader.h"

#include <gtest/gtest.h>

#include <future>
#include <set>

#include "base/hash.h"
#include "fixture.h"

namespace tb::offsite {
namespace {

using namespace std::chrono_literals;

TEST(NameTime, OnlyRealInstants) {
  struct Case {
    std::string name;
    int64_t unix;  // -1: none
  };
  const Case cases[] = {
      {"tessik-20260502-100000.tar.gz", 1777716000},
      {"tessik-20260502-100000-12.tar.gz", 1777716000},
      {"tessik-20240229-235959.tar.gz", 1709251199},
      {"tessik-20250229-000000.tar.gz", -1},  // no leap year
      {"tessik-20261301-000000.tar.gz", -1},
      {"tessik-20260500-000000.tar.gz", -1},
      {"tessik-20260502-240000.tar.gz", -1},
      {"tessik-20260502-106000.tar.gz", -1},
      {"tessik-20260502-100060.tar.gz", -1},
      {"tessik-20260502-100000.tar.gz.bak", -1},
      {"tessik-2026-05-02-100000.tar.gz", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Time> t = NameTime(c.name);
    if (c.unix < 0) {
      EXPECT_FALSE(t);
    } else {
      ASSERT_TRUE(t);
      EXPECT_EQ(t->UnixSeconds(), c.unix);
    }
  }
}

TEST(PartSize, NeverMoreThanTenThousandParts) {
  constexpr int64_t kMin = int64_t{16} << 20;
  struct Case {
    int64_t size, part;
  };
  const Case cases[] = {
      {0, kMin},
      {kMin * 10000, kMin},
      {kMin * 10000 + 1, kMin + 1},
      {int64_t{1} << 40, 109951163},
      {int64_t{5} << 40, 549755814},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    int64_t p = PartSize(c.size, kMin);
    EXPECT_EQ(p, c.part);
    EXPECT_LE((c.size + p - 1) / p, 10000);
  }
}

TEST_F(UploaderTest, UploadsTheSameBytesUnderItsName) {
  struct Case {
    std::size_t size;
    int puts, parts;
  };
  const Case cases[] = {{500, 1, 0}, {1024, 1, 0}, {10 * 1024 + 1, 0, 11}};
  ASSERT_TRUE(Make());
  int64_t total = 0;
  int age = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    int puts = bucket->Count("PutObject"), parts = bucket->Count("UploadPart");
    std::string name = Archive(std::chrono::hours(++age), c.size);
    Fd fd = Open(name);
    ASSERT_TRUE(uploader->Upload({}, name, fd.get()));
    EXPECT_EQ(Sha256Hex(bucket->Objects()[kPrefix + name]), Sha256Hex(contents[name]));
    EXPECT_EQ(bucket->Count("PutObject") - puts, c.puts);
    EXPECT_EQ(bucket->Count("UploadPart") - parts, c.parts);
    EXPECT_EQ(Count("msg=\"off-site kopie geüpload\" archive=" + name +
                    " bytes=" + std::to_string(c.size) + " duration="),
              1)
        << Log();
    total += static_cast<int64_t>(c.size);
  }
  EXPECT_TRUE(bucket->Uploads().empty());
  EXPECT_TRUE(bucket->Refusals().empty());
  Metrics m = uploader->Snapshot();
  EXPECT_EQ(m.UploadedBytes, total);
  EXPECT_EQ(m.LastUpload, Now());
  EXPECT_EQ(m.FailedUploads, 0);
}

TEST_F(UploaderTest, AFailedPartIsTriedAgainAndAGivenUpUploadAborted) {
  struct Case {
    std::string name;
    int failures;  // of part 3; -1: always
    int status;
    std::vector<Duration> waits;
    bool uploaded;
  };
  const Case cases[] = {
      {"fails twice", 2, 500, {1s, 2s}, true},
      {"fails always", -1, 503, {1s, 2s, 4s}, false},
      {"refused", -1, 403, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Make());
    waits.clear();
    auto failed = std::make_shared<std::atomic<int>>(0);
    bucket->SetFault([&c, failed](const sim::BucketCall& call) -> std::optional<int> {
      if (call.op != "UploadPart" || call.part != 3) return std::nullopt;
      if (c.failures >= 0 && *failed >= c.failures) return std::nullopt;
      ++*failed;
      return c.status;
    });
    int aborts = bucket->Count("AbortMultipartUpload");
    std::string name = Archive(std::chrono::hours(static_cast<int>(c.waits.size()) + 1), 5000);
    Fd fd = Open(name);
    Result<void> r = uploader->Upload({}, name, fd.get());
    EXPECT_EQ(static_cast<bool>(r), c.uploaded);
    EXPECT_EQ(Waits(), c.waits);
    EXPECT_EQ(bucket->Objects().contains(kPrefix + name), c.uploaded);
    // No orphaned parts either way.
    EXPECT_TRUE(bucket->Uploads().empty());
    EXPECT_EQ(bucket->Count("AbortMultipartUpload") - aborts, c.uploaded ? 0 : 1);
    EXPECT_EQ(uploader->Snapshot().FailedUploads, c.uploaded ? 0 : 1);
    EXPECT_EQ(Count("msg=\"off-site upload mislukt\" archive=" + name), c.uploaded ? 0 : 1);
    EXPECT_EQ(Count("msg=\"off-site deel mislukt, opnieuw\" archive=" + name + " part=3"),
              static_cast<int>(c.waits.size()));
  }
}

TEST_F(UploaderTest, AFailedUploadIsTriedAgainAtTheNextCycle) {
  ASSERT_TRUE(Make());
  uploader->Start({});
  uploader->Drain();
  bucket->SetFault([](const sim::BucketCall& call) -> std::optional<int> {
    return call.op == "UploadPart" ? std::optional<int>(500) : std::nullopt;
  });
  std::string name = Archive(0s, 3000);
  uploader->Submit(name, Open(name));
  uploader->Drain();
  EXPECT_TRUE(Remote().empty());
  EXPECT_TRUE(bucket->Uploads().empty());
  EXPECT_EQ(uploader->Snapshot().FailedUploads, 1);

  // The storage is back; the next cycle of the archive loop is a minute
  // later, and only then is the archive tried again.
  bucket->SetFault(nullptr);
  uploader->Cycle();
  uploader->Drain();
  EXPECT_TRUE(Remote().empty());
  Advance(60s);
  uploader->Cycle();
  uploader->Drain();
  EXPECT_EQ(Remote(), std::vector<std::string>{name});
  EXPECT_EQ(Sha256Hex(bucket->Objects()[kPrefix + name]), Sha256Hex(contents[name]));
}

TEST_F(UploaderTest, AnInterruptedUploadIsCompletedAfterARestart) {
  // The service goes down while part 2 is on its way: nothing is aborted,
  // as after a kill.
  ASSERT_TRUE(Make());
  std::stop_source service;
  std::promise<void> hit;
  auto once = std::make_shared<std::once_flag>();
  bucket->SetFault([&](const sim::BucketCall& call) -> std::optional<int> {
    if (call.op != "UploadPart" || call.part != 2) return std::nullopt;
    std::call_once(*once, [&] {
      service.request_stop();
      hit.set_value();
    });
    return 500;
  });
  uploader->Start(service.get_token());
  uploader->Drain();
  std::string name = Archive(0s, 10000);
  uploader->Submit(name, Open(name));
  hit.get_future().wait();
  uploader->Stop();
  EXPECT_EQ(bucket->Uploads().size(), 1U);
  EXPECT_EQ(bucket->Count("AbortMultipartUpload"), 0);
  EXPECT_TRUE(Remote().empty());
  EXPECT_EQ(uploader->Snapshot().FailedUploads, 0);

  // The restart aborts the leftover upload and uploads the archive anew.
  bucket->SetFault(nullptr);
  ASSERT_TRUE(Make());
  uploader->Start({});
  uploader->Drain();
  EXPECT_TRUE(bucket->Uploads().empty());
  EXPECT_EQ(bucket->Count("AbortMultipartUpload"), 1);
  EXPECT_EQ(Count("msg=\"off-site onvoltooide upload afgebroken\" archive=" + name), 1) << Log();
  EXPECT_EQ(Remote(), std::vector<std::string>{name});
  EXPECT_EQ(Sha256Hex(bucket->Objects()[kPrefix + name]), Sha256Hex(contents[name]));
}

TEST_F(UploaderTest, ReconcileUploadsWhatIsMissingNewestFirstAndTouchesNothingElse) {
  std::string a40 = Archive(40 * kDay, 100);  // beyond the retention: stays local only
  std::string a10 = Archive(10 * kDay, 200);
  std::string a5 = Archive(5 * kDay, 300);
  std::string a1 = Archive(1 * kDay, 400);
  std::string old = NameOf(Now() - 60 * kDay);
  bucket->Put(kPrefix + a10, contents[a10]);
  bucket->Put(kPrefix + a1, "cut short");  // another size: uploaded again
  bucket->Put(kPrefix + old, "old");
  // Not archives, or not ours: never touched, whatever their age.
  const std::vector<std::string> foreign = {
      std::string(kPrefix) + "notes.txt",
      std::string(kPrefix) + NameOf(Now() - 100 * kDay) + ".bak",
      std::string(kPrefix) + "tessik-20251399-000000.tar.gz",
      std::string(kPrefix) + "sub/" + NameOf(Now() - 100 * kDay),
      "elsewhere/" + NameOf(Now() - 100 * kDay),
  };
  for (const std::string& k : foreign) bucket->Put(k, "x");

  ASSERT_TRUE(Make());
  Result<void> r = uploader->Reconcile({});
  ASSERT_TRUE(r) << r.error().Message();

  std::vector<std::string> puts;
  for (const sim::BucketCall& c : bucket->Calls()) {
    if (c.op == "PutObject") puts.push_back(c.key);
  }
  EXPECT_EQ(puts, (std::vector<std::string>{kPrefix + a1, kPrefix + a5}));
  std::map<std::string, std::string> objects = bucket->Objects();
  for (const std::string& n : {a10, a5, a1}) {
    EXPECT_EQ(Sha256Hex(objects[kPrefix + n]), Sha256Hex(contents[n])) << n;
  }
  EXPECT_FALSE(objects.contains(kPrefix + a40));
  EXPECT_FALSE(objects.contains(kPrefix + old));
  EXPECT_EQ(Count("msg=\"off-site kopie verwijderd\" archive=" + old), 1) << Log();
  for (const std::string& k : foreign) EXPECT_TRUE(objects.contains(k)) << k;
  EXPECT_EQ(bucket->Count("DeleteObject"), 1);

  Metrics m = uploader->Snapshot();
  EXPECT_EQ(m.RemoteArchives, 3);
  EXPECT_EQ(m.RemoteBytes, 900);
}

TEST_F(UploaderTest, RemotePruningByAgeKeepsTheNewest) {
  struct Case {
    std::string name;
    std::vector<Duration> ages;
    int64_t remoteDays, localDays;
    std::vector<Duration> kept;
  };
  const Case cases[] = {
      {"all old: the newest stays", {100 * kDay, 60 * kDay}, 30, 30, {60 * kDay}},
      {"old ones go", {100 * kDay, 60 * kDay, 1 * kDay}, 30, 30, {1 * kDay}},
      {"the cutoff itself stays",
       {30 * kDay + 1s, 30 * kDay, 1 * kDay},
       30,
       30,
       {30 * kDay, 1 * kDay}},
      {"negative: never by age", {100 * kDay, 1 * kDay}, -1, 30, {100 * kDay, 1 * kDay}},
      {"zero: the local retention", {20 * kDay, 1 * kDay}, 0, 10, {1 * kDay}},
      {"local never", {20 * kDay, 1 * kDay}, 0, 0, {20 * kDay, 1 * kDay}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [k, v] : bucket->Objects()) ASSERT_TRUE(k.empty()) << "left over: " << k;
    for (Duration age : c.ages) bucket->Put(kPrefix + NameOf(Now() - age), "x");
    localDays = c.localDays;
    Settings s = Valid();
    s.Cfg.RetentionDays = c.remoteDays;
    ASSERT_TRUE(Make(s));
    ASSERT_TRUE(uploader->Reconcile({}));
    std::vector<std::string> want;
    for (Duration age : c.kept) want.push_back(NameOf(Now() - age));
    std::sort(want.begin(), want.end());
    EXPECT_EQ(Remote(), want);
    for (const std::string& n : Remote()) {
      ASSERT_TRUE(uploader->client.DeleteObject({}, kPrefix + n));
    }
  }
}

TEST_F(UploaderTest, AWrongSecretIsLoggedClearly) {
  Settings s = Valid();
  s.Secret = "wrong-secret";
  ASSERT_TRUE(Make(s));
  Result<void> r = uploader->Reconcile({});
  ASSERT_FALSE(r);
  EXPECT_TRUE(KeyRefused(r.error()));
  EXPECT_EQ(Count("level=WARN msg=\"off-site lijst mislukt\" err=\"de off-site opslag weigert de "
                  "sleutel; controleer offsite.access_key_id en offsite.secret_access_key_file:"),
            1)
      << Log();
  EXPECT_EQ(Log().find("wrong-secret"), std::string::npos);
}

}  // namespace
}  // namespace tb::offsite
