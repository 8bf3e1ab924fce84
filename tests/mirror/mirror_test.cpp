#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/hash.h"
#include "base/json.h"
#include "base/log.h"
#include "env/forwarding.h"
#include "fixture.h"

namespace tb::mirror::testing {
namespace {

using protocol::Entry;

class MirrorTest : public PeerFixture {
 protected:
  Stats SyncOK() {
    auto [s, r] = m.Sync({}, remote);
    EXPECT_TRUE(r) << r.error().Message();
    return s;
  }
  std::size_t TmpFiles() {
    std::size_t n = 0;
    if (fs::exists(dataDir / "tmp")) {
      for ([[maybe_unused]] auto& e : fs::directory_iterator(dataDir / "tmp")) ++n;
    }
    return n;
  }
  mode_t Mode(const std::string& rel) {
    struct stat st {};
    EXPECT_EQ(::stat(m.real(rel).c_str(), &st), 0) << rel;
    return st.st_mode & 0777;
  }
  void ChangeEntry(const std::string& path, std::function<void(Entry&)> f) {
    peer->SetManifestHook([path, f](std::vector<Entry>& files) {
      for (auto& e : files) {
        if (e.Path == path) f(e);
      }
    });
  }
};

// Holds file requests at the instance until `n` have arrived; from then on
// every request passes.
class Gate {
 public:
  explicit Gate(int n) : n_(n) {}
  void Arrive() {
    std::unique_lock lock(mu_);
    ++arrived_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return arrived_ >= n_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
  const int n_;
};

TEST_F(MirrorTest, SyncCopiesUpdatesAndDeletes) {
  PeerFile("data/repos/a/r.git/HEAD", "ref: refs/heads/main\n", 1700000000123);
  PeerFile("data/repos/a/r.git/objects/pack/p.pack", std::string(300000, 'p'));
  PeerFile("state/tessik.db", "db");
  PeerFile("state/ssh/host_key", "sleutel");

  Stats s = SyncOK();
  EXPECT_EQ(s, (Stats{4, 4, 21 + 300000 + 2 + 7, 0, 0}));
  EXPECT_EQ(JsonCompact(ToJson(s)),
            R"({"files":4,"downloaded":4,"bytes":300030,"deleted":0,"skipped":0})");
  EXPECT_EQ(testutil::ReadAll(m.real("data/repos/a/r.git/HEAD")), "ref: refs/heads/main\n");
  struct stat st {};
  ASSERT_EQ(::stat(m.real("data/repos/a/r.git/HEAD").c_str(), &st), 0);
  EXPECT_EQ(Time::FromTimespec(st.st_mtim).UnixMillis(), 1700000000123);
  EXPECT_EQ(TmpFiles(), 0u);

  // The index: compact, keys in byte order, each value the entry as sent.
  std::string idx = testutil::ReadAll(m.Index);
  EXPECT_TRUE(idx.starts_with(R"({"data/repos/a/r.git/HEAD":{"path":"data/repos/a/r.git/HEAD",)"
                              R"("size":21,"mtime":1700000000123,"mode":)"))
      << idx;
  EXPECT_NE(idx.find(R"("sha256":")" + Sha256Hex("db") + R"("})"), std::string::npos);
  EXPECT_FALSE(idx.ends_with("\n"));
  ASSERT_EQ(::stat(m.Index.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(m.Empty());
  EXPECT_EQ(m.Size(), 300030);

  // Nothing changed: nothing is fetched.
  EXPECT_EQ(SyncOK(), (Stats{4, 0, 0, 0, 0}));

  // A changed file comes again; a removed one goes, with its empty folders.
  PeerFile("state/ssh/host_key", "nieuw", 1700000009999);
  fs::remove_all(peerDir / "data");
  EXPECT_EQ(SyncOK(), (Stats{2, 1, 5, 2, 0}));
  EXPECT_EQ(testutil::ReadAll(m.real("state/ssh/host_key")), "nieuw");
  EXPECT_FALSE(fs::exists(m.Dir / "data"));
  EXPECT_TRUE(fs::exists(m.Dir));
}

TEST_F(MirrorTest, RefusedPathsNeverTouchTheDisk) {
  PeerFile("data/repos/ok", "ok");
  peer->SetManifestHook([](std::vector<Entry>& files) {
    for (std::string bad :
         {"../../buiten", "/tmp/tb-buiten", "data/other/x", "data/repos/.incoming/x",
          "data/repos/../../../buiten", "state/ssh", "Data/repos/x"}) {
      files.push_back(Entry{bad, 3, 1, 0644, ""});
    }
  });
  // Strays in the copy at refused places disappear.
  fs::create_directories(m.Dir / "data/repos/.incoming");
  std::ofstream(m.Dir / "data/repos/.incoming/y") << "y";
  std::ofstream(m.Dir / "los") << "z";
  std::ostringstream log;
  Logger logger(log);
  m.Log = &logger;

  EXPECT_EQ(SyncOK(), (Stats{1, 1, 2, 0, 0}));
  EXPECT_EQ(peer->Requests(sim::kFilePath), 1);
  // Said once per sync, with the first of them.
  EXPECT_NE(log.str().find("msg=\"manifest: paden geweigerd\" count=7 first=../../buiten\n"),
            std::string::npos)
      << log.str();
  EXPECT_FALSE(fs::exists(dir_ / "buiten"));
  EXPECT_FALSE(fs::exists("/tmp/tb-buiten"));
  EXPECT_FALSE(fs::exists(m.Dir / "data/repos/.incoming"));
  EXPECT_FALSE(fs::exists(m.Dir / "los"));
}

TEST_F(MirrorTest, CleanUpRemovesStraysAndEmptyFoldersWithoutFollowingLinks) {
  PeerFile("data/repos/r/HEAD", "head");
  PeerFile("data/repos/r/refs/main", "m");
  SyncOK();
  // A link to a folder outside, strays beside kept files, a chain of empty
  // folders and one that only holds a stray.
  fs::path outside = dir_ / "outside";
  fs::create_directories(outside / "deep");
  std::ofstream(outside / "deep/keep") << "k";
  fs::create_directory_symlink(outside, m.Dir / "data/repos/r/link");
  std::ofstream(m.Dir / "data/repos/r/stray") << "s";
  fs::create_directories(m.Dir / "data/repos/leeg/a/b/c");
  fs::create_directories(m.Dir / "data/repos/r/refs/tags");
  std::ofstream(m.Dir / "data/repos/r/refs/tags/v1") << "v";

  EXPECT_EQ(SyncOK(), (Stats{2, 0, 0, 0, 0}));
  EXPECT_FALSE(fs::exists(fs::symlink_status(m.Dir / "data/repos/r/link")));
  EXPECT_TRUE(fs::exists(outside / "deep/keep"));
  EXPECT_FALSE(fs::exists(m.Dir / "data/repos/r/stray"));
  EXPECT_FALSE(fs::exists(m.Dir / "data/repos/leeg"));
  EXPECT_FALSE(fs::exists(m.Dir / "data/repos/r/refs/tags"));
  EXPECT_EQ(testutil::ReadAll(m.real("data/repos/r/HEAD")), "head");
  EXPECT_EQ(testutil::ReadAll(m.real("data/repos/r/refs/main")), "m");

  // On its own, the removal of empty folders keeps every file and the top.
  fs::create_directories(m.Dir / "x/y");
  removeEmptyDirs(m.Dir / "x");
  EXPECT_TRUE(fs::exists(m.Dir / "x"));
  EXPECT_FALSE(fs::exists(m.Dir / "x/y"));
  removeEmptyDirs(m.Dir);
  EXPECT_FALSE(fs::exists(m.Dir / "x"));
  EXPECT_EQ(testutil::ReadAll(m.real("data/repos/r/HEAD")), "head");
}

TEST_F(MirrorTest, PlantedLinksCannotRedirectWrites) {
  PeerFile("data/repos/r/HEAD", "head");
  fs::path outside = dir_ / "outside";
  fs::create_directories(outside / "r");
  fs::create_directories(m.Dir / "data");
  fs::create_directory_symlink(outside, m.Dir / "data/repos");

  EXPECT_EQ(SyncOK().Downloaded, 1);
  EXPECT_FALSE(fs::exists(outside / "r/HEAD"));
  EXPECT_FALSE(fs::is_symlink(m.Dir / "data/repos"));
  EXPECT_EQ(testutil::ReadAll(m.real("data/repos/r/HEAD")), "head");
}

TEST_F(MirrorTest, IndexKeysCannotReachOutsideTheCopy) {
  // A hand-edited index names files outside the copy; dropping those entries
  // must not delete the files.
  PeerFile("data/repos/x", "x");
  SyncOK();
  std::ofstream(dataDir / "buiten") << "b";
  std::ofstream(dir_ / "verder") << "v";
  std::string idx = testutil::ReadAll(m.Index);
  idx.insert(1, R"("../../verder":{},"../buiten":{},"data/../../buiten":{},)");
  std::ofstream(m.Index, std::ios::trunc) << idx;

  EXPECT_EQ(SyncOK(), (Stats{1, 0, 0, 3, 0}));
  EXPECT_TRUE(fs::exists(dataDir / "buiten"));
  EXPECT_TRUE(fs::exists(dir_ / "verder"));
}

TEST_F(MirrorTest, FileAndDirectorySwappingPlacesDoNotStopTheSync) {
  // The instance can't have a file and a directory of one name at once, so
  // the copy gives way whichever way round they swap.
  PeerFile("data/releases/v1", "eerst een bestand");
  PeerFile("data/releases/v2/x", "eerst een map");
  SyncOK();
  fs::remove(peerDir / "data/releases/v1");
  fs::remove_all(peerDir / "data/releases/v2");
  PeerFile("data/releases/v1/x", "nu een map");
  PeerFile("data/releases/v2", "nu een bestand");

  Stats s = SyncOK();
  EXPECT_EQ(s.Downloaded, 2);
  EXPECT_EQ(testutil::ReadAll(m.real("data/releases/v1/x")), "nu een map");
  EXPECT_EQ(testutil::ReadAll(m.real("data/releases/v2")), "nu een bestand");
  EXPECT_EQ(SyncOK().Downloaded, 0);
}

TEST_F(MirrorTest, AManifestWithAFileInsideAFileIsRefused) {
  // A lying instance lists data/repos/a and data/repos/a/b and serves both:
  // copied as listed, the second would take the first's place on every
  // sync while the index vouched for both.
  PeerFile("data/repos/a", "a");
  PeerFile("data/repos/z", "z");
  SyncOK();
  PeerFile("data/repos/z", "z, later", 1700000009000);
  peer->SetFileBody("data/repos/a/b", "b");
  peer->SetManifestHook([](std::vector<Entry>& files) {
    files.push_back(Entry{"data/repos/a/b", 1, 1, 0644, ""});
  });
  auto [s, r] = m.Sync({}, remote);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "manifest van Tessik ongeldig: \"data/repos/a\" is zowel bestand als map");
  EXPECT_EQ(s, Stats{});
  // Nothing changed before the refusal.
  EXPECT_EQ(testutil::ReadAll(m.real("data/repos/a")), "a");
  EXPECT_EQ(testutil::ReadAll(m.real("data/repos/z")), "z");
  EXPECT_EQ(m.LoadIndex().first.size(), 2u);
}

TEST_F(MirrorTest, ABodyLongerThanAnnouncedIsNotStored) {
  PeerFile("data/repos/a", "first");
  SyncOK();
  // The digest is right, only the size is a lie; one byte too many ends it.
  PeerFile("data/repos/a", "second, longer", 1700000009000);
  ChangeEntry("data/repos/a", [](Entry& e) { e.Size -= 1; });
  auto [s, r] = m.Sync({}, remote);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "data/repos/a: Tessik stuurt meer dan de aangekondigde 13 bytes");
  EXPECT_EQ(testutil::ReadAll(m.real("data/repos/a")), "first");
  EXPECT_EQ(TmpFiles(), 0u);
  // Exactly as announced, and a negative size, which nothing fits.
  ChangeEntry("data/repos/a", [](Entry&) {});
  SyncOK();
  EXPECT_EQ(testutil::ReadAll(m.real("data/repos/a")), "second, longer");
  PeerFile("data/repos/a", "x", 1700000019000);
  ChangeEntry("data/repos/a", [](Entry& e) { e.Size = -1; });
  auto [s2, r2] = m.Sync({}, remote);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().Message(), "data/repos/a: Tessik stuurt meer dan de aangekondigde -1 bytes");
}

TEST_F(MirrorTest, DamagedLocalCopyIsFetchedAgain) {
  // What a power cut can leave behind: the index vouches for a file whose
  // content never reached the disk, at the same modification time.
  const std::string rel = "data/releases/v1.tar";
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> damage;
  } cases[] = {
      {"removed", [](const fs::path& p) { fs::remove(p); }},
      {"cut short, time kept", [](const fs::path& p) { fs::resize_file(p, 0); }},
      {"grown, time kept", [](const fs::path& p) { fs::resize_file(p, 100); }},
      {"replaced by a link",
       [&](const fs::path& p) {
         fs::remove(p);
         fs::create_symlink(dir_ / "peer" / rel, p);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerFile(rel, "tar");
    SyncOK();
    struct stat before {};
    ASSERT_EQ(::stat(m.real(rel).c_str(), &before), 0);
    c.damage(m.real(rel));
    struct timespec ts[2] = {before.st_mtim, before.st_mtim};
    ::utimensat(AT_FDCWD, m.real(rel).c_str(), ts, AT_SYMLINK_NOFOLLOW);
    EXPECT_EQ(SyncOK().Downloaded, 1);
    EXPECT_FALSE(fs::is_symlink(m.real(rel)));
    EXPECT_EQ(testutil::ReadAll(m.real(rel)), "tar");
  }
  // The database is compared by digest; its local size counts all the same.
  PeerFile("state/tessik.db", "db");
  SyncOK();
  fs::resize_file(m.real("state/tessik.db"), 1);
  EXPECT_EQ(SyncOK().Downloaded, 1);
  EXPECT_EQ(testutil::ReadAll(m.real("state/tessik.db")), "db");
}

TEST_F(MirrorTest, WhatCountsAsUnchanged) {
  auto keep = [](Entry&) {};
  auto noDigest = [](Entry& e) { e.SHA256.clear(); };
  struct Case {
    std::string name, path;
    std::function<void(Entry&)> first, second;
    std::string newContent;  // same size, same time; empty: unchanged
    int64_t downloads;
  } cases[] = {
      {"database with new mtime, same digest", "state/tessik.db", keep,
       [](Entry& e) { e.MTime += 5000; }, "", 0},
      {"database without digest", "state/tessik.db", noDigest, noDigest, "", 1},
      {"database with new content, same size and time", "state/tessik.db", keep, keep, "INHOUD", 1},
      {"mode only", "data/repos/x", keep, [](Entry& e) { e.Mode = 0600; }, "", 0},
      {"content only, same size and time", "data/repos/x", keep, keep, "INHOUD", 0},
      {"mtime", "data/repos/x", keep, [](Entry& e) { e.MTime += 1; }, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(m.Wipe());
    fs::remove_all(peerDir);
    PeerFile(c.path, "inhoud");
    ChangeEntry(c.path, c.first);
    ASSERT_EQ(SyncOK().Downloaded, 1);
    if (!c.newContent.empty()) PeerFile(c.path, c.newContent);
    ChangeEntry(c.path, c.second);
    EXPECT_EQ(SyncOK().Downloaded, c.downloads);
  }
}

TEST_F(MirrorTest, ModesOfDownloadedFiles) {
  struct Case {
    uint32_t sent;
    mode_t want;
  } cases[] = {{0, 0640},
               {0755, 0755},
               {0400, 0600},
               {0100644, 0644},
               // Never writable by group or others on this disk.
               {0666, 0644},
               {0777, 0755},
               {0620, 0600}};
  for (const auto& c : cases) {
    PeerFile("data/repos/m" + std::to_string(c.sent), "x");
  }
  peer->SetManifestHook([&](std::vector<Entry>& files) {
    for (auto& e : files) e.Mode = static_cast<uint32_t>(std::stoul(e.Path.substr(12)));
  });
  SyncOK();
  for (const auto& c : cases) {
    EXPECT_EQ(Mode("data/repos/m" + std::to_string(c.sent)), c.want) << std::oct << c.sent;
  }
  // The index keeps the mode the instance gave.
  EXPECT_EQ(m.LoadIndex().first.at("data/repos/m" + std::to_string(0666)).Mode, 0666u);
}

TEST_F(MirrorTest, FileGoneDuringSyncIsSkippedAndDeleted) {
  PeerFile("data/repos/blijft", "b");
  PeerFile("data/repos/gaat", "g");
  SyncOK();
  PeerFile("data/repos/gaat", "g2", 1800000000000);
  peer->SetGone("data/repos/gaat");
  EXPECT_EQ(SyncOK(), (Stats{2, 0, 0, 1, 1}));
  EXPECT_FALSE(fs::exists(m.real("data/repos/gaat")));
  EXPECT_FALSE(m.LoadIndex().first.contains("data/repos/gaat"));
}

TEST_F(MirrorTest, DigestMismatchStopsTheSync) {
  PeerFile("data/repos/a", "a");
  PeerFile("data/repos/b", "b");
  PeerFile("data/repos/c", "c");
  peer->SetWrongDigest("data/repos/b");
  // All three are on their way before b fails: c, after b in the manifest,
  // is stored all the same, and counted.
  Gate three(3);
  peer->SetRequestHook([&](const std::string& path) {
    if (path == sim::kFilePath) three.Arrive();
  });
  auto [s, r] = m.Sync({}, remote);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "data/repos/b: sha256 klopt niet");
  EXPECT_EQ(s, (Stats{2, 2, 2, 0, 0}));
  EXPECT_EQ(TmpFiles(), 0u);
  EXPECT_FALSE(fs::exists(m.real("data/repos/b")));
  // The index was saved on the way out: the next sync resumes after a.
  EXPECT_TRUE(m.LoadIndex().first.contains("data/repos/a"));
  EXPECT_TRUE(m.LoadIndex().first.contains("data/repos/c"));
}

// A body shorter than announced: with a digest the instance vouched for
// what should come, so the transfer is broken; without one the bytes that
// came are kept and the index holds their size, not the claim.
TEST_F(MirrorTest, ABodyShorterThanAnnounced) {
  struct Case {
    std::string label;
    bool digest;
    std::string error;  // empty: taken
  } cases[] = {
      {"with a digest", true, "data/repos/k: Tessik stuurt minder dan de aangekondigde 6 bytes"},
      {"without a digest", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(m.Wipe());
    fs::remove_all(peerDir);
    PeerFile("data/repos/k", "kort");
    peer->SetManifestHook([&](std::vector<Entry>& files) {
      for (auto& e : files) {
        e.Size = c.digest ? 6 : 78'000'000'000;
        if (!c.digest) e.SHA256.clear();
      }
    });
    auto [s, r] = m.Sync({}, remote);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.error);
      EXPECT_FALSE(fs::exists(m.real("data/repos/k")));
    } else {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(m.LoadIndex().first.at("data/repos/k").Size, 4);
    }
    EXPECT_EQ(TmpFiles(), 0u);
  }
}

// A file without a digest may have grown between the manifest and its
// download (a live file): what came is kept up to a bound beyond the
// announced size, and the index holds the size received.
TEST_F(MirrorTest, ABodyLongerThanAnnouncedWithoutADigest) {
  constexpr std::size_t kGrowth = 64 << 20;
  struct Case {
    std::string label;
    std::size_t bodySize;
    bool taken;
  } cases[] = {
      {"a little longer", 20, true},
      {"at the bound", 6 + kGrowth, true},
      {"one byte beyond the bound", 6 + kGrowth + 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(m.Wipe());
    fs::remove_all(peerDir);
    PeerFile("data/repos/g", "inhoud");
    ChangeEntry("data/repos/g", [](Entry& e) { e.SHA256.clear(); });
    peer->SetFileBody("data/repos/g", std::string(c.bodySize, 'g'));
    auto [s, r] = m.Sync({}, remote);
    if (c.taken) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(s.Bytes, static_cast<int64_t>(c.bodySize));
      EXPECT_EQ(m.LoadIndex().first.at("data/repos/g").Size, static_cast<int64_t>(c.bodySize));
      EXPECT_EQ(fs::file_size(m.real("data/repos/g")), c.bodySize);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(),
                "data/repos/g: Tessik stuurt meer dan de aangekondigde 6 bytes");
      EXPECT_FALSE(fs::exists(m.real("data/repos/g")));
    }
    EXPECT_EQ(TmpFiles(), 0u);
  }
}

TEST_F(MirrorTest, IndexTextIsTheJsonWritersWhateverThePath) {
  // Plain entries are spelt out without the JSON writer; others go through
  // it. Both must give the writer's text: read back and written again by
  // the writer, the index is the same to the byte.
  for (std::string name : {"plain", "quote\"d", "html<&>", "caf\xc3\xa9", "sep\xe2\x80\xa8",
                           "new\nline", "tab\t", "del\x7f", "bad\xff", "-dash_~.x"}) {
    PeerFile("data/repos/" + name, name);
  }
  PeerFile("state/tessik.db", "db");
  fs::create_directories(m.Dir);
  fs::rename(peerDir / "data", m.Dir / "data");
  fs::rename(peerDir / "state", m.Dir / "state");
  ASSERT_TRUE(m.RebuildIndex());
  auto [idx, err] = m.LoadIndex();
  ASSERT_TRUE(err);
  ASSERT_EQ(idx.size(), 11u);
  std::string want = "{";
  for (const auto& [path, e] : idx) {
    if (want.size() > 1) want += ',';
    want += JsonCompact(nlohmann::json(path)) + ":" + JsonCompact(protocol::ToJson(e));
  }
  want += "}";
  EXPECT_EQ(testutil::ReadAll(m.Index), want);
}

// The fixture's environment with a steady clock that the test moves, in
// milliseconds: the pacing of a sync's saves, on a clock of the test's.
class ClockedEnv final : public env::Forwarding {
 public:
  ClockedEnv(Env& to, const std::atomic<int64_t>& ms) : Forwarding(to), ms_(ms) {}
  SteadyTime Steady() override { return SteadyTime(std::chrono::milliseconds(ms_.load())); }

 private:
  const std::atomic<int64_t>& ms_;
};

TEST_F(MirrorTest, IndexIsSavedEvery200DownloadsAfterAFlush) {
  for (int i = 0; i < 450; ++i) PeerFile(fmt::format("data/repos/f{:03}", i), "x");
  // Each download takes a tenth of a second and a save no time, so the
  // pacing never holds a save back.
  std::atomic<int64_t> clock{0};
  ClockedEnv clocked(env, clock);
  m.Env = &clocked;
  std::vector<std::size_t> indexed;  // index size seen at each file request
  peer->SetFileHook([&](const std::string&) {
    clock += 100;
    indexed.push_back(m.LoadIndex().first.size());
  });
  // Index size on disk whenever the files were flushed: every save comes
  // after the flush of what it vouches for.
  std::vector<std::size_t> flushed;
  env.SetFlush([&](const fs::path& dir) -> Result<void> {
    EXPECT_EQ(dir, m.Dir);
    flushed.push_back(m.LoadIndex().first.size());
    return {};
  });
  EXPECT_EQ(SyncOK().Downloaded, 450);
  EXPECT_EQ(flushed, (std::vector<std::size_t>{0, 200, 400}));
  ASSERT_EQ(indexed.size(), 450u);
  EXPECT_EQ(indexed[0], 0u);
  EXPECT_EQ(indexed[199], 0u);
  EXPECT_EQ(indexed[200], 200u);
  EXPECT_EQ(indexed[399], 200u);
  EXPECT_EQ(indexed[400], 400u);
  EXPECT_EQ(indexed[449], 400u);
  EXPECT_EQ(m.LoadIndex().first.size(), 450u);
}

// When a sync saves: after kCheckpointEvery downloads once ten times the
// last save's duration has passed since it ended, and after any number once
// kSaveAtLeastEvery has.
TEST(SavePacer, WaitsForDownloadsAndForTenTimesTheLastSave) {
  using std::chrono::seconds;
  using T = SavePacer::Clock::time_point;
  const T t0{seconds(1000)};
  struct Case {
    const char* name;
    Duration lastTook;  // < 0: no save yet
    Duration since;     // since the last save ended (or the sync began)
    int waiting;
    bool due;
  };
  const Case cases[] = {
      {"first save after 200 downloads", Duration(-1), seconds(0), 200, true},
      {"fewer than 200 downloads", Duration(-1), seconds(59), 199, false},
      {"nothing waiting, however long", seconds(1), seconds(600), 0, false},
      {"200 waiting, ten times the save not over", seconds(2), seconds(19), 200, false},
      {"200 waiting, ten times the save over", seconds(2), seconds(20), 200, true},
      {"many waiting, a slow save", seconds(30), seconds(59), 5000, false},
      {"a minute since the last save", seconds(30), seconds(60), 1, true},
      {"a minute since the sync began", Duration(-1), seconds(60), 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SavePacer p(t0);
    T lastEnd = t0;
    if (c.lastTook >= Duration(0)) {
      lastEnd = t0 + seconds(5);
      p.Saved(lastEnd - c.lastTook, lastEnd);
    }
    EXPECT_EQ(p.Due(lastEnd + c.since, c.waiting), c.due);
  }
}

// Saves that take long are spaced out, so that a first sync of many files
// does not spend its time rewriting a growing index.
TEST_F(MirrorTest, SlowSavesAreSpacedOut) {
  for (int i = 0; i < 450; ++i) PeerFile(fmt::format("data/repos/f{:03}", i), "x");
  // A download takes a tenth of a second, a save three: after the first
  // save the next is due only 30 s (300 downloads) later.
  std::atomic<int64_t> clock{0};
  ClockedEnv clocked(env, clock);
  m.Env = &clocked;
  peer->SetFileHook([&](const std::string&) { clock += 100; });
  std::vector<std::size_t> flushed;
  env.SetFlush([&](const fs::path&) -> Result<void> {
    flushed.push_back(m.LoadIndex().first.size());
    clock += 3000;
    return {};
  });
  EXPECT_EQ(SyncOK().Downloaded, 450);
  EXPECT_EQ(flushed, (std::vector<std::size_t>{0, 200}));
  EXPECT_EQ(m.LoadIndex().first.size(), 450u);
}

// A sync that finds nothing to do would write the same bytes again: the
// index stays as it is. Paths of every kind compare as unchanged, a path
// listed twice included. An index that was damaged or out of order is
// written afresh.
TEST_F(MirrorTest, ASyncWithNothingToDoLeavesTheIndexAlone) {
  std::string deep = "data/repos";
  for (int i = 0; i < 100; ++i) deep += "/d";
  PeerFile("data/repos/caf\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac", "a");
  PeerFile("data/repos/" + std::string(250, 'l') + "/" + std::string(250, 'l'), "b");
  PeerFile(deep + "/HEAD", "c");
  PeerFile("state/tessik.db", "db");
  peer->SetManifestHook([](std::vector<Entry>& files) { files.push_back(files.front()); });
  EXPECT_EQ(SyncOK(), (Stats{5, 4, 5, 0, 0}));
  const std::string text = testutil::ReadAll(m.Index);
  int saves = 0;
  env.SetFlush([&](const fs::path&) -> Result<void> {
    ++saves;
    return {};
  });
  struct stat before {};
  ASSERT_EQ(::stat(m.Index.c_str(), &before), 0);
  EXPECT_EQ(SyncOK(), (Stats{5, 0, 0, 0, 0}));
  EXPECT_EQ(saves, 0);
  struct stat after {};
  ASSERT_EQ(::stat(m.Index.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);

  const std::size_t cut = text.rfind(",\"state/");
  ASSERT_NE(cut, std::string::npos);
  struct Case {
    const char* name;
    std::string index;
  } cases[] = {
      {"damaged", "{kapot"},
      // The last member first.
      {"out of order",
       "{" + text.substr(cut + 1, text.size() - cut - 2) + "," + text.substr(1, cut - 1) + "}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(m.Index, std::ios::trunc) << c.index;
    saves = 0;
    SyncOK();
    EXPECT_EQ(saves, 1);
    EXPECT_EQ(testutil::ReadAll(m.Index), text);
  }
}

// A file the instance dropped goes from the disk only once the index
// without it is saved: a save that fails (a full disk) must not leave an
// index that lists a file that is gone.
TEST_F(MirrorTest, RemovalsWaitForTheSavedIndex) {
  PeerFile("data/repos/blijft", "a");
  PeerFile("data/repos/gaat", "b");
  SyncOK();
  fs::remove(peerDir / "data/repos/gaat");
  env.SetFlush([](const fs::path& dir) -> Result<void> {
    return Fail(SysError("sync", dir.native(), ENOSPC));
  });
  auto [s, r] = m.Sync({}, remote);
  ASSERT_FALSE(r);
  EXPECT_EQ(s.Deleted, 0);
  EXPECT_TRUE(fs::exists(m.real("data/repos/gaat")));
  EXPECT_EQ(m.LoadIndex().first.size(), 2u);

  env.SetFlush(nullptr);
  EXPECT_EQ(SyncOK().Deleted, 1);
  EXPECT_FALSE(fs::exists(m.real("data/repos/gaat")));
  EXPECT_EQ(m.LoadIndex().first.size(), 1u);
}

TEST_F(MirrorTest, AnIndexThatCannotBeSavedFailsTheSync) {
  // Nothing may vouch for files that did not reach the disk, and the sync
  // must say that its work was not recorded.
  for (int i = 0; i < 250; ++i) PeerFile(fmt::format("data/repos/f{:03}", i), "x");
  const Error flushErr = SysError("sync", m.Dir.native(), EIO);
  env.SetFlush([&](const fs::path&) -> Result<void> { return Fail(flushErr); });
  auto [s, r] = m.Sync({}, remote);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(flushErr));
  EXPECT_EQ(r.error().Message(), "mirror-index opslaan: " + flushErr.Message());
  EXPECT_EQ(s.Downloaded, 200);
  EXPECT_FALSE(fs::exists(m.Index));

  // After a failed download the index is saved first; if that fails too,
  // the download's error is returned and the save's failure logged.
  std::ostringstream log;
  Logger logger(log);
  m.Log = &logger;
  peer->SetWrongDigest("data/repos/f000");
  auto [s2, r2] = m.Sync({}, remote);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().Message(), "data/repos/f000: sha256 klopt niet");
  EXPECT_NE(log.str().find("msg=\"mirror-index niet opgeslagen\""), std::string::npos) << log.str();
  EXPECT_NE(log.str().find(flushErr.Message()), std::string::npos) << log.str();

  // The same holds for an index rebuilt from the local files.
  auto rebuilt = m.RebuildIndex();
  ASSERT_FALSE(rebuilt);
  EXPECT_TRUE(rebuilt.error().Is(flushErr));
  EXPECT_FALSE(fs::exists(m.Index));
}

TEST_F(MirrorTest, DuplicateManifestPathsAreFetchedOnce) {
  PeerFile("data/repos/x", "x");
  peer->SetManifestHook([](std::vector<Entry>& files) { files.push_back(files.front()); });
  EXPECT_EQ(SyncOK(), (Stats{2, 1, 1, 0, 0}));
}

// --- Downloads side by side --------------------------------------------------

TEST_F(MirrorTest, FourDownloadsRunAtOnceAndNoMore) {
  for (int i = 0; i < 12; ++i) PeerFile(fmt::format("data/repos/f{:02}", i), "inhoud");
  // Nothing is answered before four downloads wait: the sync must run four
  // at once to get anywhere.
  Gate four(4);
  peer->SetRequestHook([&](const std::string& path) {
    if (path == sim::kFilePath) four.Arrive();
  });
  EXPECT_EQ(SyncOK().Downloaded, 12);
  EXPECT_EQ(peer->MostFilesAtOnce(), kMaxTransfers);
  EXPECT_LE(peer->Connections(), kMaxTransfers) << "kept-alive connections";
  EXPECT_EQ(m.LoadIndex().first.size(), 12u);
}

TEST_F(MirrorTest, ProgressFollowsTheManifestAndEndsComplete) {
  PeerFile("data/repos/a", std::string(1000, 'a'));
  PeerFile("data/repos/b", std::string(3000, 'b'));
  PeerFile("state/tessik.db", "db");
  Meter meter;
  m.Progress = &meter;
  // While the first download waits, the whole manifest is expected and not
  // all of it done.
  int64_t expectedFiles = -1, expectedBytes = -1, doneFiles = -1;
  std::once_flag first;
  peer->SetRequestHook([&](const std::string& path) {
    if (path != sim::kFilePath) return;
    std::call_once(first, [&] {
      expectedFiles = Get(meter.ExpectedFiles);
      expectedBytes = Get(meter.ExpectedBytes);
      doneFiles = Get(meter.DoneFiles);
    });
  });
  Stats s = SyncOK();
  EXPECT_EQ(expectedFiles, 3);
  EXPECT_EQ(expectedBytes, 4002);
  EXPECT_LT(doneFiles, 3);
  EXPECT_EQ(Get(meter.DoneFiles), 3);
  EXPECT_EQ(Get(meter.DoneBytes), 4002);
  EXPECT_EQ(Get(meter.MovedBytes), s.Bytes);

  // The next sync starts from nothing: unchanged files are done without a
  // byte fetched, and a path the copy refuses is passed as done too.
  peer->SetRequestHook(nullptr);
  peer->SetManifestHook([](std::vector<Entry>& files) {
    files.push_back(Entry{"../buiten", 10, 0, 0644, ""});
  });
  SyncOK();
  EXPECT_EQ(Get(meter.ExpectedFiles), 4);
  EXPECT_EQ(Get(meter.DoneFiles), 4);
  EXPECT_EQ(Get(meter.DoneBytes), 4012);
  EXPECT_EQ(Get(meter.MovedBytes), 0);
}

TEST_F(MirrorTest, AfterAFailureTheRunningDownloadsFinish) {
  // All four run when the first failure comes. The small c fails long
  // before the large b, but b comes first in the manifest, so b's failure
  // is the sync's, with the counters up to b. d, still running, finishes
  // and is indexed, so the next sync does not fetch it again: this sync
  // counts it.
  std::string large(4 << 20, 'L');
  PeerFile("data/repos/a", "a");
  PeerFile("data/repos/b", large);
  PeerFile("data/repos/c", "c");
  PeerFile("data/repos/d", large);
  peer->SetWrongDigest("data/repos/b");
  peer->SetWrongDigest("data/repos/c");
  Gate four(4);
  peer->SetRequestHook([&](const std::string& path) {
    if (path == sim::kFilePath) four.Arrive();
  });
  auto [s, r] = m.Sync({}, remote);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "data/repos/b: sha256 klopt niet");
  EXPECT_EQ(s, (Stats{2, 2, 1 + (4 << 20), 0, 0}));
  EXPECT_EQ(peer->Requests(sim::kFilePath), 4);
  auto idx = m.LoadIndex().first;
  EXPECT_TRUE(idx.contains("data/repos/a"));
  EXPECT_TRUE(idx.contains("data/repos/d"));
  EXPECT_EQ(idx.size(), 2u);
  EXPECT_EQ(testutil::ReadAll(m.real("data/repos/d")), large);
  EXPECT_FALSE(fs::exists(m.real("data/repos/b")));
  EXPECT_FALSE(fs::exists(m.real("data/repos/c")));
  EXPECT_EQ(TmpFiles(), 0u);

  // Again: only b and c are fetched (and fail as before).
  Gate two(2);
  peer->SetRequestHook([&](const std::string& path) {
    if (path == sim::kFilePath) two.Arrive();
  });
  auto [s2, r2] = m.Sync({}, remote);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().Message(), "data/repos/b: sha256 klopt niet");
  EXPECT_EQ(s2, (Stats{2, 0, 0, 0, 0}));
  EXPECT_EQ(peer->Requests(sim::kFilePath), 6);
}

TEST_F(MirrorTest, APathListedTwiceWaitsForItsFirstDownload) {
  PeerFile("data/repos/x", "x");
  PeerFile("data/repos/y", "y");
  peer->SetManifestHook([](std::vector<Entry>& files) {
    files = {files[0], files[0], files[1]};  // x, x, y
  });
  // x is answered only once y was asked for, that is after another lane
  // took the second x, which then waits for the first to end and finds
  // it the same.
  std::mutex mu;
  std::condition_variable cv;
  int asked = 0;
  peer->SetRequestHook([&](const std::string& path) {
    if (path != sim::kFilePath) return;
    std::lock_guard lock(mu);
    ++asked;
    cv.notify_all();
  });
  peer->SetFileHook([&](const std::string& path) {
    if (path != "data/repos/x") return;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return asked >= 2; });
  });
  EXPECT_EQ(SyncOK(), (Stats{3, 2, 2, 0, 0}));
  EXPECT_EQ(peer->Requests(sim::kFilePath), 2);
}

TEST_F(MirrorTest, FailuresBeforeAnyWorkChangeNothing) {
  PeerFile("data/repos/x", "x");
  SyncOK();
  peer->SetFailure(std::string(sim::kManifestPath), sim::Failure{500, R"({"error":"kapot"})"});
  auto [s, r] = m.Sync({}, remote);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Tessik HTTP 500: kapot");
  EXPECT_EQ(s, Stats{});
  EXPECT_TRUE(fs::exists(m.real("data/repos/x")));
}

TEST_F(MirrorTest, DamagedIndexMeansEverythingComesAgain) {
  PeerFile("data/repos/x", "x");
  SyncOK();
  const std::string good = testutil::ReadAll(m.Index);
  // Unreadable JSON, and readable entries followed by a damaged one: neither
  // part of a damaged index is trusted.
  std::ostringstream log;
  Logger logger(log);
  m.Log = &logger;
  struct Case {
    std::string index, error;
  } cases[] = {
      {"{kapot", "ongeldige JSON bij byte 2"},
      {"[]", "geen JSON-object"},
      {good.substr(0, good.size() - 1) + R"(,"zz":{"size":"x"}})",
       "\"zz\": json: veld \"size\": geheel getal verwacht"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    std::ofstream(m.Index, std::ios::trunc) << c.index;
    EXPECT_FALSE(m.Empty());
    auto loaded = m.LoadIndex().second;
    ASSERT_FALSE(loaded);
    // The error names the file, so that an administrator can find it.
    EXPECT_EQ(loaded.error().Message(), m.Index.native() + ": " + c.error);
    log.str("");
    EXPECT_EQ(SyncOK().Downloaded, 1);
    EXPECT_NE(log.str().find(m.Index.native()), std::string::npos) << log.str();
  }
}

TEST_F(MirrorTest, SizeOfHugeEntriesDoesNotOverflow) {
  // Sizes come from the instance's manifest unchecked.
  struct Case {
    std::string index;
    int64_t want;
  } cases[] = {
      {R"({"a":{"size":9223372036854775807},"b":{"size":1}})", INT64_MAX},
      {R"({"a":{"size":-9223372036854775808},"b":{"size":-1}})", INT64_MIN},
      {R"({"a":{"size":5},"b":{"size":-2}})", 3},
  };
  for (const auto& c : cases) {
    std::ofstream(m.Index, std::ios::trunc) << c.index;
    EXPECT_EQ(m.Size(), c.want) << c.index;
  }
}

TEST_F(MirrorTest, WipeAndRebuild) {
  EXPECT_TRUE(m.Wipe());          // nothing there yet
  EXPECT_TRUE(m.RebuildIndex());  // missing directory: empty index
  EXPECT_EQ(testutil::ReadAll(m.Index), "{}");
  EXPECT_TRUE(m.Empty());

  fs::create_directories(m.Dir / "data/repos/r");
  fs::create_directories(m.Dir / "state");
  std::ofstream(m.Dir / "data/repos/r/HEAD") << "head";
  std::ofstream(m.Dir / "state/tessik.db") << "db";
  std::ofstream(m.Dir / "vreemd") << "v";
  fs::create_symlink(m.Dir / "data/repos/r/HEAD", m.Dir / "data/repos/link");
  ASSERT_TRUE(m.RebuildIndex());
  auto [idx, err] = m.LoadIndex();
  ASSERT_TRUE(err);
  ASSERT_EQ(idx.size(), 2u);
  EXPECT_EQ(idx["data/repos/r/HEAD"].Size, 4);
  EXPECT_EQ(idx["data/repos/r/HEAD"].SHA256, "");
  EXPECT_EQ(idx["state/tessik.db"].SHA256, Sha256Hex("db"));

  ASSERT_TRUE(m.Wipe());
  EXPECT_FALSE(fs::exists(m.Dir));
  EXPECT_FALSE(fs::exists(m.Index));
}

}  // namespace
}  // namespace tb::mirror::testing
