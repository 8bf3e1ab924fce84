/*
 * Tests the storage client over local sockets against two kinds of server: sim::Bucket, which
 * keeps objects and uploads and checks requests as the storage would, and RawServer, for which a
 * test scripts the reply or sends none. The fixture writes one file of 1000 patterned bytes and
 * keeps it open; upload bodies are ranges of that descriptor. Errors are compared by their text
 * and by how KeyRefused and Retryable class them. Client calls block, so where a test must act
 * during one, the server side or the call itself gets its own thread.
 */
#include "offsite/client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/fd.h"
#include "base/hash.h"
#include "base/io.h"
#include "bucket.h"
#include "testutil/fakeenv.h"
#include "testutil/rawserver.h"
#include "testutil/tempdir.h"

namespace tb::offsite {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::RawServer;

// Settings that reach the stand-in with its own key pair.
Settings For(const sim::Bucket& b, bool pathStyle) {
  Settings s;
  // Virtual-host style puts the bucket name before the host, which takes a host name, so localhost
  // is used here.
  s.Cfg.Endpoint = pathStyle ? b.URL() : "http://localhost:" + std::to_string(b.Port());
  s.Cfg.Region = b.Options().region;
  s.Cfg.Bucket = b.Options().bucket;
  s.Cfg.PathStyle = pathStyle;
  s.Cfg.AccessKeyID = b.Options().accessKey;
  // The secret itself is set below, so no file has to exist at this path.
  s.Cfg.SecretAccessKeyFile = "/unused";
  s.Secret = b.Options().secret;
  return s;
}

// Settings that reach a scripted server.
Settings For(const RawServer& raw) {
  Settings s;
  s.Cfg.Endpoint = raw.URL();
  s.Cfg.Region = "r";
  s.Cfg.Bucket = "b";
  s.Cfg.PathStyle = true;
  s.Cfg.AccessKeyID = "AK";
  s.Secret = "S";
  return s;
}

Client Make(const Settings& s) {
  Result<Client> c = Client::New(s);
  // The message is built only when the check fails, so error() isn't asked of a good result.
  EXPECT_TRUE(c) << c.error().Message();
  return std::move(*c);
}

class ClientTest : public testutil::TempDirTest {
 protected:
  void SetUp() override {
    content.resize(1000);
    // i * 7 alone repeats every 256 bytes; i / 13 breaks that up. Byte 0 is 0 and byte 256 is 1811
    // mod 256 = 19, so a range read 256 bytes off doesn't pass for the right one.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 13);
    file = Fd(::open(Write("archive", content).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(file.get(), 0);
  }
  // The hash is taken from the same bytes in memory that the descriptor gives: Range(3, 100) is
  // bytes 3 to 102. The range borrows the descriptor, so the fixture must outlive its use.
  FileRange Range(int64_t offset, int64_t length) {
    return FileRange{file.get(), offset, length,
                     Sha256Hex(std::string_view(content).substr(offset, length)), nullptr};
  }

  std::string content;
  Fd file;
};

TEST_F(ClientTest, EveryCallIsSignedAsTheStorageChecksIt) {
  for (bool pathStyle : {true, false}) {
    SCOPED_TRACE(pathStyle ? "path style" : "virtual-host style");
    sim::BucketOptions opt;
    opt.pageSize = 2;  // every listing takes several pages
    // A new bucket for each style, so that the counts and refusals checked below start from
    // nothing.
    sim::Bucket b(opt);
    ASSERT_TRUE(b.Start());
    Client c = Make(For(b, pathStyle));
    std::stop_token st;
    const std::string prefix = "instance a/";  // a blank the path and the query must encode

    // The offset of 3 would show up a client that reads from the start of the file.
    ASSERT_TRUE(c.PutObject(st, prefix + "tessik-20260101-000000.tar.gz", Range(3, 100)));
    EXPECT_EQ(b.Objects()[prefix + "tessik-20260101-000000.tar.gz"], content.substr(3, 100));
    b.Put(prefix + "odd+name=1 ~é.txt", "abc");
    b.Put(prefix + "x/../y", "de");
    b.Put("instance b/other", "f");

    std::vector<std::pair<std::string, int64_t>> listed;
    auto list =
        c.ListObjects(st, prefix, [&](ObjectInfo o) { listed.emplace_back(o.Key, o.Size); });
    ASSERT_TRUE(list) << list.error().Message();
    // In key order, o before t before x, and without the object of instance b.
    std::vector<std::pair<std::string, int64_t>> want = {
        {prefix + "odd+name=1 ~é.txt", 3},
        {prefix + "tessik-20260101-000000.tar.gz", 100},
        {prefix + "x/../y", 2}};
    EXPECT_EQ(listed, want);
    // Three keys at two to a page take two requests.
    EXPECT_EQ(b.Count("ListObjectsV2"), 2);

    // Multipart: three uploads so that their listing takes two pages.
    std::string key = prefix + "tessik-20260102-000000.tar.gz";
    auto id = c.CreateUpload(st, key);
    ASSERT_TRUE(id) << id.error().Message();
    auto other1 = c.CreateUpload(st, prefix + "tessik-20260103-000000.tar.gz");
    auto other2 = c.CreateUpload(st, "instance b/tessik-20260103-000000.tar.gz");
    ASSERT_TRUE(other1 && other2);
    // The parts are of unequal size and together cover the 1000 bytes; the object is compared with
    // content after completion.
    auto e1 = c.UploadPart(st, key, *id, 1, Range(0, 600));
    auto e2 = c.UploadPart(st, key, *id, 2, Range(600, 400));
    ASSERT_TRUE(e1 && e2) << (e1 ? e2.error().Message() : e1.error().Message());
    std::vector<std::string> ids;
    auto ul = c.ListUploads(st, prefix, [&](UploadInfo u) { ids.push_back(u.UploadID); });
    ASSERT_TRUE(ul) << ul.error().Message();
    // The third upload lies under the other prefix and must not turn up here.
    EXPECT_EQ(ids, (std::vector<std::string>{*id, *other1}));
    ASSERT_TRUE(c.CompleteUpload(st, key, *id, {{1, *e1, ""}, {2, *e2, ""}}));
    EXPECT_EQ(b.Objects()[key], content);

    ASSERT_TRUE(c.AbortUpload(st, prefix + "tessik-20260103-000000.tar.gz", *other1));
    // Gone already counts as aborted.
    ASSERT_TRUE(c.AbortUpload(st, prefix + "tessik-20260103-000000.tar.gz", *other1));
    // Of three uploads one was completed and one aborted, which leaves the one of instance b.
    EXPECT_EQ(b.Uploads().size(), 1U);
    ASSERT_TRUE(c.DeleteObject(st, key));
    // Deleting a key that is already gone must succeed too, and must not count as a refusal below.
    ASSERT_TRUE(c.DeleteObject(st, key));
    EXPECT_FALSE(b.Objects().contains(key));

    // The stand-in recomputed the signature and the payload hash of every
    // request: none was refused except the second abort's NoSuchUpload.
    EXPECT_EQ(b.Refusals(), std::vector<std::string>{"NoSuchUpload"});
  }
}

TEST_F(ClientTest, RefusalsAreExplained) {
  sim::Bucket b;
  ASSERT_TRUE(b.Start());
  struct Case {
    std::string name;
    void (*change)(Settings&);
    std::string message;
    bool keyRefused;
  };
  // What precedes the storage's own code when the key is refused. A wrong region or bucket must
  // not get this text, since it would send the operator to the wrong settings.
  const std::string refused =
      "de off-site opslag weigert de sleutel; controleer offsite.access_key_id en "
      "offsite.secret_access_key_file: off-site opslag: HTTP 403 ";
  const Case cases[] = {
      {"wrong secret", [](Settings& s) { s.Secret = "not-the-secret"; },
       refused + "SignatureDoesNotMatch: The request signature we calculated", true},
      {"unknown key", [](Settings& s) { s.Cfg.AccessKeyID = "AKIDOTHER"; },
       refused + "InvalidAccessKeyId: ", true},
      {"wrong region", [](Settings& s) { s.Cfg.Region = "us-east-1"; },
       "off-site opslag: HTTP 400 AuthorizationHeaderMalformed: the region is wrong", false},
      {"wrong bucket", [](Settings& s) { s.Cfg.Bucket = "elders"; },
       "off-site opslag: HTTP 404 NoSuchBucket: ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Settings are made anew for each case, so just the one changed field is wrong.
    Settings s = For(b, true);
    c.change(s);
    Client client = Make(s);
    auto r = client.ListObjects({}, "", [](ObjectInfo) {});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with(c.message)) << r.error().Message();
    EXPECT_EQ(KeyRefused(r.error()), c.keyRefused);
    EXPECT_FALSE(Retryable(r.error()));
    // Matters for the first case, the one that uses this secret.
    EXPECT_EQ(r.error().Message().find("not-the-secret"), std::string::npos);
  }

  // A payload that isn't what its hash says is refused too.
  Client client = Make(For(b, true));
  FileRange wrong = Range(0, 10);
  // The hash is replaced before the request is signed, so the signature fits and only the
  // comparison with the body can fail.
  wrong.sha256 = Sha256Hex("something else");
  auto r = client.PutObject({}, "k", wrong);
  ASSERT_FALSE(r);
  EXPECT_TRUE(
      r.error().Message().starts_with("off-site opslag: HTTP 400 XAmzContentSHA256Mismatch"))
      << r.error().Message();
  EXPECT_FALSE(Retryable(r.error()));
}

TEST_F(ClientTest, AnErrorInsideASuccessfulCompletionFailsIt) {
  RawServer raw;
  Settings s = For(raw);
  Client c = Make(s);
  // Declared after raw, so the thread is joined before the server it uses is destroyed.
  std::jthread server([&] {
    int conn = raw.Accept();
    std::string req = RawServer::ReadRequest(conn);
    // S3 can send status 200 for a completion and report a failure in the body, so the client has
    // to read the body before it calls the upload complete.
    std::string body =
        "<?xml version=\"1.0\"?>\n<Error><Code>InternalError</Code>"
        "<Message>We encountered an internal error.</Message></Error>";
    RawServer::Send(conn, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\n\r\n" + body);
  });
  auto r = c.CompleteUpload({}, "k", "id", {{1, "\"e\"", ""}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "off-site opslag: HTTP 200 InternalError: We encountered an internal error.");
  // The code InternalError decides this, as the status is 200.
  EXPECT_TRUE(Retryable(r.error()));
}

TEST_F(ClientTest, ReplyHeaderLinesAreCapped) {
  RawServer raw;
  Client c = Make(For(raw));
  std::jthread server([&] {
    int conn = raw.Accept();
    RawServer::ReadRequest(conn);
    // The padding takes the header lines past 65536 bytes; the call must fail although the status
    // is good.
    RawServer::Send(conn,
                    "HTTP/1.1 200 OK\r\n" + RawServer::Padding(70) + "Content-Length: 0\r\n\r\n");
  });
  auto r = c.DeleteObject({}, "k");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "kopregels van de off-site opslag zijn te groot (meer dan 65536 bytes)");
}

TEST_F(ClientTest, ASilentStorageRunsIntoTheStallLimitOrTheStop) {
  RawServer raw;  // accepts connections (the kernel does) and never answers
  Settings s = For(raw);

  // The clock of the limit moves 31 s at every look.
  struct Looks final : testutil::FakeEnv {
    // Looks come at 0, 31 and 62 s, so the third is past the limit of a minute and the test
    // needn't wait for it.
    SteadyTime Steady() override { return start + looks++ * 31s; }
    const SteadyTime start = std::chrono::steady_clock::now();
    std::atomic<int> looks{0};
  } clock;
  Client c = Make(s);
  // The client gets a plain pointer; clock is declared first and so outlives it.
  c.Env = &clock;
  auto r = c.ListObjects({}, "", [](ObjectInfo) {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "de off-site opslag reageert niet: geen gegevens binnen 1m");
  EXPECT_TRUE(Retryable(r.error()));

  // A stop request ends a call that waits, at once.
  Client waiting = Make(s);
  std::stop_source stop;
  Result<void> got;
  std::jthread call([&] { got = waiting.DeleteObject(stop.get_token(), "k"); });
  int conn = raw.Accept();
  RawServer::ReadRequest(conn);  // the request is out and waits for its reply
  stop.request_stop();
  // The call's thread writes got, so it may be read only after the join.
  call.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrCanceled));
}

}  // namespace
}  // namespace tb::offsite
