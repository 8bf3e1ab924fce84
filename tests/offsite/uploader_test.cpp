#include "offsite/uploader.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <set>

#include "agereader.h"
#include "base/hash.h"
#include "base/text.h"
#include "fixture.h"
#include "offsite/age.h"

namespace tb::offsite {
namespace {

namespace fs = std::filesystem;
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
      {"tessik-20260502-100000.tar.gz.age", 1777716000},
      {"tessik-20260502-100000-3.tar.gz.age", 1777716000},
      {"tessik-20260502-100000.tar.gz.age.age", -1},
      {"tessik-20260502-100000.age", -1},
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
  agetest::KeyPair key = agetest::Keygen(dir_);
  struct Case {
    std::string name;
    std::vector<std::string> recipients;
    std::string suffix;
  };
  const Case cases[] = {{"plain", {}, ""}, {"encrypted", {key.recipient}, ".age"}};
  int age = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(NewBucket(false));
    // The service goes down while part 2 is on its way: nothing is aborted,
    // as after a kill.
    ASSERT_TRUE(Make(With(c.recipients, 0)));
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
    std::string name = Archive(std::chrono::hours(++age), 10000);
    uploader->Submit(name, Open(name));
    hit.get_future().wait();
    uploader->Stop();
    EXPECT_EQ(bucket->Uploads().size(), 1U);
    EXPECT_EQ(bucket->Count("AbortMultipartUpload"), 0);
    EXPECT_TRUE(Remote().empty());
    EXPECT_EQ(uploader->Snapshot().FailedUploads, 0);

    // The restart aborts the leftover upload and uploads the archive anew.
    bucket->SetFault(nullptr);
    ASSERT_TRUE(Make(With(c.recipients, 0)));
    uploader->Start({});
    uploader->Drain();
    EXPECT_TRUE(bucket->Uploads().empty());
    EXPECT_EQ(bucket->Count("AbortMultipartUpload"), 1);
    EXPECT_EQ(Count("msg=\"off-site onvoltooide upload afgebroken\" archive=" + name + c.suffix), 1)
        << Log();
    EXPECT_EQ(Remote(), std::vector<std::string>{name + c.suffix});
    std::string stored = bucket->Objects()[kPrefix + name + c.suffix];
    if (c.suffix.empty()) {
      EXPECT_EQ(Sha256Hex(stored), Sha256Hex(contents[name]));
    } else {
      Result<std::string> plain = agetest::Decrypt(stored, key.identity);
      ASSERT_TRUE(plain) << plain.error().Message();
      EXPECT_EQ(Sha256Hex(*plain), Sha256Hex(contents[name]));
    }
    uploader.reset();
    fs::remove(archives / name);
  }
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

// Every upload decrypts with Debian's age to the archive's bytes, whichever
// recipient decrypts it, at the sizes around the chunk boundaries and in
// many parts.
TEST_F(UploaderTest, EncryptedCopiesDecryptWithAgeToTheArchive) {
  std::vector<agetest::KeyPair> keys;
  for (int i = 0; i < 3; ++i) keys.push_back(agetest::Keygen(dir_));
  struct Case {
    std::size_t size;
    std::size_t recipients;
  };
  const Case cases[] = {{0, 1},      {1, 1},      {65535, 1}, {65536, 1}, {65537, 1},
                        {131072, 1}, {300000, 1}, {1, 3},     {65537, 3}, {300000, 3}};
  int age = 0;
  int64_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes to " + std::to_string(c.recipients));
    std::vector<std::string> to;
    for (std::size_t i = 0; i < c.recipients; ++i) to.push_back(keys[i].recipient);
    ASSERT_TRUE(Make(With(to, 0)));
    std::string name = Archive(std::chrono::hours(++age), c.size);
    Fd fd = Open(name);
    int parts = bucket->Count("UploadPart");
    Result<void> r = uploader->Upload({}, name, fd.get());
    ASSERT_TRUE(r) << r.error().Message();
    std::map<std::string, std::string> objects = bucket->Objects();
    EXPECT_FALSE(objects.contains(kPrefix + name));
    const std::string& stored = objects[kPrefix + name + ".age"];
    auto size = static_cast<int64_t>(stored.size());
    EXPECT_EQ(size, age::EncryptedSize(static_cast<int64_t>(c.size), c.recipients));
    // Above the part size of the fixture: a part per KiB.
    EXPECT_EQ(bucket->Count("UploadPart") - parts, size <= 1024 ? 0 : (size + 1023) / 1024);
    fs::path file = dir_ / "stored.age";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << stored;
    for (std::size_t i = 0; i < c.recipients; ++i) {
      agetest::Ran d = agetest::AgeDecrypt(keys[i].file, file);
      ASSERT_EQ(d.status, 0) << d.out.substr(0, 200);
      EXPECT_EQ(Sha256Hex(d.out), Sha256Hex(contents[name])) << "recipient " << i;
    }
    EXPECT_EQ(Count("msg=\"off-site kopie geüpload\" archive=" + name +
                    ".age bytes=" + std::to_string(size) + " duration="),
              1);
    sent += size;
  }
  EXPECT_TRUE(bucket->Refusals().empty()) << bucket->Refusals().front();
  EXPECT_EQ(uploader->Snapshot().UploadedBytes, age::EncryptedSize(300000, 3));
  EXPECT_TRUE(uploader->Snapshot().Encrypted);
  EXPECT_GT(sent, 0);
}

// Which copy counts as there: NAME with the archive's size, or NAME.age
// with a size its encryption can have for any number of recipients. So
// switching encryption on or off, or changing the recipients, sends
// nothing again; and the retention takes both forms alike.
TEST_F(UploaderTest, ReconcileCountsPlainAndEncryptedCopiesAlike) {
  agetest::KeyPair one = agetest::Keygen(dir_), two = agetest::Keygen(dir_);
  std::string plain = Archive(1 * kDay, 3000);    // a plain copy is there
  std::string sealed = Archive(2 * kDay, 2000);   // an encrypted one, to two recipients
  std::string cut = Archive(3 * kDay, 2500);      // an encrypted one cut short
  std::string missing = Archive(4 * kDay, 1500);  // none
  std::string old = NameOf(Now() - 60 * kDay), older = NameOf(Now() - 70 * kDay);
  bucket->Put(kPrefix + plain, contents[plain]);
  bucket->Put(kPrefix + sealed + ".age", std::string(age::EncryptedSize(2000, 2), 'x'));
  bucket->Put(kPrefix + cut + ".age", std::string(age::EncryptedSize(2500, 1) - 1, 'x'));
  bucket->Put(kPrefix + old + ".age", "x");
  bucket->Put(kPrefix + older, "x");
  const std::vector<std::string> foreign = {
      std::string(kPrefix) + "notes.age",
      std::string(kPrefix) + NameOf(Now() - 100 * kDay) + ".age.age",
      std::string(kPrefix) + NameOf(Now() - 100 * kDay) + ".gpg",
  };
  for (const std::string& k : foreign) bucket->Put(k, "x");

  auto puts = [&] {
    std::vector<std::string> out;
    for (const sim::BucketCall& c : bucket->Calls()) {
      if (c.op == "PutObject" || c.op == "CreateMultipartUpload") out.push_back(c.key);
    }
    return out;
  };
  ASSERT_TRUE(Make(With({one.recipient}, 0)));
  Result<void> r = uploader->Reconcile({});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(puts(), (std::vector<std::string>{kPrefix + cut + ".age", kPrefix + missing + ".age"}));
  std::map<std::string, std::string> objects = bucket->Objects();
  for (const std::string& n : {cut, missing}) {
    Result<std::string> back = agetest::Decrypt(objects[kPrefix + n + ".age"], one.identity);
    ASSERT_TRUE(back) << n << ": " << back.error().Message();
    EXPECT_EQ(Sha256Hex(*back), Sha256Hex(contents[n]));
  }
  EXPECT_FALSE(objects.contains(kPrefix + old + ".age"));
  EXPECT_FALSE(objects.contains(kPrefix + older));
  EXPECT_EQ(Count("msg=\"off-site kopie verwijderd\" archive=" + old + ".age"), 1) << Log();
  EXPECT_EQ(Count("msg=\"off-site kopie verwijderd\" archive=" + older), 1) << Log();
  for (const std::string& k : foreign) EXPECT_TRUE(objects.contains(k)) << k;
  Metrics m = uploader->Snapshot();
  EXPECT_EQ(m.RemoteArchives, 4);
  EXPECT_EQ(m.OldestRemote, *NameTime(missing));

  // Encryption off, then other recipients: nothing is sent again.
  int before = static_cast<int>(puts().size());
  for (const Settings& s : {Valid(), With({two.recipient, one.recipient}, 0)}) {
    ASSERT_TRUE(Make(s));
    ASSERT_TRUE(uploader->Reconcile({}));
    EXPECT_EQ(static_cast<int>(puts().size()), before);
  }
  // A plain copy that is not whole is sent again, encrypted; the broken one
  // stays until the retention removes it.
  bucket->Put(kPrefix + plain, "cut");
  ASSERT_TRUE(uploader->Reconcile({}));
  EXPECT_EQ(puts().back(), kPrefix + plain + ".age");
  EXPECT_EQ(bucket->Objects()[kPrefix + plain], "cut");
}

// A bucket with object lock: every write is locked for the days and carries
// its checksum; a delete by key (what an intruder with the keys can do)
// only hides the version, which cannot be deleted before its date.
TEST_F(UploaderTest, LockedCopiesSurviveADeleteByKey) {
  ASSERT_NO_FATAL_FAILURE(NewBucket(true));
  agetest::KeyPair key = agetest::Keygen(dir_);
  ASSERT_TRUE(Make(With({key.recipient}, 7)));
  ASSERT_TRUE(uploader->CheckLock({}));
  std::string small = Archive(1h, 500), large = Archive(2h, 5000);
  for (const std::string& n : {small, large}) {
    Fd fd = Open(n);
    Result<void> r = uploader->Upload({}, n, fd.get());
    ASSERT_TRUE(r) << r.error().Message();
  }
  EXPECT_TRUE(bucket->Refusals().empty()) << bucket->Refusals().front();
  std::vector<sim::BucketVersion> versions = bucket->Versions();
  ASSERT_EQ(versions.size(), 2U);
  for (const sim::BucketVersion& v : versions) {
    SCOPED_TRACE(v.key);
    EXPECT_EQ(v.lockMode, "COMPLIANCE");
    EXPECT_EQ(v.retainUntil, Now() + 7 * kDay);
  }
  // The whole object's checksum; a multipart object's is the parts'.
  Sha256 whole;
  whole.Update(bucket->Objects()[kPrefix + small + ".age"]);
  EXPECT_EQ(versions[1].checksum, Base64(whole.Digest()));

  const std::string k = kPrefix + large + ".age";
  ASSERT_TRUE(uploader->client.DeleteObject({}, k));
  EXPECT_FALSE(bucket->Objects().contains(k));
  versions = bucket->Versions();
  ASSERT_EQ(versions.size(), 3U);
  EXPECT_TRUE(versions[0].deleteMarker);
  EXPECT_EQ(versions[1].key, k);
  Result<void> gone = uploader->client.DeleteVersion({}, k, versions[1].id);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Message().starts_with("off-site opslag: HTTP 403 AccessDenied"))
      << gone.error().Message();
  EXPECT_EQ(bucket->Versions().size(), 3U);

  // The next pass finds the archive hidden and writes it again.
  ASSERT_TRUE(uploader->Reconcile({}));
  EXPECT_TRUE(bucket->Objects().contains(k));
}

TEST_F(UploaderTest, LockedCopiesArePrunedVersionByVersionOnceTheLockHasRunOut) {
  ASSERT_NO_FATAL_FAILURE(NewBucket(true));
  // The remote retention is 5 days, the lock 10: the lock wins.
  Settings s = With({}, 10);
  s.Cfg.RetentionDays = 5;
  ASSERT_TRUE(Make(s));
  std::string first = Archive(0s, 300);
  ASSERT_TRUE(uploader->Reconcile({}));
  // Pruned here, and deleted by key there by someone with the keys: a
  // marker, and the version stays.
  fs::remove(archives / first);
  ASSERT_TRUE(uploader->client.DeleteObject({}, kPrefix + first));

  Advance(6 * kDay);
  std::string second = Archive(0s, 400);
  ASSERT_TRUE(uploader->Reconcile({}));
  EXPECT_EQ(bucket->Versions().size(), 3U) << "within the lock: nothing goes";
  EXPECT_EQ(bucket->Count("DeleteObject"), 1);

  Advance(5 * kDay);  // the first is locked no more
  ASSERT_TRUE(uploader->Reconcile({}));
  std::vector<sim::BucketVersion> left = bucket->Versions();
  ASSERT_EQ(left.size(), 1U);
  EXPECT_EQ(left[0].key, kPrefix + second);
  EXPECT_EQ(Count("msg=\"off-site kopie verwijderd\" archive=" + first), 1) << Log();
  EXPECT_TRUE(bucket->Refusals().empty()) << bucket->Refusals().front();
  Metrics m = uploader->Snapshot();
  EXPECT_EQ(m.RemoteArchives, 1);
  EXPECT_EQ(m.ObjectLockDays, 10);
}

TEST_F(UploaderTest, ALockedVersionThatWillNotGoIsAskedOncePerStart) {
  ASSERT_NO_FATAL_FAILURE(NewBucket(true));
  Settings s = With({}, 1);
  s.Cfg.RetentionDays = 2;
  ASSERT_TRUE(Make(s));
  // Locked by hand for longer than the uploader's days.
  std::string old = Archive(3 * kDay, 100);
  {
    Fd fd = Open(old);
    FileRange body{fd.get(), 0, 100, Sha256Hex(contents[old]), nullptr};
    ASSERT_TRUE(uploader->client.PutObject({}, kPrefix + old, body, Now() + 100 * kDay));
  }
  std::string newest = Archive(0s, 100);
  Advance(2 * kDay);
  for (int pass = 0; pass < 3; ++pass) {
    Result<void> r = uploader->Reconcile({});
    EXPECT_TRUE(r) << r.error().Message();
  }
  EXPECT_EQ(Count("msg=\"off-site versie nog vastgezet\" archive=" + old), 1) << Log();
  EXPECT_EQ(bucket->Refusals(), std::vector<std::string>{"AccessDenied"});
  EXPECT_EQ(uploader->Snapshot().FailedDeletions, 1);

  ASSERT_TRUE(Make(s));  // a restart asks again, once
  ASSERT_TRUE(uploader->Reconcile({}));
  ASSERT_TRUE(uploader->Reconcile({}));
  EXPECT_EQ(bucket->Refusals().size(), 2U);
  EXPECT_TRUE(bucket->Objects().contains(kPrefix + newest));
}

TEST_F(UploaderTest, TheStartWaitsForTheBucketsWordOnObjectLock) {
  struct Case {
    std::string name;
    bool objectLock;
    std::optional<int> fault;  // of GetObjectLockConfiguration
    std::string message;       // the start's error; empty: it starts
  };
  const std::string field = "offsite.object_lock_days: bucket tessik-backups";
  const Case cases[] = {
      {"locked", true, std::nullopt, ""},
      {"without lock", false, std::nullopt,
       field + " heeft geen object lock; maak een bucket met object lock of laat "
               "offsite.object_lock_days weg: off-site opslag: HTTP 404 "
               "ObjectLockConfigurationNotFoundError"},
      {"not allowed to ask", true, 403,
       field + ": de sleutel mag de object lock niet opvragen; geef hem het recht "
               "s3:GetBucketObjectLockConfiguration: off-site opslag: HTTP 403"},
      {"no answer", true, 503, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(NewBucket(c.objectLock));
    if (c.fault) {
      bucket->SetFault([&c](const sim::BucketCall& call) -> std::optional<int> {
        return call.op == "GetObjectLockConfiguration" ? c.fault : std::nullopt;
      });
    }
    ASSERT_TRUE(Make(With({}, 30)));
    Result<void> r = uploader->CheckLock({});
    if (!c.message.empty()) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Message().starts_with(c.message)) << r.error().Message();
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    // Nothing is sent before the bucket has said yes; then all of it.
    std::string name = Archive(std::chrono::hours(1), 200);
    uploader->Start({});
    uploader->Submit(name, Open(name));
    uploader->Drain();
    EXPECT_EQ(Remote().empty(), c.fault.has_value());
    bucket->SetFault(nullptr);
    Advance(1h);  // past the pause after the passes that waited
    uploader->Cycle();
    uploader->Drain();
    EXPECT_EQ(Remote(), std::vector<std::string>{name});
    uploader->Stop();
    fs::remove(archives / name);
    if (c.fault) {
      EXPECT_EQ(Count("msg=\"off-site object lock niet na te gaan\""), 1) << Log();
    }
  }
}

}  // namespace
}  // namespace tb::offsite
