#include "offsite/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testutil/tempdir.h"

namespace tb::offsite {
namespace {

namespace fs = std::filesystem;

class OffsiteConfig : public testutil::TempDirTest {
 protected:
  // The path as text, which is what the parser takes.
  std::string Write(const std::string& name, const std::string& text) {
    return TempDirTest::Write(name, text).string();
  }
  static Config Valid() {
    Config c;
    c.Endpoint = "https://s3.example.net";
    c.Region = "eu-central-1";
    c.Bucket = "tessik-backups";
    c.AccessKeyID = "AKIDEXAMPLE";
    c.SecretAccessKeyFile = "/etc/tessik-backup/offsite.secret";
    return c;
  }
};

TEST_F(OffsiteConfig, ReadsTheMappingBesideTheRestOfTheFile) {
  std::string path = Write("config.yml",
                           "public_url: https://backup.lan\n"
                           "offsite:\n"
                           "  endpoint: http://127.0.0.1:9000\n"
                           "  region: eu-central-1\n"
                           "  bucket: tessik-backups\n"
                           "  path_style: true\n"
                           "  prefix: instance-a/\n"
                           "  access_key_id: AKIDEXAMPLE\n"
                           "  secret_access_key_file: /etc/tessik-backup/offsite.secret\n"
                           "  retention_days: 90\n"
                           "  storage_class: ignored\n");
  Result<std::optional<Config>> c = Parse(path);
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_TRUE(c->has_value());
  Config want = Valid();
  want.Endpoint = "http://127.0.0.1:9000";
  want.PathStyle = true;
  want.Prefix = "instance-a/";
  want.RetentionDays = 90;
  EXPECT_EQ(**c, want);
  EXPECT_TRUE((*c)->Validate());

  // Without the mapping, or without the file, nothing goes off-site.
  for (const std::string& p :
       {Write("none.yml", "public_url: https://backup.lan\n"), Write("null.yml", "offsite:\n"),
        Write("empty.yml", ""), (dir_ / "missing.yml").string()}) {
    SCOPED_TRACE(p);
    c = Parse(p);
    ASSERT_TRUE(c) << c.error().Message();
    EXPECT_FALSE(c->has_value());
  }
}

TEST_F(OffsiteConfig, ShapeErrorsNameTheField) {
  struct Case {
    std::string text, message;
  };
  const Case cases[] = {
      {"offsite: [1, 2]\n", "regel 1: offsite: verwacht regels van de vorm sleutel: waarde"},
      {"offsite:\n  region: [a]\n", "regel 2: offsite.region: verwacht een tekst"},
      {"offsite:\n  path_style: yes\n", "regel 2: offsite.path_style: verwacht true of false"},
      {"offsite:\n  retention_days: '90'\n",
       "regel 2: offsite.retention_days: verwacht een geheel getal"},
      {"offsite:\n  bucket: a\n  bucket: b\n",
       "regel 3: offsite: sleutel \"bucket\" komt twee keer voor"},
      {"offsite:\n  secret_access_key: geheim\n",
       "regel 2: offsite.secret_access_key wordt niet gelezen; zet de sleutel in een eigen "
       "bestand en noem dat bij offsite.secret_access_key_file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string path = Write("config.yml", c.text);
    auto r = Parse(path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), path + ": " + c.message);
    EXPECT_EQ(r.error().Message().find("geheim"), std::string::npos);
  }
}

TEST_F(OffsiteConfig, ValidateNamesTheField) {
  struct Case {
    void (*change)(Config&);
    std::string message;
  };
  const Case cases[] = {
      {[](Config& c) { c.Endpoint.clear(); }, "offsite.endpoint ontbreekt"},
      {[](Config& c) { c.Endpoint = "ftp://s3.example.net"; },
       "offsite.endpoint moet met http:// of https:// beginnen"},
      {[](Config& c) { c.Endpoint = "HTTPS://s3.example.net"; },
       "offsite.endpoint moet met http:// of https:// beginnen"},
      {[](Config& c) { c.Endpoint = "https://"; }, "offsite.endpoint is ongeldig"},
      {[](Config& c) { c.Endpoint = "https://user:pw@s3.example.net"; },
       "offsite.endpoint is ongeldig"},
      {[](Config& c) { c.Endpoint = "https://s3.example.net/?x=1"; },
       "offsite.endpoint is ongeldig"},
      {[](Config& c) { c.Endpoint = "https://s3 .example.net"; }, "offsite.endpoint is ongeldig"},
      {[](Config& c) { c.Region.clear(); }, "offsite.region ontbreekt"},
      {[](Config& c) { c.Region = "eu:central"; }, "offsite.region is ongeldig"},
      {[](Config& c) { c.Bucket.clear(); }, "offsite.bucket ontbreekt"},
      {[](Config& c) { c.Bucket = "a/b"; }, "offsite.bucket is ongeldig"},
      {[](Config& c) { c.Prefix = "/backups/"; }, "offsite.prefix is ongeldig"},
      {[](Config& c) { c.Prefix = "a\tb/"; }, "offsite.prefix is ongeldig"},
      {[](Config& c) { c.AccessKeyID.clear(); }, "offsite.access_key_id ontbreekt"},
      {[](Config& c) { c.AccessKeyID = "AK/ID"; }, "offsite.access_key_id is ongeldig"},
      {[](Config& c) { c.SecretAccessKeyFile.clear(); },
       "offsite.secret_access_key_file ontbreekt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Config cfg = Valid();
    c.change(cfg);
    auto r = cfg.Validate();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.message);
  }
  // What may vary.
  Config cfg = Valid();
  cfg.Endpoint = "http://[::1]:9000/s3/";
  cfg.Prefix = "backups of a/";
  cfg.RetentionDays = -1;
  EXPECT_TRUE(cfg.Validate());
  auto ep = ParseEndpoint(cfg.Endpoint);
  ASSERT_TRUE(ep);
  EXPECT_EQ(ep->Scheme, "http");
  EXPECT_EQ(ep->Authority, "[::1]:9000");
  EXPECT_EQ(ep->BasePath, "/s3");
}

TEST_F(OffsiteConfig, SecretFile) {
  struct Case {
    std::string name;
    std::string content;  // empty name: a directory in its place
    std::string message;  // empty: read
  };
  fs::create_directories(dir_ / "a-directory");
  const Case cases[] = {
      {"good", "  geheimpje/met+tekens \n", ""},
      {"missing", "", "offsite.secret_access_key_file is niet leesbaar: open "},
      {"a-directory", "", "offsite.secret_access_key_file is niet leesbaar: read "},
      {"empty", " \n", "offsite.secret_access_key_file is leeg"},
      {"two-words", "geheim pje\n", "offsite.secret_access_key_file bevat ongeldige tekens"},
      {"large", std::string(5000, 'g'), "offsite.secret_access_key_file is te groot"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = Valid();
    cfg.SecretAccessKeyFile = (dir_ / c.name).string();
    if (!c.content.empty()) Write(c.name, c.content);
    Result<std::string> s = LoadSecret(cfg);
    if (c.message.empty()) {
      ASSERT_TRUE(s) << s.error().Message();
      EXPECT_EQ(*s, "geheimpje/met+tekens");
      continue;
    }
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Message().starts_with(c.message)) << s.error().Message();
    EXPECT_EQ(s.error().Message().find("geheim"), std::string::npos) << "the secret is shown";
  }
}

TEST_F(OffsiteConfig, LoadIsTheStartCheck) {
  std::string secret = Write("offsite.secret", "s3cr3t\n");
  std::string text =
      "offsite:\n  endpoint: https://s3.example.net\n  region: eu-central-1\n"
      "  bucket: b\n  access_key_id: AK\n  secret_access_key_file: " +
      secret + "\n";
  auto s = Load(Write("config.yml", text));
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_TRUE(s->has_value());
  EXPECT_EQ((*s)->Secret, "s3cr3t");
  EXPECT_EQ((*s)->Cfg.Bucket, "b");

  // Parsing alone doesn't need the secret; the start check does.
  fs::remove(secret);
  EXPECT_TRUE(Parse((dir_ / "config.yml").string()));
  s = Load((dir_ / "config.yml").string());
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Message().starts_with("offsite.secret_access_key_file is niet leesbaar"));

  // A field left out stops the start before the secret is looked at.
  s = Load(Write("config.yml", "offsite:\n  endpoint: https://s3.example.net\n"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "offsite.region ontbreekt");
}

}  // namespace
}  // namespace tb::offsite
