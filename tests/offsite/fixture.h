#pragma once

// An uploader against the stand-in of the storage, on a fake clock and a
// recorded back-off, with a directory of archives.

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/io.h"
#include "base/log.h"
#include "base/time.h"
#include "bucket.h"
#include "offsite/uploader.h"
#include "testutil/fakeenv.h"
#include "testutil/tempdir.h"

namespace tb::offsite {

inline constexpr Duration kDay = std::chrono::hours(24);

// The archive name of an instant.
inline std::string NameOf(Time t) {
  CivilTime c = ToCivil(t);
  return fmt::format("tessik-{:04}{:02}{:02}-{:02}{:02}{:02}.tar.gz", c.year, c.month, c.day,
                     c.hour, c.minute, c.second);
}

class UploaderTest : public testutil::TempDirTest {
 protected:
  static constexpr const char* kPrefix = "instance-a/";

  void SetUp() override {
    archives = dir_ / "archives";
    std::filesystem::create_directories(archives);
    log = std::make_shared<Logger>(logText, &env);
    // The back-off waits are recorded and end at once.
    env.OnPause([this](Duration d) -> Result<void> {
      std::lock_guard lock(mu);
      waits.push_back(d);
      return {};
    });
    ASSERT_NO_FATAL_FAILURE(NewBucket(false));
  }
  // A new, empty bucket in `bucket`, with object lock or without, on the
  // test's clock.
  void NewBucket(bool objectLock) {
    sim::BucketOptions o;
    o.pageSize = 3;
    o.objectLock = objectLock;
    o.clock = [this] { return Now(); };
    bucket.reset();
    bucket = std::make_unique<sim::Bucket>(o);
    ASSERT_TRUE(bucket->Start());
  }
  void TearDown() override {
    uploader.reset();
    bucket.reset();
  }

  Settings Valid() const {
    Settings s;
    s.Cfg.Endpoint = bucket->URL();
    s.Cfg.Region = bucket->Options().region;
    s.Cfg.Bucket = bucket->Options().bucket;
    s.Cfg.PathStyle = true;
    s.Cfg.Prefix = kPrefix;
    s.Cfg.AccessKeyID = bucket->Options().accessKey;
    s.Cfg.SecretAccessKeyFile = "/unused";
    s.Cfg.RetentionDays = 30;
    s.Secret = bucket->Options().secret;
    return s;
  }

  // A new uploader in `uploader`, with parts of 1 KiB.
  ::testing::AssertionResult Make(const Settings& s) {
    Service service;
    service.ArchiveDir = archives;
    service.LocalRetentionDays = [this] { return localDays.load(); };
    service.Log = log;
    service.Env = &env;
    auto u = Uploader::New(s, std::move(service));
    if (!u) return ::testing::AssertionFailure() << u.error().Message();
    uploader = std::move(*u);
    uploader->tuning.minPart = 1024;
    return ::testing::AssertionSuccess();
  }
  ::testing::AssertionResult Make() { return Make(Valid()); }

  // The settings with copies encrypted to the recipients and locked for
  // lockDays (0: not locked).
  Settings With(std::vector<std::string> recipients, int64_t lockDays) const {
    Settings s = Valid();
    s.Cfg.AgeRecipients = std::move(recipients);
    s.Cfg.ObjectLockDays = lockDays;
    return s;
  }

  Time Now() { return env.Now(); }
  void Advance(Duration d) { env.Advance(d); }

  // An archive made `age` ago of size bytes of noise, its file time set to
  // its name's time; returns its name.
  std::string Archive(Duration age, std::size_t size) {
    Time t = Now() - age;
    std::string name = NameOf(t);
    std::mt19937 rng(static_cast<unsigned>(size + age.count()));
    std::string data(size, '\0');
    for (char& c : data) c = static_cast<char>(rng());
    std::filesystem::path p = archives / name;
    std::ofstream(p, std::ios::binary) << data;
    struct timespec ts[2] = {t.ToTimespec(), t.ToTimespec()};
    EXPECT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
    contents[name] = data;
    return name;
  }
  Fd Open(const std::string& name) {
    return Fd(::open((archives / name).c_str(), O_RDONLY | O_CLOEXEC));
  }

  std::vector<Duration> Waits() {
    std::lock_guard lock(mu);
    return waits;
  }
  std::string Log() const { return logText.str(); }
  int Count(const std::string& needle) const {
    std::string text = Log();
    int n = 0;
    for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
  }
  // The archive names in the bucket under the prefix (other objects too).
  std::vector<std::string> Remote() const {
    std::vector<std::string> out;
    for (const auto& [k, v] : bucket->Objects()) {
      if (k.starts_with(kPrefix)) out.push_back(k.substr(std::string(kPrefix).size()));
    }
    return out;
  }

  std::filesystem::path archives;
  std::ostringstream logText;
  std::shared_ptr<Logger> log;
  std::unique_ptr<sim::Bucket> bucket;
  std::unique_ptr<Uploader> uploader;
  std::map<std::string, std::string> contents;  // of the archives made
  // Sat 2026-05-02 10:00:00 UTC; the transfers' limits run in real time.
  testutil::FakeEnv env{Time::FromUnix(1777716000, 0), testutil::FakeEnv::PauseMode::Return,
                        testutil::FakeEnv::SteadyMode::Real};
  std::atomic<int64_t> localDays{30};
  std::mutex mu;
  std::vector<Duration> waits;  // mu
};

}  // namespace tb::offsite
