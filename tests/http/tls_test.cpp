/*
 * Exercises TLSContext on its own and behind a running server, with certificates that a throwaway
 * authority issues into a temporary directory. The first tests call Load and Covers directly. The
 * rest go through a fixture whose Start loads a certificate, hands the context to a server and
 * keeps a shared pointer to it, so that a test can later call Reload on the context the server is
 * using. Clients connect over a real socket, shake hands against the authority's root certificate
 * and then exchange HTTP.
 */
#include "http/tls.h"

#include <gtest/gtest.h>

#include "http/client.h"
#include "http/server.h"
#include "testutil/tempdir.h"
#include "testutil/testca.h"

namespace tb::http {
namespace {

using namespace std::chrono_literals;
using testing::Conn;
using testing::Running;
using testing::TLSOptions;
using testutil::TempDir;
using testutil::TestCA;

TEST(TLSContext, LoadNamesTheFileItCannotUse) {
  TempDir tmp;
  TestCA ca;
  TestCA::Issued good = ca.Issue(tmp, "good", "DNS:localhost");
  TestCA::Issued other = ca.Issue(tmp, "other", "DNS:localhost");
  const std::string garbage = tmp.Write("garbage.pem", "geen certificaat\n").string();
  const std::string encrypted =
      tmp.Write("encrypted.key", TestCA::EncryptedKeyPEM("geheim")).string();
  const std::string missing = (tmp.path() / "missing.pem").string();

  // The good pair has to load first: each row below swaps in one bad file, so a refusal there can
  // be put down to that file.
  auto ok = TLSContext::Load(good.cert, good.key);
  ASSERT_TRUE(ok) << ok.error().Message();

  struct Case {
    const char* name;
    std::string cert, key;
    std::string named;  // the file the message must name
  };
  // When certificate and key are both readable but do not belong together, the message is expected
  // to name the key file, not the certificate.
  const Case cases[] = {
      {"certificate missing", missing, good.key, missing},
      {"certificate not PEM", garbage, good.key, garbage},
      {"key missing", good.cert, missing, missing},
      {"key not PEM", good.cert, garbage, garbage},
      {"key encrypted", good.cert, encrypted, encrypted},
      {"key of another certificate", good.cert, other.key, other.key},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = TLSContext::Load(c.cert, c.key);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find(c.named), std::string::npos) << r.error().Message();
  }
}

TEST(TLSContext, CoversTheNamesAndAddressesOfItsCertificate) {
  TempDir tmp;
  TestCA ca;
  // Yields nullptr when loading fails. EXPECT is used because ASSERT returns without a value and
  // does not compile in a lambda that returns one; the ASSERT on both results below keeps the
  // table from dereferencing null.
  auto load = [&](std::string_view name, std::string_view sans) {
    TestCA::Issued c = ca.Issue(tmp, name, sans);
    auto ctx = TLSContext::Load(c.cert, c.key);
    EXPECT_TRUE(ctx) << ctx.error().Message();
    return ctx ? *ctx : nullptr;
  };
  auto names = load("cn.example.com",
                    "DNS:backup.example.org,DNS:*.example.net,IP:192.0.2.7,IP:2001:db8::1");
  // No DNS name at all: a client that falls back on the common name would
  // take this one for cn-only.example.com; browsers do not.
  auto addressOnly = load("cn-only.example.com", "IP:192.0.2.9");
  ASSERT_TRUE(names && addressOnly);
  struct Case {
    // Borrowed from the shared pointers above, which outlive the table.
    const TLSContext* ctx;
    const char* host;
    bool covered;
  };
  // Host names compare without regard to case, and a wildcard stands for exactly one label:
  // *.example.net covers a.example.net, but neither example.net nor a.b.example.net. Addresses
  // compare by value, not by spelling, so 2001:0db8:0:0::1 matches 2001:db8::1, with or without
  // brackets. An empty host is covered by nothing.
  const Case cases[] = {
      {names.get(), "backup.example.org", true},
      {names.get(), "BACKUP.Example.ORG", true},
      {names.get(), "other.example.org", false},
      {names.get(), "example.org", false},
      {names.get(), "a.example.net", true},
      {names.get(), "example.net", false},
      {names.get(), "a.b.example.net", false},
      {names.get(), "cn.example.com", false},
      {names.get(), "192.0.2.7", true},
      {names.get(), "192.0.2.8", false},
      {names.get(), "2001:db8::1", true},
      {names.get(), "[2001:db8::1]", true},
      {names.get(), "2001:0db8:0:0::1", true},
      {names.get(), "2001:db8::2", false},
      {names.get(), "", false},
      {addressOnly.get(), "192.0.2.9", true},
      {addressOnly.get(), "cn-only.example.com", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(c.ctx->Covers(c.host), c.covered);
  }
}

class TLSServerTest : public ::testing::Test {
 protected:
  Router MakeRouter() {
    Router r;
    EXPECT_TRUE(r.Handle("GET", "/", [](const Request& req, Response& res) {
      res.body = "hello " + req.remoteHost;
    }));
    // Answering with the size lets a test see that a large upload arrived complete without sending
    // it back.
    EXPECT_TRUE(r.Handle("POST", "/echo", [](const Request& req, Response& res) {
      res.body = "size=" + std::to_string(req.body.size());
    }));
    return r;
  }

  // A server on the certificate `issued`.
  std::unique_ptr<Running> Start(const TestCA::Issued& issued,
                                 std::chrono::milliseconds headerTimeout = 60s) {
    // A failed load gives nullptr, so callers must assert on the result before asking for the
    // port.
    auto tls = TLSContext::Load(issued.cert, issued.key);
    EXPECT_TRUE(tls) << tls.error().Message();
    if (!tls) return nullptr;
    ctx = *tls;
    Options o;
    o.tls = ctx;
    o.readHeaderTimeout = headerTimeout;
    auto r = std::make_unique<Running>(MakeRouter(), std::move(o));
    EXPECT_TRUE(r->Ok()) << r->Error();
    return r;
  }

  TempDir tmp;
  TestCA ca;
  // Members are initialised in the order they are declared, so this has to stay below tmp and ca,
  // which it reads.
  const std::string caFile = tmp.Write("ca.crt", ca.CertPEM()).string();
  std::shared_ptr<TLSContext> ctx;
};

// Anything in extra must be complete header lines, each with its own CRLF, since the last CRLF
// added here ends the header block.
std::string Get(std::string_view path, std::string_view extra = "") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: localhost\r\n" + std::string(extra) +
         "\r\n";
}

TEST_F(TLSServerTest, ServesHTTPSWithTheWholeChain) {
  // The client is given just the root, so the chained certificate verifies only if the server
  // sends the intermediate along with it.
  TestCA ica = ca.Intermediate("tessik-backup test intermediate");
  const std::pair<const char*, TestCA::Issued> certs[] = {
      {"issued by the root", ca.Issue(tmp, "server", "DNS:localhost,IP:127.0.0.1")},
      {"issued by an intermediate, sent with it",
       ica.Issue(tmp, "chained", "DNS:localhost,IP:127.0.0.1")},
  };
  for (const auto& [name, issued] : certs) {
    SCOPED_TRACE(name);
    auto srv = Start(issued);
    ASSERT_TRUE(srv);
    for (std::string host : {"localhost", "127.0.0.1"}) {
      SCOPED_TRACE(host);
      Conn c(srv->Port());
      ASSERT_EQ(c.StartTLS({caFile, host}), "");
      ASSERT_TRUE(c.Send(Get("/")));
      auto r = c.Read();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->body, "hello 127.0.0.1");
      // Kept alive; a body arrives whole; a closing reply ends with the
      // connection.
      std::string body(300 << 10, 'b');
      // The body is 300 * 1024 = 307200 bytes. A TLS record carries at most 16384, so the server
      // has to put it together from at least 19 records.
      ASSERT_TRUE(
          c.Send("POST /echo HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                 "Content-Length: " +
                 std::to_string(body.size()) + "\r\n\r\n" + body));
      r = c.Read();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->body, "size=307200");
      EXPECT_EQ(r->headers.Get("Connection"), "close");
      EXPECT_TRUE(c.WaitClosed());
    }
  }
}

TEST_F(TLSServerTest, PlainHTTPGetsNoAnswer) {
  auto srv = Start(ca.Issue(tmp, "server", "DNS:localhost"));
  ASSERT_TRUE(srv);
  Conn c(srv->Port());
  ASSERT_TRUE(c.Send(Get("/")));
  EXPECT_TRUE(c.WaitClosed());
  // Bytes such as a TLS alert may come back before the close; what must not come is an HTTP reply.
  EXPECT_FALSE(c.Unread().starts_with("HTTP/")) << c.Unread();
}

TEST_F(TLSServerTest, OnlyTLS12AndNewer) {
  auto srv = Start(ca.Issue(tmp, "server", "DNS:localhost"));
  ASSERT_TRUE(srv);
  struct Case {
    const char* name;
    int version;
    bool served;
  };
  const Case cases[] = {
      {"TLS 1.0", TLS1_VERSION, false},
      {"TLS 1.1", TLS1_1_VERSION, false},
      {"TLS 1.2", TLS1_2_VERSION, true},
      {"TLS 1.3", TLS1_3_VERSION, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Conn c(srv->Port());
    // StartTLS returns an empty string on success and the error text otherwise.
    std::string err = c.StartTLS({caFile, "localhost", k.version});
    if (k.served) {
      ASSERT_EQ(err, "");
      ASSERT_TRUE(c.Send(Get("/")));
      auto r = c.Read();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 200);
    } else {
      // The server's refusal, not the client's own.
      EXPECT_NE(err.find("alert protocol version"), std::string::npos) << err;
    }
  }
}

TEST_F(TLSServerTest, TheHandshakeCountsAgainstTheHeaderDeadline) {
  auto srv = Start(ca.Issue(tmp, "server", "DNS:localhost"), 300ms);
  ASSERT_TRUE(srv);
  // The length 6 is spelled out because the fifth byte is zero: built from the literal alone, the
  // string would stop after four bytes.
  const std::pair<const char*, std::string> cases[] = {
      {"nothing sent", ""},
      {"the start of a hello", std::string("\x16\x03\x01\x02\x00\x01", 6)},
  };
  for (const auto& [name, raw] : cases) {
    SCOPED_TRACE(name);
    Conn c(srv->Port());
    ASSERT_TRUE(c.Send(raw));
    EXPECT_TRUE(c.WaitClosed());
  }
}

TEST_F(TLSServerTest, ReloadServesRenewedCertificatesToNewConnections) {
  const std::string sans = "DNS:localhost";
  // The last argument names the files, so later calls with "server" overwrite the pair the context
  // was loaded from, while the first name is what PeerName reports.
  auto srv = Start(ca.Issue(tmp, "first", sans, "server"));
  ASSERT_TRUE(srv);
  auto request = [](Conn& c) {
    if (!c.Send(Get("/"))) return false;
    auto r = c.Read();
    return r && r->status == 200;
  };
  // Opened before the reload and kept open across it, to be used again afterwards.
  Conn before(srv->Port());
  ASSERT_EQ(before.StartTLS({caFile}), "");
  EXPECT_EQ(before.PeerName(), "first");

  ca.Issue(tmp, "second", sans, "server");
  auto reloaded = ctx->Reload();
  ASSERT_TRUE(reloaded) << reloaded.error().Message();
  Conn after(srv->Port());
  ASSERT_EQ(after.StartTLS({caFile}), "");
  EXPECT_EQ(after.PeerName(), "second");
  EXPECT_TRUE(request(after));
  EXPECT_TRUE(request(before)) << "a connection made before the reload goes on";

  // A renewal that went wrong leaves the last good certificate in use.
  const std::string otherKey = testutil::ReadAll(ca.Issue(tmp, "other", sans).key);
  struct Bad {
    const char* name;
    std::string file, content;
  };
  const Bad bad[] = {
      {"certificate unreadable", "server.crt", "kapot"},
      {"key of another certificate", "server.key", otherKey},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    // Issuing both files anew repairs what the previous round spoiled, leaving one fault per
    // round. It also makes a half-applied reload visible: the files on disk are now from "third",
    // yet new connections must still be shown "second".
    ca.Issue(tmp, "third", sans, "server");
    const std::string path = tmp.Write(b.file, b.content).string();
    auto r = ctx->Reload();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find(path), std::string::npos) << r.error().Message();
    Conn c(srv->Port());
    ASSERT_EQ(c.StartTLS({caFile}), "");
    EXPECT_EQ(c.PeerName(), "second");
    EXPECT_TRUE(request(c));
  }
}

}  // namespace
}  // namespace tb::http
