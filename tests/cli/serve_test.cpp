#include "cli/serve.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "testutil/tempdir.h"

namespace tb::cli {
namespace {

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
    std::vector<std::string> args = {"--config", config};
    std::istringstream in;
    std::ostringstream out, err;
    Result<void> r = serve(args, in, out, err);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find(c.message), std::string::npos) << r.error().Message();
    EXPECT_FALSE(std::filesystem::exists(data));
  }
}

}  // namespace
}  // namespace tb::cli
