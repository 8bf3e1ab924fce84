// The real `tessik-backup serve` against the stand-in bucket as a process of
// its own: a multipart upload cut short by SIGKILL is aborted on the server
// and done again after the restart, leaving no multipart upload open.

#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "harness.h"
#include "testutil/tempdir.h"

namespace tb::e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

const std::string kBackup = TB_BACKUP_BIN;
const std::string kSim = TB_SIM_BIN;
const std::string kBucket = TB_BUCKET_BIN;

std::string Trimmed(std::string s) {
  s.erase(s.find_last_not_of(" \t\r\n") + 1);
  s.erase(0, s.find_first_not_of(" \t\r\n"));
  return s;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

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

class OffsiteService : public ::testing::Test {
 protected:
  // The service's log goes to its standard output. Its off-site worker
  // starts before it says that it listens.
  void Launch() {
    svc = Child::Start({kBackup, "serve", "--config", (tmp.path() / "config.yml").string()});
    ASSERT_TRUE(svc);
  }
  void StartService() {
    ASSERT_NO_FATAL_FAILURE(Launch());
    std::optional<std::string> up = svc->WaitLine("msg=\"tessik-backup luistert\"");
    ASSERT_TRUE(up) << svc->Err();
    base = "http://" + LogValue(*up, "addr");
    bearer = "Authorization: Bearer " + Trimmed(ReadFile(tmp.path() / "data" / "admin.token"));
  }
  HttpReply Admin(const std::string& method, const std::string& action, const Json& body = {}) {
    return Fetch(method, base + "/api/v1/admin/" + action,
                 {bearer, "Content-Type: application/json"}, body.is_null() ? "" : body.dump());
  }

  testutil::TempDir tmp;
  std::string base, bearer;
  std::unique_ptr<Child> svc;
};

TEST_F(OffsiteService, UploadKilledHalfWayIsCompletedAfterRestart) {
  const fs::path home = tmp.path() / "sim";
  ASSERT_EQ(RunToEnd({kSim, "seed", "--home", home}).status, 0);
  WriteNoise(home / "instance" / "data" / "artifacts" / "1" / "noise.bin", 20 << 20);
  Ran issued = RunToEnd({kSim, "key", "--home", home});
  ASSERT_EQ(issued.status, 0) << issued.err;
  std::unique_ptr<Child> sim = Child::Start({kSim, "serve", "--home", home});
  ASSERT_TRUE(sim);
  std::optional<std::string> simUp = sim->WaitLine("tessik-sim luistert");
  ASSERT_TRUE(simUp) << sim->Err();

  // The bucket holds back the first part 1 it is sent, until it stops.
  const fs::path secret = tmp.path() / "offsite.secret";
  std::ofstream(secret) << "e2e-secret/with+signs\n";
  fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
  std::unique_ptr<Child> bucket = Child::Start(
      {kBucket, "--secret-file", secret, "--access-key", "AKIDE2E", "--hold-part", "1"});
  ASSERT_TRUE(bucket);
  std::optional<std::string> bucketUp = bucket->WaitLine("bucket-sim luistert");
  ASSERT_TRUE(bucketUp) << bucket->Err();

  std::ofstream(tmp.path() / "config.yml")
      << "listen: 127.0.0.1:0\ndata_dir: " << (tmp.path() / "data").string()
      << "\nmin_free_mb: 1\nrate_limit_kib: 0\narchive_interval: 24h\n"
         "offsite:\n  endpoint: http://"
      << LogValue(*bucketUp, "addr")
      << "\n  region: eu-central-1\n  bucket: tessik-backups\n  path_style: true\n"
         "  prefix: e2e/\n  access_key_id: AKIDE2E\n  secret_access_key_file: "
      << secret.string() << "\n";
  fs::create_directory(tmp.path() / "data");
  ASSERT_NO_FATAL_FAILURE(StartService());
  ASSERT_EQ(Admin("PUT", "config", {{"public_url", base}}).status, 200);
  HttpReply paired =
      Admin("POST", "connect",
            {{"url", "http://" + LogValue(*simUp, "addr")}, {"key", Trimmed(issued.out)}});
  ASSERT_EQ(paired.status, 200) << paired.body;
  ASSERT_TRUE(svc->WaitLine("msg=sync ")) << svc->Out();
  HttpReply made = Admin("POST", "archive");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string name = Json::parse(made.body, nullptr, false).value("name", "");
  const fs::path archive = tmp.path() / "data" / "archives" / name;
  ASSERT_GT(fs::file_size(archive), uint64_t{16} << 20) << "one request, not a multipart upload";

  // Killed while the part is held: the multipart upload stays open.
  std::optional<std::string> held = bucket->WaitLine("deel vastgehouden");
  ASSERT_TRUE(held) << bucket->Out() << svc->Out();
  EXPECT_EQ(LogValue(*held, "key"), "e2e/" + name);
  svc->Signal(SIGKILL);
  EXPECT_EQ(svc->Wait(), 128 + SIGKILL);
  EXPECT_FALSE(SanitizerReport(svc->Err())) << svc->Err();

  ASSERT_NO_FATAL_FAILURE(Launch());
  std::optional<std::string> aborted = svc->WaitLine("off-site onvoltooide upload afgebroken");
  ASSERT_TRUE(aborted) << svc->Out();
  EXPECT_EQ(LogValue(*aborted, "archive"), name);
  std::optional<std::string> done = svc->WaitLine("off-site kopie geüpload");
  ASSERT_TRUE(done) << svc->Out();
  EXPECT_EQ(LogValue(*done, "archive"), name);
  svc->Signal(SIGTERM);
  EXPECT_EQ(svc->Wait(), 0);
  EXPECT_FALSE(SanitizerReport(svc->Err())) << svc->Err();

  // What the bucket holds at its end: the archive with its bytes, and no
  // multipart upload left open.
  bucket->Signal(SIGTERM);
  ASSERT_EQ(bucket->Wait(), 0) << bucket->Err();
  std::string out = bucket->Out();
  Ran sum = RunToEnd({"/usr/bin/sha256sum", archive.string()});
  ASSERT_EQ(sum.status, 0) << sum.err;
  std::string want = "object key=e2e/" + name + " size=" + std::to_string(fs::file_size(archive)) +
                     " sha256=" + sum.out.substr(0, 64) + "\n";
  EXPECT_NE(out.find(want), std::string::npos) << out;
  EXPECT_EQ(out.find("\nupload "), std::string::npos) << out;
  EXPECT_NE(out.find("op=CompleteMultipartUpload"), std::string::npos);

  sim->Signal(SIGTERM);
  EXPECT_EQ(sim->Wait(), 0);
}

}  // namespace
}  // namespace tb::e2e
