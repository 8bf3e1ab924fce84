/*
 * Tests the checks on the off-site settings at three levels: Validate on the fields alone,
 * LoadSecret on the file with the secret, and Load, which needs both to be right, on a section
 * read from a real config file. The first two start from Valid() and change what a case is about,
 * so an error can only come from that change. Field messages are compared whole, because they tell
 * the operator what to correct; errors about an unreadable file only by their beginning, since the
 * path and the system's reason follow.
 */
#include "offsite/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testutil/tempdir.h"

namespace tb::offsite {
namespace {

namespace fs = std::filesystem;

// A key pair that age-keygen made.
constexpr const char* kRecipient = "age1frkux330mtexn679aj0utxdelnfsakq3y9uw4a8sdxq2g3ua649qpm7q93";
// Used only as a wrong entry: a secret key given where a recipient belongs.
constexpr const char* kIdentity =
    "AGE-SECRET-KEY-1DXDYZ5NUP43DUY8XFY8GAUMVAPAUWQDE0H9FLU7YZ734JGMR69MSPHZ7G8";

class OffsiteConfig : public testutil::TempDirTest {
 protected:
  // The path as text, which is what the parser takes.
  std::string Write(const std::string& name, const std::string& text) {
    // Qualified, because plain Write would mean this method, which hides the one of the base.
    return TempDirTest::Write(name, text).string();
  }
  // Fills the five fields that are reported as missing when empty and leaves the others at their
  // defaults. Validate doesn't open the secret's file, so the path needn't exist.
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

TEST_F(OffsiteConfig, ValidateNamesTheField) {
  struct Case {
    void (*change)(Config&);
    std::string message;
  };
  // Each entry breaks one rule. The scheme must be in lower case, and an endpoint may have a path
  // but no user, query or blank.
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
      {[](Config& c) {
         // Recipients are counted from 1 in the message: the first is good, so the error names
         // number 2.
         c.AgeRecipients = {kRecipient, "ssh-ed25519 AAAAC3Nz"};
       },
       "offsite.age_recipients: ontvanger 2: ssh-sleutels worden niet ondersteund; gebruik een "
       "X25519-ontvanger (age1…)"},
      {[](Config& c) { c.AgeRecipients = {kIdentity}; },
       "offsite.age_recipients: ontvanger 1: dit is een geheime sleutel (AGE-SECRET-KEY-1…): die "
       "hoort niet op deze machine; geef de ontvanger die age-keygen -y ervan maakt"},
      {[](Config& c) { c.ObjectLockDays = -1; },
       "offsite.object_lock_days moet tussen 1 en 3650 liggen"},
      {[](Config& c) { c.ObjectLockDays = 3651; },
       "offsite.object_lock_days moet tussen 1 en 3650 liggen"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // A new copy for each case, so no change carries over to the next.
    Config cfg = Valid();
    c.change(cfg);
    auto r = Validate(cfg);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.message);
  }
  // What may vary.
  Config cfg = Valid();
  // Plain http, an IPv6 address in brackets, a port and a path are all accepted.
  cfg.Endpoint = "http://[::1]:9000/s3/";
  // A blank inside the prefix is fine, unlike the tab and the leading slash refused above.
  cfg.Prefix = "backups of a/";
  // A negative number passes here, while object_lock_days refuses one.
  cfg.RetentionDays = -1;
  cfg.AgeRecipients = {kRecipient, kRecipient};
  // The highest value allowed; 3651 was refused above.
  cfg.ObjectLockDays = 3650;
  EXPECT_TRUE(Validate(cfg));
  auto ep = ParseEndpoint(cfg.Endpoint);
  ASSERT_TRUE(ep);
  EXPECT_EQ(ep->Scheme, "http");
  EXPECT_EQ(ep->Authority, "[::1]:9000");
  // The slash at the end is dropped.
  EXPECT_EQ(ep->BasePath, "/s3");
}

TEST_F(OffsiteConfig, SecretFile) {
  struct Case {
    std::string name;
    std::string content;  // empty name: a directory in its place
    std::string message;  // empty: read
  };
  // Linux opens a directory for reading and fails only at the read, hence "read" and not "open" in
  // that case's message.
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
    // Nothing is written for empty content: "missing" stays absent and "a-directory" remains the
    // directory made above. The case "empty" has a blank and a newline, so its file does exist.
    if (!c.content.empty()) Write(c.name, c.content);
    Result<std::string> s = LoadSecret(cfg);
    if (c.message.empty()) {
      ASSERT_TRUE(s) << s.error().Message();
      // Blanks and the newline around the secret are dropped; the slash and the plus sign inside
      // it stay.
      EXPECT_EQ(*s, "geheimpje/met+tekens");
      continue;
    }
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Message().starts_with(c.message)) << s.error().Message();
    // The file of "two-words" begins with this word, so finding it would mean that the message
    // quotes the content.
    EXPECT_EQ(s.error().Message().find("geheim"), std::string::npos) << "the secret is shown";
  }
}

TEST_F(OffsiteConfig, LoadIsTheStartCheck) {
  std::string secret = Write("offsite.secret", "s3cr3t\n");
  std::string text =
      "offsite:\n  endpoint: https://s3.example.net\n  region: eu-central-1\n"
      "  bucket: b\n  access_key_id: AK\n  secret_access_key_file: " +
      secret + "\n";
  Result<config::File> file = config::LoadFile(Write("config.yml", text));
  ASSERT_TRUE(file) << file.error().Message();
  ASSERT_TRUE(file->Offsite.has_value());
  auto s = Load(*file->Offsite);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->Secret, "s3cr3t");
  EXPECT_EQ(s->Cfg.Bucket, "b");

  // Reading the file doesn't need the secret; the start check does.
  fs::remove(secret);
  file = config::LoadFile((dir_ / "config.yml").string());
  ASSERT_TRUE(file) << file.error().Message();
  // Load opens the secret's file again on each call, so the removal shows although the settings
  // are the same as before.
  s = Load(*file->Offsite);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Message().starts_with("offsite.secret_access_key_file is niet leesbaar"));

  // A field left out stops the start before the secret is looked at.
  file = config::LoadFile(Write("config.yml", "offsite:\n  endpoint: https://s3.example.net\n"));
  ASSERT_TRUE(file) << file.error().Message();
  s = Load(*file->Offsite);
  ASSERT_FALSE(s);
  // Four fields are missing, the secret's file among them; the region is the one reported.
  EXPECT_EQ(s.error().Message(), "offsite.region ontbreekt");
}

}  // namespace
}  // namespace tb::offsite
