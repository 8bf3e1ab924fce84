// The happy paths against a real S3-compatible server, the npm package
// s3rver (installed by tests/offsite/setup-s3rver, which ctest runs first).
// It accepts only the access key S3RVER, checks no signatures, requires
// x-amz-content-sha256, and implements neither the abort nor the listing
// of multipart uploads: those calls are shown against the stand-in only,
// and nothing here makes them (no Start, which aborts leftovers).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "agereader.h"
#include "base/hash.h"
#include "fixture.h"
#include "offsite/sigv4.h"
#include "testutil/tempdir.h"

namespace tb::offsite {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kBucket = "tessik-backups";
constexpr const char* kRegion = "eu-central-1";

// One s3rver process for the whole suite: started with its standard input
// on a pipe, whose end stops it.
class S3rver : public UploaderTest {
 protected:
  static void SetUpTestSuite() {
    dataDir_ = std::make_unique<testutil::TempDir>();
    int in[2], out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    std::string script = std::string(TB_S3RVER_DIR) + "/run.js";
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execlp("node", "node", script.c_str(), dataDir_->path().c_str(), kBucket, nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    // The port, once it listens; the end of the output if it can't start.
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    port_ = std::atoi(line.c_str());
    ASSERT_GT(port_, 0) << "s3rver did not start; run tests/offsite/setup-s3rver";
  }
  static void TearDownTestSuite() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    dataDir_.reset();
  }

  Settings Real() const {
    Settings s;
    s.Cfg.Endpoint = "http://127.0.0.1:" + std::to_string(port_);
    s.Cfg.Region = kRegion;
    s.Cfg.Bucket = kBucket;
    s.Cfg.PathStyle = true;
    s.Cfg.Prefix = std::string(kPrefix) +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name() + "/";
    s.Cfg.AccessKeyID = "S3RVER";
    s.Cfg.SecretAccessKeyFile = "/unused";
    s.Cfg.RetentionDays = 30;
    s.Secret = "S3RVER";
    return s;
  }

  // The object as a standard tool fetches it back: curl, signed the same
  // way, with the hash of the empty payload.
  static std::string Fetch(const std::string& key) {
    std::string cmd =
        "curl -sf --aws-sigv4 aws:amz:" + std::string(kRegion) +
        ":s3 -u S3RVER:S3RVER -H 'x-amz-content-sha256: " + std::string(kEmptySha256) +
        "' 'http://127.0.0.1:" + std::to_string(port_) + "/" + kBucket + "/" + key + "'";
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
  }

  std::vector<std::string> Listed(const Settings& s) {
    std::vector<std::string> out;
    Result<void> r = uploader->client.ListObjects(
        {}, s.Cfg.Prefix, [&](ObjectInfo o) { out.push_back(o.Key.substr(s.Cfg.Prefix.size())); });
    EXPECT_TRUE(r) << r.error().Message();
    return out;
  }

  // The server's storage, for the whole suite.
  static inline std::unique_ptr<testutil::TempDir> dataDir_;
  static inline pid_t pid_ = -1;
  static inline int stdin_ = -1;
  static inline int port_ = 0;
};

TEST_F(S3rver, UploadsInOneRequestAndInPartsWithTheSameBytes) {
  Settings s = Real();
  ASSERT_TRUE(Make(s));
  for (std::size_t size : {700, 10 * 1024 + 5}) {
    SCOPED_TRACE(size);
    std::string name = Archive(std::chrono::hours(static_cast<int>(size % 7) + 1), size);
    Fd fd = Open(name);
    Result<void> r = uploader->Upload({}, name, fd.get());
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(Sha256Hex(Fetch(s.Cfg.Prefix + name)), Sha256Hex(contents[name]));
  }
  EXPECT_EQ(uploader->Snapshot().UploadedBytes, 700 + 10 * 1024 + 5);
}

TEST_F(S3rver, ReconcileUploadsMissingAndPrunesOld) {
  Settings s = Real();
  ASSERT_TRUE(Make(s));
  std::string a2 = Archive(2 * kDay, 300);
  std::string a1 = Archive(1 * kDay, 2500);  // in parts
  // Already there: an archive beyond the retention, and a foreign object.
  std::string old = NameOf(Now() - 90 * kDay);
  for (const std::string& n : {old, std::string("notes.txt")}) {
    fs::path f = dir_ / n;
    std::ofstream(f) << "x";
    Fd fd(::open(f.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(uploader->client.PutObject({}, s.Cfg.Prefix + n,
                                           FileRange{fd.get(), 0, 1, Sha256Hex("x"), nullptr}));
  }
  Result<void> r = uploader->Reconcile({});
  ASSERT_TRUE(r) << r.error().Message();
  std::vector<std::string> want = {"notes.txt", a2, a1};
  std::sort(want.begin(), want.end());
  std::vector<std::string> got = Listed(s);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(Sha256Hex(Fetch(s.Cfg.Prefix + a1)), Sha256Hex(contents[a1]));
  Metrics m = uploader->Snapshot();
  EXPECT_EQ(m.RemoteArchives, 2);
  EXPECT_EQ(m.RemoteBytes, 2800);

  // A second pass finds nothing to do.
  ASSERT_TRUE(uploader->Reconcile({}));
  EXPECT_EQ(Count("msg=\"off-site kopie geüpload\""), 2);
}

// Encrypted, in one request and in parts: what a standard tool fetches back
// decrypts with Debian's age to the archive, for each of two recipients.
TEST_F(S3rver, EncryptedCopiesDecryptWithAge) {
  agetest::KeyPair one = agetest::Keygen(dir_), two = agetest::Keygen(dir_);
  Settings s = Real();
  s.Cfg.AgeRecipients = {one.recipient, two.recipient};
  ASSERT_TRUE(Make(s));
  for (std::size_t size : {700, 70 * 1024 + 3}) {
    SCOPED_TRACE(size);
    std::string name = Archive(std::chrono::hours(static_cast<int>(size % 5) + 1), size);
    Fd fd = Open(name);
    Result<void> r = uploader->Upload({}, name, fd.get());
    ASSERT_TRUE(r) << r.error().Message();
    fs::path file = dir_ / (name + ".age");
    std::ofstream(file, std::ios::binary) << Fetch(s.Cfg.Prefix + name + ".age");
    EXPECT_EQ(static_cast<int64_t>(fs::file_size(file)),
              age::EncryptedSize(static_cast<int64_t>(size), 2));
    for (const agetest::KeyPair* k : {&one, &two}) {
      agetest::Ran d = agetest::AgeDecrypt(k->file, file);
      ASSERT_EQ(d.status, 0) << d.out.substr(0, 200);
      EXPECT_EQ(Sha256Hex(d.out), Sha256Hex(contents[name]));
    }
  }
  std::vector<std::string> got = Listed(s);
  EXPECT_EQ(got.size(), 2U);
  for (const std::string& n : got) EXPECT_TRUE(n.ends_with(".age")) << n;
}

}  // namespace
}  // namespace tb::offsite
