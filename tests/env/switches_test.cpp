/*
 * Tests how test switches get from environment variables into a Switches value, and how an Env
 * built from that value behaves. The first two tests put variables in place through Setting and
 * then call ReadSwitches, so Setting must be alive before the read. The other two fill a Switches
 * by hand and pass it to SwitchedEnv, which keeps them independent of the process environment.
 */
#include "env/switches.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include "testutil/tempdir.h"

namespace tb::env {
namespace {

using namespace std::chrono_literals;

// Setting clears exactly these names, so a switch left out here could leak in from the shell or
// from an earlier case.
constexpr const char* kNames[] = {
    "TESSIK_BACKUP_TEST_KILL_AT", "TESSIK_BACKUP_TEST_DISK_BYTES", "TESSIK_BACKUP_TEST_PEER_STALL",
    "TESSIK_BACKUP_TEST_MANIFEST_FILES", "TESSIK_BACKUP_TEST_TAMPER_AT"};

// Sets the switches of one case, every other one unset; unsets them all
// when it goes.
struct Setting {
  // Clearing comes first, so that an inherited value cannot survive next to the ones under test.
  explicit Setting(std::initializer_list<std::pair<std::string, std::string>> set) {
    for (const char* n : kNames) ::unsetenv(n);
    for (const auto& [k, v] : set) ::setenv(k.c_str(), v.c_str(), 1);
  }
  // Nothing is restored, and the names are process-wide: a Setting that ends while another is
  // alive would clear that one's values too. Hence the inner block in the first test.
  ~Setting() {
    for (const char* n : kNames) ::unsetenv(n);
  }
};

TEST(Switches, AreReadAndListedForTheWarning) {
  {
    Setting none({{"TESSIK_BACKUP_TEST_KILL_AT", ""}});  // empty counts as unset
    Result<Switches> s = ReadSwitches();
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_TRUE(s->Active.empty());
    EXPECT_EQ(s->KillAt, "");
    EXPECT_FALSE(s->DiskBytes || s->PeerStall || s->ManifestFiles);
  }
  // Given in the reverse of the order expected in Active below, which shows that the list does not
  // follow the order of setting.
  Setting all({{"TESSIK_BACKUP_TEST_TAMPER_AT", "archived"},
               {"TESSIK_BACKUP_TEST_MANIFEST_FILES", "40"},
               {"TESSIK_BACKUP_TEST_PEER_STALL", "2s"},
               {"TESSIK_BACKUP_TEST_DISK_BYTES", "160"},
               {"TESSIK_BACKUP_TEST_KILL_AT", "swapped"}});
  Result<Switches> s = ReadSwitches();
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->KillAt, "swapped");
  EXPECT_EQ(s->DiskBytes, 160u);
  EXPECT_EQ(s->PeerStall, 2s);
  EXPECT_EQ(s->ManifestFiles, 40u);
  EXPECT_EQ(s->TamperAt, "archived");
  std::vector<std::string> names;
  for (const Switch& sw : s->Active) names.push_back(sw.Name + "=" + sw.Value);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "TESSIK_BACKUP_TEST_KILL_AT=swapped", "TESSIK_BACKUP_TEST_DISK_BYTES=160",
                       "TESSIK_BACKUP_TEST_PEER_STALL=2s", "TESSIK_BACKUP_TEST_MANIFEST_FILES=40",
                       "TESSIK_BACKUP_TEST_TAMPER_AT=archived"}));
}

TEST(Switches, AValueOfTheWrongKindStopsTheStart) {
  struct Case {
    std::string name, value, error;
  };
  for (const Case& c : std::vector<Case>{
           {"TESSIK_BACKUP_TEST_DISK_BYTES", "160k",
            "TESSIK_BACKUP_TEST_DISK_BYTES: geen aantal bytes"},
           {"TESSIK_BACKUP_TEST_DISK_BYTES", "-1",
            "TESSIK_BACKUP_TEST_DISK_BYTES: geen aantal bytes"},
           {"TESSIK_BACKUP_TEST_PEER_STALL", "twee", "TESSIK_BACKUP_TEST_PEER_STALL: "},
           {"TESSIK_BACKUP_TEST_MANIFEST_FILES", "-3",
            "TESSIK_BACKUP_TEST_MANIFEST_FILES: geen aantal"},
       }) {
    SCOPED_TRACE(c.name + "=" + c.value);
    Setting one({{c.name, c.value}});
    Result<Switches> s = ReadSwitches();
    ASSERT_FALSE(s);
    // Only the start is compared, so the peer-stall case pins the name and colon but leaves the
    // rest of the message open.
    EXPECT_TRUE(s.error().Message().starts_with(c.error)) << s.error().Message();
  }
}

// The data directory acts as a volume of the given size: the regular files
// below it use it, whoever wrote them, and a link counts as nothing.
TEST(Switches, TheSmallDiskCountsTheFilesBelowTheDataDirectory) {
  testutil::TempDir dir;
  std::filesystem::create_directories(dir.path() / "a");
  std::ofstream(dir.path() / "a" / "f", std::ios::binary) << std::string(60, 'x');
  // Were the link followed, the size of its target would come off the 40 bytes expected below.
  std::filesystem::create_symlink("/etc/passwd", dir.path() / "link");

  Switches s;
  s.DiskBytes = 100;
  std::unique_ptr<Env> env = SwitchedEnv(s, dir.path());
  // 100 bytes of volume less the 60 in a/f leaves 40; a write of exactly 40 still fits, 41 does
  // not.
  EXPECT_EQ(env->FreeBytes(dir.path()), 40u);
  EXPECT_TRUE(env->MayWrite(40));
  EXPECT_FALSE(env->MayWrite(41));
  // Written past the Env, and closed at the end of this statement: 60 + 50 = 110 bytes now exceed
  // the 100.
  std::ofstream(dir.path() / "g", std::ios::binary) << std::string(50, 'x');
  EXPECT_EQ(env->FreeBytes(dir.path()), 0u) << "full, not below zero";
  EXPECT_FALSE(env->MayWrite(1));
  EXPECT_TRUE(env->MayWrite(0));

  // Without the switch the volume is the real one.
  std::unique_ptr<Env> plain = SwitchedEnv(Switches{}, dir.path());
  EXPECT_TRUE(plain->MayWrite(std::size_t{1} << 40));
  Result<uint64_t> real = plain->FreeBytes(dir.path());
  ASSERT_TRUE(real);
  EXPECT_GT(*real, 0u);
}

TEST(SwitchesDeathTest, TheKillPointNamedEndsTheProcessThere) {
  Switches s;
  s.KillAt = "swapped";
  std::unique_ptr<Env> env = SwitchedEnv(s, "/nowhere");
  env->KillPoint("extracted");  // another step: nothing happens
  // EXPECT_EXIT runs the call in a child process, so the test itself survives the SIGKILL.
  EXPECT_EXIT(env->KillPoint("swapped"), ::testing::KilledBySignal(SIGKILL), "");
}

}  // namespace
}  // namespace tb::env
