#include "archive/scrub.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "base/fd.h"
#include "base/hash.h"
#include "base/io.h"
#include "testutil/tempdir.h"

namespace fs = std::filesystem;
namespace ar = tb::archive;

namespace {

using tb::Result;
using tb::testutil::ReadAll;
using tb::testutil::TempDir;

void Write(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

// Changes the byte at `at` of the file in place, as a bad sector would.
void Flip(const fs::path& p, uint64_t at) {
  tb::Fd fd(::open(p.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_GE(fd.get(), 0);
  char c = 0;
  ASSERT_EQ(::pread(fd.get(), &c, 1, static_cast<off_t>(at)), 1);
  c = static_cast<char>(c ^ 0x20);
  ASSERT_EQ(::pwrite(fd.get(), &c, 1, static_cast<off_t>(at)), 1);
}

// A real archive of a tree whose large file does not compress, so that the
// archive spans several reads of the scrub and a changed byte lands in
// stored data that still inflates (only the CRC-32 tells).
class ScrubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::mt19937 rng(7);
    std::string noise(5 << 19, '\0');
    for (char& c : noise) c = static_cast<char>(rng());
    Write(tmp.path() / "tree" / "data" / "releases" / "big.bin", noise);
    Write(tmp.path() / "tree" / "state" / "tessik.db", "db\n");
    tb::StringWriter out;
    ASSERT_TRUE(ar::WriteTarGz(out, tmp.path() / "tree"));
    archive = out.out;
    sha = tb::Sha256Hex(archive);
    file = tmp.path() / "tessik-20260501-100000.tar.gz";
    Write(file, archive);
  }

  Result<ar::ScrubResult> Scrub(std::string_view want, const ar::ScrubPause& pause = {}) {
    tb::Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_GE(fd.get(), 0);
    return ar::ScrubFile(fd.get(), file.native(), want, pause);
  }

  TempDir tmp;
  std::string archive, sha;
  fs::path file;
};

TEST_F(ScrubTest, FindsDamageWithAndWithoutARecordedDigest) {
  ASSERT_GT(archive.size(), 2u << 20);
  std::string flipped = archive;
  flipped[archive.size() / 2] ^= 0x20;
  struct Case {
    std::string name;
    std::string content;
    bool recorded;       // the archive's true digest is known
    std::string damage;  // what the finding contains; empty: sound
  } cases[] = {
      {"sound, digest recorded", archive, true, ""},
      {"sound, no digest", archive, false, ""},
      {"byte changed, digest recorded", flipped, true,
       "SHA-256 " + tb::Sha256Hex(flipped) + " in plaats van " + sha},
      {"byte changed, no digest", flipped, false, "gzip: incorrect data check"},
      {"cut short, no digest", archive.substr(0, archive.size() - 3), false, "onverwacht einde"},
      {"bytes after the last member, no digest", archive + "rommel", false, "gzip: "},
      {"empty file, no digest", "", false, "onverwacht einde"},
      {"not gzip, no digest", "gewone tekst, geen archief", false, "gzip: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(file, c.content);
    Result<ar::ScrubResult> r = Scrub(c.recorded ? sha : "");
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Sha256, tb::Sha256Hex(c.content));
    if (c.damage.empty()) {
      EXPECT_EQ(r->Damage, "");
    } else {
      EXPECT_NE(r->Damage.find(c.damage), std::string::npos) << r->Damage;
    }
  }
}

// A pause may last while others change the disk: the scrub reads on from
// its offset, never again from the start, and an archive removed meanwhile
// is read to its end through the open file.
TEST_F(ScrubTest, WhatHappensDuringAPause) {
  struct Case {
    std::string name;
    std::function<void(uint64_t offset)> during;  // at the first pause
    bool damaged;
    bool canceled = false;
  } cases[] = {
      {"a byte already read changes", [&](uint64_t at) { Flip(file, at - 10); }, false},
      {"a byte not yet read changes", [&](uint64_t at) { Flip(file, at + 10); }, true},
      {"the file is removed", [&](uint64_t) { fs::remove(file); }, false},
      {"the scrub is stopped", [](uint64_t) {}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(file, archive);
    std::vector<uint64_t> pauses;
    Result<ar::ScrubResult> r = Scrub(sha, [&](uint64_t at) -> Result<void> {
      if (pauses.empty()) c.during(at);
      pauses.push_back(at);
      if (c.canceled) return tb::Fail(tb::ErrCanceled);
      return {};
    });
    ASSERT_FALSE(pauses.empty());
    EXPECT_GT(pauses.front(), 0u);
    EXPECT_LT(pauses.front(), archive.size());
    if (c.canceled) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(tb::ErrCanceled)) << r.error().Message();
      EXPECT_EQ(pauses.size(), 1u);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Damage.empty(), !c.damaged) << r->Damage;
  }
}

// The rollback's extraction hashes the file in the same pass: a digest that
// differs is reported as damage, also when the gzip layer failed first.
TEST_F(ScrubTest, ExtractionComparesTheRecordedDigest) {
  std::string flipped = archive;
  flipped[archive.size() / 2] ^= 0x20;
  struct Case {
    std::string name;
    std::string content;
    std::string recorded;
    bool damaged;   // fails with ErrDamaged as the cause
    bool unpacked;  // succeeds
  } cases[] = {
      {"digest matches", archive, sha, false, true},
      {"no digest recorded", archive, "", false, true},
      {"recorded digest differs", archive, std::string(64, 'a'), true, false},
      {"byte changed", flipped, sha, true, false},
      {"byte changed, no digest: the gzip layer says so", flipped, "", false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(file, c.content);
    fs::path target = tmp.path() / ("out" + std::to_string(n++));
    Result<void> r = ar::Extract(file, target, nullptr, c.recorded);
    EXPECT_EQ(static_cast<bool>(r), c.unpacked) << (r ? "" : r.error().Message());
    if (!r) {
      EXPECT_EQ(r.error().Is(ar::ErrDamaged), c.damaged) << r.error().Message();
      if (c.damaged) {
        EXPECT_EQ(r.error().Message(),
                  "SHA-256 " + tb::Sha256Hex(c.content) + " in plaats van " + c.recorded);
      }
    }
    if (c.unpacked) {
      EXPECT_EQ(ReadAll(target / "state" / "tessik.db"), "db\n");
    }
  }
}

}  // namespace
