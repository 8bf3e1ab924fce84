/*
 * Checks how the data directory and the config file are chosen for a given platform. The system
 * name, the LOCALAPPDATA text, the environment value, the flag and the cache directory all go in
 * as arguments, so the Windows and Unix rules run on any host. Only the lookup of the local file
 * name touches the real file system, relative to the working directory, so those tests run in a
 * fixture that moves the process into an empty one.
 */
#include "apppaths/apppaths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "testutil/tempdir.h"

namespace tb::apppaths {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUnixData = "/var/lib/tessik-backup";
constexpr std::string_view kUnixConfig = "/etc/tessik-backup/config.yml";
constexpr std::string_view kFolder = "Tessik-backup";
constexpr std::string_view kLocal = "tessik-backup.yml";

// The lambda holds its own copy of dir, so it stays valid after Cache returns. nullopt plays a
// system without a cache directory, which is a different case from a blank one.
CacheDirFunc Cache(std::optional<std::string> dir) {
  return [dir] { return dir; };
}

TEST(AppPathsDataDir, Rules) {
  struct Case {
    std::string_view name, system, local;
    std::optional<std::string> cache;
    std::string want;
  };
  // Blank values count as unset after trimming, and the slash at the end of "/x/" is not doubled.
  // With nothing usable left, the result is the bare folder name, a relative path.
  const Case cases[] = {
      {"unix ignores LOCALAPPDATA", "linux", "/x", "/c", std::string(kUnixData)},
      {"windows LOCALAPPDATA", "windows", "/x", "/c", "/x/Tessik-backup"},
      {"windows LOCALAPPDATA trimmed", "windows", "  /x/ \t", "/c", "/x/Tessik-backup"},
      {"windows blank falls to cache", "windows", "   ", "/c", "/c/Tessik-backup"},
      {"windows blank cache", "windows", "", " ", "Tessik-backup"},
      {"windows no cache", "windows", "", std::nullopt, "Tessik-backup"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::dataDirFor(c.system, c.local, kUnixData, kFolder, Cache(c.cache)), c.want)
        << c.name;
  }
}

// Runs each test in a fresh, empty working directory.
class AppPathsConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    fs::current_path(tmp_.path());
  }
  // The working directory belongs to the whole process. It is put back here, before tmp_ is
  // destroyed, so later tests do not start in a directory of this one.
  void TearDown() override { fs::current_path(old_); }
  std::string Pick(std::string_view system, std::string_view local, std::string_view env,
                   std::string_view flag, std::optional<std::string> cache = std::nullopt) {
    return detail::configFileFor(system, local, env, flag, kLocal, kUnixConfig, kFolder,
                                 Cache(cache));
  }
  testutil::TempDir tmp_;
  fs::path old_;
};

TEST_F(AppPathsConfigFileTest, WithoutLocalFile) {
  struct Case {
    std::string_view name, system, local, env, flag;
    std::string want;
  };
  const Case cases[] = {
      {"flag wins", "linux", "", "/env.yml", " /flag.yml ", "/flag.yml"},
      {"blank flag counts as unset", "linux", "", " /env.yml\n", " \t ", "/env.yml"},
      {"blank env counts as unset", "linux", "", "  ", "", std::string(kUnixConfig)},
      {"unix default", "linux", "/x", "", "", std::string(kUnixConfig)},
      {"windows LOCALAPPDATA", "windows", "/x", "", "", "/x/Tessik-backup/config.yml"},
      {"windows nothing", "windows", "", "", "", "Tessik-backup/config.yml"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Pick(c.system, c.local, c.env, c.flag), c.want) << c.name;
  }
}

TEST_F(AppPathsConfigFileTest, LocalNameExists) {
  // The local name counts as soon as it exists, as a directory as well as a file.
  for (bool asDir : {false, true}) {
    if (asDir) {
      fs::create_directory(kLocal);
    } else {
      tmp_.Write(kLocal, "listen: :1\n");
    }
    EXPECT_EQ(Pick("linux", "", "", ""), kLocal) << asDir;
    EXPECT_EQ(Pick("windows", "/x", "", ""), kLocal) << asDir;
    // Flag and environment still come first.
    EXPECT_EQ(Pick("linux", "", "/env.yml", ""), "/env.yml");
    // Frees the name for the next round, where create_directory needs it; remove also deletes an
    // empty directory.
    fs::remove(kLocal);
  }
}

TEST(AppPathsConfigFile, EmptyLocalNameIsSkipped) {
  // An empty name must not test the working directory itself.
  EXPECT_EQ(detail::configFileFor("linux", "", "", "", "", kUnixConfig, kFolder), kUnixConfig);
}

}  // namespace
}  // namespace tb::apppaths
