#include "cli/serve.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "testutil/tempdir.h"
#include "testutil/testca.h"

namespace tb::cli {
namespace {

// serve with this configuration file stops with an error that says
// `message`, before it makes the data directory.
void ExpectRefused(const std::string& config, const std::string& message, const std::string& data) {
  std::vector<std::string> args = {"--config", config};
  std::istringstream in;
  std::ostringstream out, err;
  Result<void> r = serve(args, in, out, err);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find(message), std::string::npos) << r.error().Message();
  EXPECT_FALSE(std::filesystem::exists(data));
}

// A mistake in the off-site mapping stops the start with the message that
// names the field, before the data directory is made.
TEST(Serve, ABrokenOffsiteMappingStopsTheStart) {
  testutil::TempDir tmp;
  std::string data = (tmp.path() / "data").string();
  struct Case {
    std::string mapping;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {"offsite:\n  endpoint: https://s3.example.net\n  region: eu\n"
            "  access_key_id: AK\n  secret_access_key_file: /nergens\n",
            "offsite.bucket ontbreekt"},
           {"offsite:\n  endpoint: ftp://s3.example.net\n  region: eu\n  bucket: b\n"
            "  access_key_id: AK\n  secret_access_key_file: /nergens\n",
            "offsite.endpoint moet met http:// of https:// beginnen"},
           {"offsite:\n  endpoint: https://s3.example.net\n  region: eu\n  bucket: b\n"
            "  access_key_id: AK\n  secret_access_key_file: " +
                (tmp.path() / "geheim").string() + "\n",
            "offsite.secret_access_key_file is niet leesbaar"},
       }) {
    SCOPED_TRACE(c.message);
    std::string config =
        tmp.Write("config.yml", "listen: 127.0.0.1:0\ndata_dir: " + data + "\n" + c.mapping);
    ExpectRefused(config, c.message, data);
  }
}

// HTTPS that cannot work stops the start with a message that names the
// field, before the data directory is made: the files, the pair, and the
// public address the certificate must be made out to.
TEST(Serve, ABrokenTLSMappingStopsTheStart) {
  testutil::TempDir tmp;
  testutil::TestCA ca;
  testutil::TestCA::Issued good = ca.Issue(tmp, "backup.test", "DNS:backup.test");
  testutil::TestCA::Issued other = ca.Issue(tmp, "other.test", "DNS:other.test");
  const std::string data = (tmp.path() / "data").string();
  const std::string missing = (tmp.path() / "missing.pem").string();
  const std::string cert = good.cert.string(), key = good.key.string();
  auto mapping = [](const std::string& c, const std::string& k) {
    return "tls:\n  cert_file: " + c + "\n  key_file: " + k + "\n";
  };
  struct Case {
    std::string publicURL, mapping, message;
  };
  const Case cases[] = {
      {"https://backup.test", "tls:\n  cert_file: " + cert + "\n", "tls.key_file ontbreekt"},
      {"https://backup.test", mapping(missing, key), "tls.cert_file: open " + missing},
      {"https://backup.test", mapping(cert, missing), "tls.key_file: open " + missing},
      {"https://backup.test", mapping(key, key), "geen geldig PEM-certificaat in " + key},
      {"https://backup.test", mapping(cert, other.key.string()), "hoort niet bij het certificaat"},
      {"http://backup.test", mapping(cert, key), "public_url moet met https:// beginnen"},
      {"", mapping(cert, key), "public_url moet met https:// beginnen"},
      {"https://other.test", mapping(cert, key),
       "het certificaat in tls.cert_file (" + cert + ") geldt niet voor other.test"},
      {"https://127.0.0.1:8443", mapping(cert, key), "geldt niet voor 127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::string config =
        tmp.Write("config.yml", "listen: 127.0.0.1:0\ndata_dir: " + data + "\npublic_url: \"" +
                                    c.publicURL + "\"\n" + c.mapping);
    ExpectRefused(config, c.message, data);
  }
}

}  // namespace
}  // namespace tb::cli
