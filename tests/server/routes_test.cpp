#include "server/routes.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "base/version.h"
#include "fixture.h"
#include "http/client.h"

namespace tb::server {
namespace {

using namespace std::chrono_literals;
using http::testing::Conn;

// The service behind a real socket on 127.0.0.1.
class Wired : public ServerTest {
 protected:
  // Starts the service unless the test did, and serves it.
  void Serve() {
    if (!srv) {
      ASSERT_TRUE(Start());
    }
    Result<http::Router> router = server::Routes(*srv);
    ASSERT_TRUE(router) << router.error().Message();
    http::Options opt;
    opt.decorate = SecurityHeaders;
    web = std::make_unique<http::testing::Running>(std::move(*router), opt);
    ASSERT_TRUE(web->Ok()) << web->Error();
    port = web->Port();
  }
  void TearDown() override {
    web.reset();
    ServerTest::TearDown();
  }
  std::string Bearer() const { return "Authorization: Bearer " + srv->AdminToken() + "\r\n"; }
  std::optional<http::testing::Reply> Ask(const std::string& request) {
    Conn c(port);
    if (!c.Send(request)) return std::nullopt;
    return c.Read(request.starts_with("HEAD"));
  }

  std::unique_ptr<http::testing::Running> web;
  std::string port;
};

TEST_F(Wired, EveryReplyCarriesTheSecurityHeaders) {
  Serve();
  struct Case {
    std::string request;
    int status;
    std::string body;  // empty: not compared
  };
  for (const Case& c : std::initializer_list<Case>{
           {"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n", 200, "ok\n"},
           {"HEAD /healthz HTTP/1.1\r\nHost: x\r\n\r\n", 200, ""},
           {"GET /api/v1/admin/nope HTTP/1.1\r\nHost: x\r\n\r\n", 404, "404 page not found\n"},
           {"POST /api/v1/admin/archives HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 405,
            ""},
           {"GET /api/v1/admin/archives HTTP/1.1\r\nHost: x\r\n\r\n", 401,
            "{\"error\":\"admin.token, sessie of Tessik-handtekening nodig\"}\n"},
           {"POST /api/v1/notify HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 401,
            "{\"error\":\"niet gekoppeld\"}\n"},
           {"GET /healthz HTTP/1.1\r\nHost x\r\n\r\n", 400, ""},
       }) {
    SCOPED_TRACE(c.request);
    std::optional<http::testing::Reply> r = Ask(c.request);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(r->body, c.body);
    }
    EXPECT_EQ(r->headers.Get("X-Backup-Version"), ProgramVersion);
    EXPECT_FALSE(r->headers.Get("X-Backup-Protocol").empty());
    EXPECT_EQ(r->headers.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r->headers.Get("Referrer-Policy"), "same-origin");
    if (c.status == 405) {
      EXPECT_EQ(r->headers.Get("Allow"), "GET, HEAD");
    }
    if (c.status == 401) {
      EXPECT_EQ(r->headers.Get("Cache-Control"), "no-store");
    }
  }
}

// Every row of the action table is routed, and so are the signed status
// and rollback of the instance.
TEST_F(Wired, EveryActionAndSignedEndpointIsRouted) {
  Serve();
  for (std::string line :
       {"GET /api/v1/admin/status", "GET /api/v1/admin/config", "GET /api/v1/admin/actions"}) {
    SCOPED_TRACE(line);
    auto r = Ask(line + " HTTP/1.1\r\nHost: x\r\n" + Bearer() + "\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  auto actions = Ask("GET /api/v1/admin/actions HTTP/1.1\r\nHost: x\r\n" + Bearer() + "\r\n");
  ASSERT_TRUE(actions);
  EXPECT_EQ(nlohmann::json::parse(actions->body)["actions"].size(), 13u);
  for (std::string line :
       {"POST /api/v1/admin/connect", "POST /api/v1/admin/rollback", "PUT /api/v1/admin/config"}) {
    SCOPED_TRACE(line);
    auto r = Ask(line + " HTTP/1.1\r\nHost: x\r\n" + Bearer() + "Content-Length: 0\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
  }
  for (std::string line : {"GET /api/v1/status", "POST /api/v1/rollback"}) {
    SCOPED_TRACE(line);
    auto r = Ask(line + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(r->body, "{\"error\":\"niet gekoppeld\"}\n");
  }
}

TEST_F(Wired, ArchiveDownloadIsTheFileWithItsOwnHeaders) {
  const std::string name = "tessik-20260502-100000.tar.gz";
  std::string content;
  for (int i = 0; i < 5000; ++i) content.push_back(static_cast<char>(i * 7));
  ArchiveFile(name, Time::FromUnix(1777716000, 0), content);
  Serve();
  const std::string get =
      "GET /api/v1/admin/archives/" + name + "/download HTTP/1.1\r\nHost: x\r\n";

  auto whole = Ask(get + Bearer() + "\r\n");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body, content);
  EXPECT_EQ(whole->headers.Get("Content-Type"), "application/gzip");
  EXPECT_EQ(whole->headers.Get("Content-Disposition"), "attachment; filename=\"" + name + "\"");
  EXPECT_FALSE(whole->headers.Has("Cache-Control"));
  EXPECT_EQ(whole->headers.Get("X-Content-Type-Options"), "nosniff");

  auto part = Ask(get + Bearer() + "Range: bytes=1000-1999\r\n\r\n");
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, content.substr(1000, 1000));

  // A name that decodes to something that is not an archive name.
  auto bad =
      Ask("GET /api/v1/admin/archives/a%2Fb/download HTTP/1.1\r\nHost: x\r\n" + Bearer() + "\r\n");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 404);
  EXPECT_EQ(bad->body, "{\"error\":\"ongeldige archiefnaam\"}\n");
  EXPECT_EQ(bad->headers.Get("Cache-Control"), "no-store");

  // The list writes an archive's keys in field order.
  auto list = Ask("GET /api/v1/admin/archives HTTP/1.1\r\nHost: x\r\n" + Bearer() + "\r\n");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->body, R"({"archives":[{"name":")" + name +
                            R"(","created_at":"2026-05-02T10:00:00Z","size":5000}]})" + "\n");
}

// A body over 1 MiB reaches the operation as its first MiB, and the
// connection closes after the reply.
TEST_F(Wired, ACutBodyIsReadAsItsFirstMiB) {
  Serve();
  std::string body = R"({"wait":"0"})";
  body.append(http::kMaxBody - body.size(), ' ');
  body.append("kapot");  // beyond the cut: whole, the body is no JSON
  Conn c(port);
  ASSERT_TRUE(c.Send("POST /api/v1/admin/sync HTTP/1.1\r\nHost: x\r\n" + Bearer() +
                     "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
  auto r = c.Read();
  ASSERT_TRUE(r);
  // Parsed: the refusal of an unpaired sync, not "ongeldige JSON".
  EXPECT_EQ(r->status, 409);
  EXPECT_EQ(r->body, "{\"error\":\"geen Tessik gekoppeld\"}\n");
  EXPECT_TRUE(c.WaitClosed());
}

// The request's stop token reaches the operation: a waiting sync whose
// client went away ends, so the server can finish without waiting for the
// peer.
TEST_F(Wired, AWaitingSyncWhoseClientLeftEnds) {
  Pair();
  std::mutex mu;
  std::condition_variable cv;
  bool asked = false;
  peer->SetStall(true);
  peer->SetRequestHook([&](const std::string&) {
    std::lock_guard l(mu);
    asked = true;
    cv.notify_all();
  });
  opts.PeerLimits.firstByte = std::chrono::hours(1);
  ASSERT_TRUE(Start());
  Serve();
  {
    Conn c(port);
    ASSERT_TRUE(c.Send("POST /api/v1/admin/sync HTTP/1.1\r\nHost: x\r\n" + Bearer() +
                       "Content-Length: 0\r\n\r\n"));
    std::unique_lock l(mu);
    cv.wait(l, [&] { return asked; });  // the sync waits for the stalled peer
  }
  // Serve returns once the connection is gone, and the server's destructor
  // waits for the handler: without the client's stop token this would wait
  // for the peer's hour.
  web->Stop(std::chrono::hours(1));
  web.reset();
  EXPECT_EQ(Peek::syncs(*srv), 1);
  peer->SetStall(false);
}

}  // namespace
}  // namespace tb::server
