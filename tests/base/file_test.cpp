/*
 * Exercises file helpers on a real temporary directory, then hashing, random hex and secret
 * comparison. The atomic write goes through a sibling with ".tmp" added, which is renamed over the
 * target, so the tests put a stale file, a link or a directory at that name and look at what
 * remains. Read and write failures come back as Results.
 */
#include "base/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/hash.h"
#include "testutil/tempdir.h"

namespace tb {
namespace {

namespace fs = std::filesystem;

using FileTest = testutil::TempDirTest;

// Keeps the permission bits with setuid, setgid and sticky, and strips the file type, so the
// result compares directly with 0600.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST_F(FileTest, WriteFileAtomicReplacesWholeWithExactMode) {
  fs::path p = dir_ / "settings.yml";
  ASSERT_TRUE(WriteFileAtomic(p, "eerste", 0600).has_value());
  // A stale temporary file with other permissions must not leak them.
  ASSERT_TRUE(WriteFileAtomic(dir_ / "x", "", 0644).has_value());
  // Now the temporary name holds a file with mode 0644. If the write reused it without setting the
  // mode, settings.yml would end up readable by others.
  fs::rename(dir_ / "x", dir_ / "settings.yml.tmp");
  ASSERT_TRUE(WriteFileAtomic(p, "tweede", 0600).has_value());
  EXPECT_EQ(*ReadFile(p), "tweede");
  EXPECT_EQ(ModeOf(p), 0600u);
  EXPECT_FALSE(fs::exists(dir_ / "settings.yml.tmp"));
}

TEST_F(FileTest, WriteFileAtomicFollowsNoLinkAtTheTemporaryName) {
  fs::path p = dir_ / "state.json";
  fs::path victim = Write("elders/victim", "onaangeroerd");
  // Following the link would overwrite the first target and create the second, which does not
  // exist yet. The next round can only make its link if the write before it left the temporary
  // name free.
  for (const fs::path& target : {victim, dir_ / "elders" / "new"}) {
    SCOPED_TRACE(target);
    fs::create_symlink(target, dir_ / "state.json.tmp");
    ASSERT_TRUE(WriteFileAtomic(p, "nieuw", 0600).has_value());
    EXPECT_EQ(testutil::ReadAll(victim), "onaangeroerd");
    EXPECT_FALSE(fs::exists(dir_ / "elders" / "new"));
    // symlink_status does not follow links, so a link moved into place would show here instead of
    // passing as its target.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(p)));
    EXPECT_EQ(testutil::ReadAll(p), "nieuw");
    EXPECT_EQ(ModeOf(p), 0600u);
  }
}

TEST_F(FileTest, FailedWriteLeavesOldFile) {
  fs::path p = dir_ / "state.json";
  ASSERT_TRUE(WriteFileAtomic(p, "oud", 0600).has_value());
  fs::create_directory(dir_ / "state.json.tmp");  // temporary name blocked
  auto r = WriteFileAtomic(p, "nieuw", 0600);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(*ReadFile(p), "oud");
}

// What could not be put in place does not stay to hold space on a full disk.
TEST_F(FileTest, FailedRenameLeavesNoTemporaryFile) {
  fs::path p = dir_ / "state.json";
  Write("state.json/in-de-weg", "");  // a directory where the file belongs
  ASSERT_FALSE(WriteFileAtomic(p, "nieuw", 0600).has_value());
  EXPECT_FALSE(fs::exists(dir_ / "state.json.tmp"));
}

TEST_F(FileTest, ReadFileMissingIsNotExist) {
  auto r = ReadFile(dir_ / "nope");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsNotExist(r.error()));
}

// An existing directory counts as success. A regular file is refused both as the last part of the
// path and as a parent.
TEST_F(FileTest, MakeDirsCreatesParentsAndRefusesFiles) {
  ASSERT_TRUE(MakeDirs(dir_ / "a" / "b" / "c", 0750).has_value());
  EXPECT_TRUE(fs::is_directory(dir_ / "a" / "b" / "c"));
  ASSERT_TRUE(MakeDirs(dir_ / "a" / "b", 0750).has_value());
  ASSERT_TRUE(WriteFileAtomic(dir_ / "f", "", 0600).has_value());
  EXPECT_FALSE(MakeDirs(dir_ / "f", 0750).has_value());
  EXPECT_FALSE(MakeDirs(dir_ / "f" / "g", 0750).has_value());
}

TEST(Hash, KnownVectors) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231 test case 2.
  EXPECT_EQ(HmacSha256Hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // Feeding the input in pieces must give the digest of the whole.
  Sha256 h;
  h.Update("a");
  h.Update("bc");
  EXPECT_EQ(h.HexDigest(), Sha256Hex("abc"));
  auto r = RandomHex(16);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->size(), 32u);
  EXPECT_NE(*r, *RandomHex(16));
}

TEST(RandomHexOrAbort, LengthAndAlphabet) {
  for (std::size_t n : {0, 1, 16, 32}) {
    std::string h = RandomHexOrAbort(n);
    EXPECT_EQ(h.size(), 2 * n);
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos) << h;
  }
  EXPECT_NE(RandomHexOrAbort(16), RandomHexOrAbort(16));
}

// Two empty strings do not match either, so a secret that was left empty cannot be met by sending
// nothing.
TEST(SameSecret, LengthFirstThenEveryByte) {
  EXPECT_TRUE(SameSecret("tba_abc", "tba_abc"));
  EXPECT_FALSE(SameSecret("tba_abd", "tba_abc"));
  EXPECT_FALSE(SameSecret("tba_ab", "tba_abc"));
  EXPECT_FALSE(SameSecret("", ""));
}

}  // namespace
}  // namespace tb
