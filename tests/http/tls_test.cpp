#include "http/tls.h"

#include <gtest/gtest.h>

#include "testutil/tempdir.h"
#include "testutil/testca.h"

namespace tb::http {
namespace {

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

  auto ok = TLSContext::Load(good.cert, good.key);
  ASSERT_TRUE(ok) << ok.error().Message();

  struct Case {
    const char* name;
    std::string cert, key;
    std::string named;  // the file the message must name
  };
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
    const TLSContext* ctx;
    const char* host;
    bool covered;
  };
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

}  // namespace
}  // namespace tb::http
