// The real `tessik-backup serve` against the stand-in bucket as a process of
// its own: a multipart upload cut short by SIGKILL is aborted on the server
// and done again after the restart, leaving no multipart upload open, for
// plain copies and for copies encrypted with age into a locked bucket; a
// bucket without object lock stops the start; and the guard holds there too.

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>

#include "e2e/service.h"

namespace tb::e2e {
namespace {

const std::string kBucket = TB_BUCKET_BIN;

// Bytes that gzip cannot shrink, so that the archive is larger than one
// part (16 MiB) and goes up in a multipart upload.
void WriteNoise(const fs::path& p, std::size_t size) {
  std::mt19937_64 gen(17);
  std::string buf(size, '\0');
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    uint64_t v = gen();
    std::memcpy(buf.data() + i, &v, 8);
  }
  std::ofstream(p, std::ios::binary | std::ios::trunc) << buf;
}

using OffsiteService = Service;

// The bucket-sim secret and key of these tests.
fs::path WriteSecret(const fs::path& dir) {
  const fs::path secret = dir / "offsite.secret";
  std::ofstream(secret) << "e2e-secret/with+signs\n";
  fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
  return secret;
}

std::string OffsiteConfig(const std::string& addr, const fs::path& secret,
                          const std::string& more = "") {
  return "offsite:\n  endpoint: http://" + addr +
         "\n  region: eu-central-1\n  bucket: tessik-backups\n  path_style: true\n"
         "  prefix: e2e/\n  access_key_id: AKIDE2E\n  secret_access_key_file: " +
         secret.string() + "\n" + more;
}

TEST_F(OffsiteService, UploadKilledHalfWayIsCompletedAfterRestart) {
  // As the copies go: as they are, and encrypted with age into a bucket
  // with object lock.
  struct Case {
    std::string name;
    bool sealed;
  };
  for (const Case& c : {Case{"plain", false}, Case{"encrypted and locked", true}}) {
    SCOPED_TRACE(c.name);
    const fs::path dir = tmp.path() / (c.sealed ? "sealed" : "plain");
    data = dir / "data";
    Sim sim;
    ASSERT_NO_FATAL_FAILURE(sim.Setup(dir / "sim"));
    WriteNoise(sim.home / "instance" / "data" / "artifacts" / "1" / "noise.bin", 20 << 20);
    ASSERT_NO_FATAL_FAILURE(sim.Serve());

    // The bucket holds back the first part 1 it is sent, until it stops.
    const fs::path secret = WriteSecret(dir);
    std::vector<std::string> args = {kBucket,   "--secret-file", secret, "--access-key",
                                     "AKIDE2E", "--hold-part",   "1"};
    std::string more, suffix;
    const fs::path identity = dir / "identity.txt";
    if (c.sealed) {
      Ran keygen = RunToEnd({"/usr/bin/age-keygen", "-o", identity.string()});
      ASSERT_EQ(keygen.status, 0) << keygen.err;
      // It says the recipient on standard error: "Public key: age1...".
      std::string recipient = Trimmed(keygen.err.substr(keygen.err.find("age1")));
      more = "  age_recipients:\n    - " + recipient + "\n  object_lock_days: 1\n";
      args.push_back("--object-lock");
      suffix = ".age";
    }
    std::unique_ptr<Child> bucket = Child::Start(args);
    ASSERT_TRUE(bucket);
    std::optional<std::string> bucketUp = bucket->WaitLine("bucket-sim luistert");
    ASSERT_TRUE(bucketUp) << bucket->Err();
    const std::string addr = LogValue(*bucketUp, "addr");

    const std::string config = Config("rate_limit_kib: 0\n" + OffsiteConfig(addr, secret, more));
    fs::create_directories(data);
    ASSERT_NO_FATAL_FAILURE(StartService(config));
    ASSERT_NO_FATAL_FAILURE(SetPublicURL());
    ASSERT_NO_FATAL_FAILURE(PairAndSync(sim));
    HttpReply made = Admin("POST", "archive");
    ASSERT_EQ(made.status, 201) << made.body;
    const std::string name = Json::parse(made.body, nullptr, false).value("name", "");
    const fs::path archive = data / "archives" / name;
    ASSERT_GT(fs::file_size(archive), uint64_t{16} << 20) << "one request, not a multipart upload";

    // Killed while the part is held: the multipart upload stays open.
    std::optional<std::string> held = bucket->WaitLine("deel vastgehouden");
    ASSERT_TRUE(held) << bucket->Out() << svc->Out();
    EXPECT_EQ(LogValue(*held, "key"), "e2e/" + name + suffix);
    svc->Signal(SIGKILL);
    EXPECT_EQ(svc->Wait(), 128 + SIGKILL);
    EXPECT_FALSE(SanitizerReport(svc->Err())) << svc->Err();

    // The off-site worker starts before the service says that it listens,
    // so the restart only launches it: the worker's first lines are still
    // ahead.
    ASSERT_NO_FATAL_FAILURE(Launch(config));
    std::optional<std::string> aborted = svc->WaitLine("off-site onvoltooide upload afgebroken");
    ASSERT_TRUE(aborted) << svc->Out();
    EXPECT_EQ(LogValue(*aborted, "archive"), name + suffix);
    std::optional<std::string> done = svc->WaitLine("off-site kopie geüpload");
    ASSERT_TRUE(done) << svc->Out();
    EXPECT_EQ(LogValue(*done, "archive"), name + suffix);
    svc->Signal(SIGTERM);
    EXPECT_EQ(svc->Wait(), 0);
    EXPECT_FALSE(SanitizerReport(svc->Err())) << svc->Err();

    Ran sum = RunToEnd({"/usr/bin/sha256sum", archive.string()});
    ASSERT_EQ(sum.status, 0) << sum.err;
    if (c.sealed) {
      // Fetched as the recovery does, with curl, and decrypted with age.
      const fs::path fetched = dir / "fetched.age", plain = dir / "plain";
      Ran get = RunToEnd({"/usr/bin/curl", "-sS", "--fail", "--aws-sigv4",
                          "aws:amz:eu-central-1:s3", "-u", "AKIDE2E:e2e-secret/with+signs", "-H",
                          "x-amz-content-sha256: "
                          "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
                          "-o", fetched.string(),
                          "http://" + addr + "/tessik-backups/e2e/" + name + ".age"});
      ASSERT_EQ(get.status, 0) << get.err;
      Ran dec = RunToEnd(
          {"/usr/bin/age", "-d", "-i", identity.string(), "-o", plain.string(), fetched.string()});
      ASSERT_EQ(dec.status, 0) << dec.err;
      Ran back = RunToEnd({"/usr/bin/sha256sum", plain.string()});
      EXPECT_EQ(back.out.substr(0, 64), sum.out.substr(0, 64));
    }

    // What the bucket holds at its end: the archive with its bytes, and no
    // multipart upload left open.
    bucket->Signal(SIGTERM);
    ASSERT_EQ(bucket->Wait(), 0) << bucket->Err();
    std::string out = bucket->Out();
    if (c.sealed) {
      EXPECT_NE(out.find("object key=e2e/" + name + ".age size="), std::string::npos) << out;
      EXPECT_NE(out.find("versie key=e2e/" + name + ".age id="), std::string::npos) << out;
      EXPECT_EQ(out.find("tot=-"), std::string::npos) << "every version is locked: " << out;
      EXPECT_EQ(out.find("\nobject key=e2e/" + name + " "), std::string::npos) << out;
    } else {
      std::string want = "object key=e2e/" + name +
                         " size=" + std::to_string(fs::file_size(archive)) +
                         " sha256=" + sum.out.substr(0, 64) + "\n";
      EXPECT_NE(out.find(want), std::string::npos) << out;
    }
    EXPECT_EQ(out.find("\nupload "), std::string::npos) << out;
    EXPECT_NE(out.find("op=CompleteMultipartUpload"), std::string::npos);

    sim.Stop();
  }
}

// A bucket that cannot lock the copies stops the start, and says why.
TEST_F(OffsiteService, ABucketWithoutObjectLockStopsTheStart) {
  const fs::path secret = WriteSecret(tmp.path());
  std::unique_ptr<Child> bucket =
      Child::Start({kBucket, "--secret-file", secret, "--access-key", "AKIDE2E"});
  ASSERT_TRUE(bucket);
  std::optional<std::string> bucketUp = bucket->WaitLine("bucket-sim luistert");
  ASSERT_TRUE(bucketUp) << bucket->Err();
  ASSERT_NO_FATAL_FAILURE(Launch(
      Config(OffsiteConfig(LogValue(*bucketUp, "addr"), secret, "  object_lock_days: 30\n"))));
  EXPECT_NE(svc->Wait(), 0);
  EXPECT_NE(svc->Err().find("offsite.object_lock_days: bucket tessik-backups heeft geen object "
                            "lock; maak een bucket met object lock of laat "
                            "offsite.object_lock_days weg"),
            std::string::npos)
      << svc->Err();
  EXPECT_EQ(svc->Out().find("tessik-backup luistert"), std::string::npos);
  bucket->Signal(SIGTERM);
  EXPECT_EQ(bucket->Wait(), 0);
  EXPECT_EQ(bucket->Out().find("op=PutObject"), std::string::npos);
}

// A compromised instance lowers the retention and has an archive made: the
// bucket follows the local retention, but never below the guard's floor.
TEST_F(OffsiteService, TheGuardHoldsInTheBucketToo) {
  Sim sim;
  ASSERT_NO_FATAL_FAILURE(sim.Start(tmp.path() / "sim"));
  const fs::path secret = tmp.path() / "offsite.secret";
  std::ofstream(secret) << "e2e-secret\n";
  fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);

  struct Case {
    bool guarded;
    std::set<int> left;  // of the copies of archives 3, 10 and 20 days old
  };
  const Case cases[] = {{true, {3, 10}}, {false, {}}};
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.guarded ? "with guard" : "without guard");
    data = tmp.path() / ("data" + std::to_string(++round));
    std::map<int, std::string> old;
    for (int days : {3, 10, 20}) {
      std::time_t t = std::time(nullptr) - static_cast<std::time_t>(days) * 86400;
      std::tm tm{};
      ::gmtime_r(&t, &tm);
      char name[64];
      std::strftime(name, sizeof name, "tessik-%Y%m%d-%H%M%S.tar.gz", &tm);
      old[days] = name;
      WriteFile(data / "archives" / name, "archive of " + std::to_string(days) + " days",
                fs::perms(0640));
      fs::last_write_time(data / "archives" / name,
                          fs::file_time_type::clock::now() - std::chrono::hours(24) * days);
    }
    std::unique_ptr<Child> bucket =
        Child::Start({kBucket, "--secret-file", secret, "--access-key", "AKIDE2E"});
    ASSERT_TRUE(bucket);
    std::optional<std::string> bucketUp = bucket->WaitLine("bucket-sim luistert");
    ASSERT_TRUE(bucketUp) << bucket->Err();
    ASSERT_NO_FATAL_FAILURE(StartService(Config(
        "archive_interval: 720h\n" + std::string(c.guarded ? "guard:\n  keep_days: 15\n" : "") +
        "offsite:\n  endpoint: http://" + LogValue(*bucketUp, "addr") +
        "\n  region: eu-central-1\n  bucket: tessik-backups\n  path_style: true\n"
        "  prefix: e2e/\n  access_key_id: AKIDE2E\n  secret_access_key_file: " +
        secret.string() + "\n")));
    // The count of copies in the bucket, as the last pass left it.
    auto copies = [&](std::size_t n) {
      const std::string want = "tessik_backup_offsite_archives " + std::to_string(n) + "\n";
      auto deadline = std::chrono::steady_clock::now() + kSafety;
      while (std::chrono::steady_clock::now() < deadline) {
        if (Fetch("GET", base + "/metrics", {bearer}).body.find(want) != std::string::npos) {
          return true;
        }
      }
      return false;
    };
    ASSERT_TRUE(copies(3)) << svc->Out();
    ASSERT_NO_FATAL_FAILURE(SetPublicURL());
    ASSERT_NO_FATAL_FAILURE(PairAndSync(sim));

    std::string made;
    for (auto [method, path, body] :
         {std::array<std::string, 3>{"PUT", "/api/v1/admin/config", R"({"retention_days":1})"},
          {"POST", "/api/v1/admin/archive", ""}}) {
      std::vector<std::string> argv = {kSim, "call", method, path};
      if (!body.empty()) argv.push_back(body);
      argv.insert(argv.end(), {"--home", sim.home.string()});
      Ran r = RunToEnd(argv);
      ASSERT_EQ(r.status, 0) << r.err;
      made = Json::parse(r.out, nullptr, false).value("name", "");
    }
    ASSERT_FALSE(made.empty());
    // The new archive goes up, then the pass after it prunes the bucket.
    ASSERT_TRUE(svc->WaitLine("msg=\"off-site kopie geüpload\" archive=" + made)) << svc->Out();
    EXPECT_TRUE(copies(c.left.size() + 1)) << svc->Out();
    StopService();
    svc.reset();

    bucket->Signal(SIGTERM);
    ASSERT_EQ(bucket->Wait(), 0) << bucket->Err();
    const std::string out = bucket->Out();
    for (const auto& [days, name] : old) {
      SCOPED_TRACE(name);
      EXPECT_EQ(out.find("object key=e2e/" + name + " ") != std::string::npos,
                c.left.contains(days))
          << out;
    }
  }
  sim.Stop();
}

}  // namespace
}  // namespace tb::e2e
