#include <gtest/gtest.h>

#include <future>

#include "base/file.h"
#include "bucket.h"
#include "fixture.h"
#include "offsite/uploader.h"

namespace tb::server {
namespace {

using namespace std::chrono_literals;

class Offsite : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    bucket = std::make_unique<sim::Bucket>();
    ASSERT_TRUE(bucket->Start());
  }
  void TearDown() override {
    ServerTest::TearDown();  // the server and its uploader first
    bucket.reset();
  }
  // The service with off-site copies into the stand-in, on the fake clock.
  ::testing::AssertionResult StartWithOffsite() {
    if (auto r = Start(); !r) return r;
    offsite::Settings s;
    s.Cfg.Endpoint = bucket->URL();
    s.Cfg.Region = bucket->Options().region;
    s.Cfg.Bucket = bucket->Options().bucket;
    s.Cfg.PathStyle = true;
    s.Cfg.Prefix = "a/";
    s.Cfg.AccessKeyID = bucket->Options().accessKey;
    s.Cfg.SecretAccessKeyFile = "/unused";
    s.Secret = bucket->Options().secret;
    if (auto r = srv->EnableOffsite(s); !r) {
      return ::testing::AssertionFailure() << r.error().Message();
    }
    srv->Offsite()->tuning.tries = 1;  // no back-off waits on the real clock
    return ::testing::AssertionSuccess();
  }
  std::vector<std::string> Remote() const {
    std::vector<std::string> out;
    for (const auto& [k, v] : bucket->Objects()) out.push_back(k);
    return out;
  }

  std::unique_ptr<sim::Bucket> bucket;
  std::stop_source service;
};

TEST_F(Offsite, RunUploadsWhatIsMissingAndWipeLeavesTheBucketAlone) {
  ArchiveFile("tessik-20260501-100000.tar.gz", clock.Now() - 24h, "older");
  ASSERT_TRUE(StartWithOffsite());
  srv->Run(service.get_token());
  srv->Offsite()->Drain();
  EXPECT_EQ(Remote(), std::vector<std::string>{"a/tessik-20260501-100000.tar.gz"});
  EXPECT_EQ(bucket->Objects()["a/tessik-20260501-100000.tar.gz"], "older");
  EXPECT_EQ(srv->Offsite()->Snapshot().RemoteArchives, 1);

  Peek::offsiteAfterWipe(*srv, "old-instance", "new-instance");
  EXPECT_EQ(Count("msg=\"off-site archieven blijven staan na koppelen met wissen\" "
                  "old=old-instance new=new-instance"),
            1)
      << Log();
  EXPECT_EQ(Remote().size(), 1U);
}

TEST_F(Offsite, ANewArchiveGoesOffsiteWithoutTheWorkLock) {
  SeedMirror();
  ASSERT_TRUE(StartWithOffsite());
  srv->Run(service.get_token());
  srv->Offsite()->Drain();

  // The upload stops in the storage until the test lets it go on.
  std::promise<void> reached, release;
  std::shared_future<void> go = release.get_future().share();
  bucket->SetFault([&reached, go](const sim::BucketCall& call) -> std::optional<int> {
    if (call.op == "PutObject") {
      reached.set_value();
      go.wait();
    }
    return std::nullopt;
  });
  Reply made = api().ActArchive();
  ASSERT_EQ(made.Status, 201) << made.JsonBody()->dump();
  std::string name = (*made.JsonBody())["name"];
  Result<std::string> bytes = ReadFile(dataDir / "archives" / name);
  ASSERT_TRUE(bytes);
  reached.get_future().wait();

  // Meanwhile the work lock is free: the archive can even be deleted, and
  // the upload still sends its bytes from the open descriptor.
  EXPECT_EQ(api().ActArchiveDelete({{"name", name}}).Status, 200);
  release.set_value();
  srv->Offsite()->Drain();
  EXPECT_EQ(bucket->Objects()["a/" + name], *bytes);
  EXPECT_EQ(Count("msg=\"off-site kopie geüpload\" archive=" + name), 1) << Log();
}

// Only an archive read back sound goes off-site: not when it is made, and
// not when a later pass finds it in the directory.
TEST_F(Offsite, ADamagedNewArchiveNeverGoesOffsite) {
  SeedMirror();
  ASSERT_TRUE(StartWithOffsite());
  srv->Run(service.get_token());
  srv->Offsite()->Drain();
  clock.SetTamper([](std::string_view step, const std::filesystem::path& file) {
    if (step == "archived") FlipMiddleByte(file);
  });
  ASSERT_EQ(api().ActArchive().Status, 409);
  srv->Offsite()->Drain();
  EXPECT_TRUE(Remote().empty());

  clock.SetTamper(nullptr);
  clock.Advance(1h);
  Reply made = api().ActArchive();
  ASSERT_EQ(made.Status, 201) << made.JsonBody()->dump();
  srv->Offsite()->Drain();  // the upload, then a pass over the directory
  EXPECT_EQ(Remote(), std::vector<std::string>{"a/" + std::string((*made.JsonBody())["name"])});
  EXPECT_EQ(Peek::store(*srv).List()->size(), 2U);
}

TEST_F(Offsite, TheArchiveLoopTriesAFailedUploadAgain) {
  SeedMirror();
  ASSERT_TRUE(StartWithOffsite());
  bucket->SetFault([](const sim::BucketCall& call) -> std::optional<int> {
    return call.op == "PutObject" ? std::optional<int>(500) : std::nullopt;
  });
  srv->Run(service.get_token());
  srv->Offsite()->Drain();
  Reply made = api().ActArchive();
  ASSERT_EQ(made.Status, 201);
  srv->Offsite()->Drain();
  EXPECT_TRUE(Remote().empty());
  EXPECT_EQ(srv->Offsite()->Snapshot().FailedUploads, 1);
  EXPECT_EQ(Count("level=WARN msg=\"off-site upload mislukt\""), 1) << Log();

  // The next cycle of the archive loop (the sync loop sleeps on the same
  // clock; a wake-up ends its sleeps, not the archive loop's).
  bucket->SetFault(nullptr);
  FakeClock::Asked a;
  do a = clock.Next();
  while (a.kickable);
  clock.Advance(a.d);
  do a = clock.Next();
  while (a.kickable);
  srv->Offsite()->Drain();
  EXPECT_EQ(Remote(), std::vector<std::string>{"a/" + std::string((*made.JsonBody())["name"])});
}

}  // namespace
}  // namespace tb::server
