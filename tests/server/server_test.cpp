/*
 * Starts servers on prepared data directories and checks what a start creates, keeps, repairs or
 * refuses. Most tests arrange files first, then call Start and look at both the server and the
 * disk; where the start must fail they call Server::New directly to read its error. A test that
 * starts twice releases the first server before it touches the files again. The last two tests
 * look at the kick flag and at the loops that Run starts and a stop token ends.
 */
#include "server/server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <vector>

#include "base/file.h"
#include "fixture.h"

namespace tb::server {
namespace {

namespace fs = std::filesystem;

// Looks at the entry itself and not at what a link points to. The mask drops the file type and
// keeps the permission bits together with setuid, setgid and sticky.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Lower case only, and true for an empty string, so callers check the length as well.
bool IsHex(std::string_view s) {
  return s.find_first_not_of("0123456789abcdef") == s.npos;
}

class New : public ServerTest {};

TEST_F(New, FirstStartCreatesTheDirectoryAndTheSecrets) {
  cfg.DataDir = (dataDir / "a" / "b").string();
  ASSERT_TRUE(Start());
  fs::path dir = dataDir / "a" / "b";
  EXPECT_EQ(ModeOf(dir), 0750U);

  std::string token = *ReadFile(dir / "admin.token");
  // 4 characters of prefix, 48 hex digits and a newline make 53. The server_id below has no
  // prefix: 48 + 1 = 49.
  EXPECT_EQ(token.size(), 53U);
  EXPECT_TRUE(token.starts_with("tba_"));
  EXPECT_TRUE(IsHex(token.substr(4, 48)));
  EXPECT_EQ(token.back(), '\n');
  EXPECT_EQ(srv->AdminToken() + "\n", token);
  EXPECT_EQ(ModeOf(dir / "admin.token"), 0600U);

  std::string id = *ReadFile(dir / "server_id");
  EXPECT_EQ(id.size(), 49U);
  EXPECT_TRUE(IsHex(id.substr(0, 48)));
  EXPECT_EQ(Peek::serverID(*srv) + "\n", id);
  EXPECT_EQ(ModeOf(dir / "server_id"), 0600U);

  // Starting alone writes no state file, and its absence means not paired. An empty file is
  // another matter and stops the start, as StateDecidesThePairing shows.
  EXPECT_FALSE(fs::exists(dir / "state.json"));
  EXPECT_FALSE(srv->PairingState().Connected());
  EXPECT_EQ(Peek::rollback(*srv), RollbackStatus{});
  EXPECT_TRUE(Peek::lastArchive(*srv).IsZero());
}

TEST_F(New, SecondStartKeepsTheSecrets) {
  ASSERT_TRUE(Start());
  std::string token = srv->AdminToken(), id = Peek::serverID(*srv);
  srv.reset();
  ASSERT_TRUE(Start());
  EXPECT_EQ(srv->AdminToken(), token);
  EXPECT_EQ(Peek::serverID(*srv), id);
  // Without its prefix the token has the same form as the id, so this shows that the two secrets
  // are not one value used twice.
  EXPECT_NE(token.substr(4), id);
}

TEST_F(New, AdminTokenFileAsFound) {
  // White space around a token is dropped while the spaces inside it stay. A file with nothing but
  // white space, further down, counts as having no token and is overwritten with a new one.
  File(dataDir / "admin.token", "  met de hand\n");
  ASSERT_TRUE(Start());
  EXPECT_EQ(srv->AdminToken(), "met de hand");
  srv.reset();

  File(dataDir / "admin.token", " \t\n");
  ASSERT_TRUE(Start());
  EXPECT_TRUE(srv->AdminToken().starts_with("tba_"));
  EXPECT_EQ(*ReadFile(dataDir / "admin.token"), srv->AdminToken() + "\n");
}

TEST_F(New, StateDecidesThePairing) {
  // An address and a key are not enough: with the third field empty the server is not paired. The
  // next start differs in that field only.
  WriteState(State{"http://t", "tbkp_k", "", {}});
  ASSERT_TRUE(Start());
  EXPECT_FALSE(srv->PairingState().Connected());
  srv.reset();

  WriteState(State{"http://t", "tbkp_k", "inst", {}});
  ASSERT_TRUE(Start());
  EXPECT_TRUE(srv->PairingState().Connected());
  srv.reset();

  File(dataDir / "state.json", "");
  auto s = Server::New(cfg, log);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Message().starts_with((dataDir / "state.json").string() + ": "));
}

TEST_F(New, SettingsOverlayAppliesOrStopsTheStart) {
  // The number is quoted in the file and still has to arrive as the integer 14.
  File(dataDir / "settings.yml", "retention_days: \"14\"\n");
  ASSERT_TRUE(Start());
  EXPECT_EQ(srv->Config().RetentionDays, 14);
  srv.reset();

  File(dataDir / "settings.yml", "archive_interval: \"nooit\"\n");
  auto s = Server::New(cfg, log);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Message().starts_with("settings.yml: ")) << s.error().Message();
}

TEST_F(New, LeftoversOfEarlierRuns) {
  File(dataDir / "tmp" / "dl-123", "half");
  File(dataDir / "tmp" / "sub" / "dl-456", "half");
  // This is 2026-01-01 00:00:00 UTC; 31 and 17 days earlier give the dates in the other two names.
  // The newest is made second, so neither the first nor the last one made is the right answer.
  Time newest = Time::FromUnix(1767225600, 0);
  ArchiveFile("tessik-20251201-000000.tar.gz", newest - std::chrono::hours(24 * 31));
  ArchiveFile("tessik-20260101-000000.tar.gz", newest);
  ArchiveFile("tessik-20251215-000000.tar.gz", newest - std::chrono::hours(24 * 17));
  // An archive run and a rollback cut short by a kill; a hidden file of
  // another form is not ours to remove.
  File(dataDir / "archives" / ".tessik-20260102-000000.tar.gz.partial", "half");
  File(dataDir / "archives" / ".tessik-20260102-000000-1.tar.gz.partial", "");
  File(dataDir / "archives" / ".notities.partial", "van de beheerder");
  File(dataDir / "mirror.rollback" / "data" / "repos" / "z", "half\n");
  ASSERT_TRUE(Start());
  EXPECT_FALSE(fs::exists(dataDir / "tmp"));
  EXPECT_FALSE(fs::exists(dataDir / "archives" / ".tessik-20260102-000000.tar.gz.partial"));
  EXPECT_FALSE(fs::exists(dataDir / "archives" / ".tessik-20260102-000000-1.tar.gz.partial"));
  EXPECT_TRUE(fs::exists(dataDir / "archives" / ".notities.partial"));
  EXPECT_FALSE(fs::exists(dataDir / "mirror.rollback"));
  // Three archives and the hidden note remain. The unfinished archives carry a later date than the
  // newest whole one and must not count as the last archive.
  EXPECT_EQ(Files(dataDir / "archives").size(), 4u);
  EXPECT_EQ(Peek::lastArchive(*srv), newest);
}

// Whenever mirror.old is there, a rollback was cut short: the previous
// mirror and its kept index go back before anything reads them. The rest is
// only leftovers.
TEST_F(New, ARollbackCutShortIsUndone) {
  // The size 4 is "oud" and its newline; the new mirror's file has 6 bytes. The two indexes thus
  // differ in path and size and cannot pass for each other.
  const std::string oldIndex =
      R"({"data/repos/x":{"path":"data/repos/x","size":4,"mtime":0,"mode":420}})";
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::map<std::string, std::string> mirror;  // the files of mirror/ afterwards
    std::string index;  // mirror.index.json afterwards; "rebuilt": describes mirror/
    bool undone;        // the start says it undid a rollback
  };
  auto oldMirror = [&] { File(dataDir / "mirror.old" / "data" / "repos" / "x", "oud\n"); };
  auto newMirror = [&] {
    File(dataDir / "mirror" / "data" / "repos" / "y", "nieuw\n");
    File(dataDir / "mirror.index.json",
         R"({"data/repos/y":{"path":"data/repos/y","size":6,"mtime":0,"mode":420}})");
  };
  std::vector<Case> cases = {
      {"swapped, index rebuilt",
       [&] {
         oldMirror();
         newMirror();
         File(dataDir / "mirror.old.index.json", oldIndex);
         File(dataDir / "mirror.rollback" / "data" / "repos" / "z", "half\n");
       },
       {{"data/repos/x", "oud\n"}},
       oldIndex,
       true},
      {"moved aside, nothing in its place",
       [&] {
         oldMirror();
         File(dataDir / "mirror.old.index.json", oldIndex);
       },
       {{"data/repos/x", "oud\n"}},
       oldIndex,
       true},
      {"kept index gone",
       [&] {
         // With no kept index, the one on disk describes the new mirror's file y. Leaving it
         // beside the old mirror would be wrong, so a new one has to be made from the files put
         // back.
         oldMirror();
         newMirror();
       },
       {{"data/repos/x", "oud\n"}},
       "rebuilt",
       true},
      {"no mirror.old: leftovers only",
       [&] {
         // Here the new mirror and its index are the valid ones. Putting the kept index back would
         // describe a file that is not in the mirror.
         newMirror();
         File(dataDir / "mirror.old.index.json", oldIndex);
         File(dataDir / "mirror.rollback" / "data" / "repos" / "z", "half\n");
       },
       {{"data/repos/y", "nieuw\n"}},
       R"({"data/repos/y":{"path":"data/repos/y","size":6,"mtime":0,"mode":420}})",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case begins with no data directory and an empty log, as the count below is exact.
    fs::remove_all(dataDir);
    logText.str("");
    c.arrange();
    ASSERT_TRUE(Start());
    EXPECT_EQ(Files(dataDir / "mirror"), c.mirror);
    // A rebuilt index is compared by its path and size and not as text, since it is made from the
    // files on disk and not copied.
    if (c.index == "rebuilt") {
      auto [idx, loaded] = Peek::mirror(*srv).LoadIndex();
      ASSERT_TRUE(loaded);
      ASSERT_EQ(idx.size(), 1u);
      EXPECT_EQ(idx.begin()->first, "data/repos/x");
      EXPECT_EQ(idx.begin()->second.Size, 4);
    } else {
      EXPECT_EQ(*ReadFile(dataDir / "mirror.index.json"), c.index);
    }
    for (const char* n : {"mirror.old", "mirror.rollback", "mirror.old.index.json"}) {
      EXPECT_FALSE(fs::exists(dataDir / n)) << n;
    }
    EXPECT_EQ(Count("level=WARN msg=\"onderbroken rollback ongedaan gemaakt: vorige kopie en "
                    "index teruggezet\""),
              c.undone ? 1 : 0)
        << Log();
    // The server goes before the next case deletes the directory it works in.
    srv.reset();
  }
}

TEST_F(New, UnusableDataDirectoryStopsTheStart) {
  // A plain file where a parent directory should be makes creation fail for root too, which
  // missing permissions would not.
  File(root / "plain-file", "");
  cfg.DataDir = (root / "plain-file" / "data").string();
  EXPECT_FALSE(Server::New(cfg, log));
}

TEST_F(New, KicksBeforeTheLoopWakesCountAsOne) {
  ASSERT_TRUE(Start());
  EXPECT_FALSE(Peek::kickPending(*srv));
  srv->Kick();
  srv->Kick();
  EXPECT_TRUE(Peek::kickPending(*srv));
}

// Run with the real clock: the loops start, the first sync comes at once,
// and the service's stop token ends both loops.
TEST_F(New, RunSyncsAtOnceAndTheServiceTokenStopsTheLoops) {
  Pair();
  PeerFile("data/repos/a/r.git/HEAD", "ref\n");
  // Both are captured by reference in the peer's hook and declared before the server, so they
  // outlive its loops.
  std::promise<void> downloaded;
  std::atomic<bool> once{false};
  peer->SetFileHook([&](const std::string&) {
    // The hook can be called for more than one file, and setting a promise twice throws.
    if (!once.exchange(true)) downloaded.set_value();
  });
  auto s = Server::New(cfg, log);
  ASSERT_TRUE(s);
  std::stop_source service;
  (*s)->Run(service.get_token());
  downloaded.get_future().wait();
  EXPECT_FALSE(Peek::loopsStopping(**s));
  service.request_stop();
  // Nothing waits between the request and this check, so the stop must have reached the loops by
  // the time request_stop returns.
  EXPECT_TRUE(Peek::loopsStopping(**s));
  s->reset();  // joins both loops
}

}  // namespace
}  // namespace tb::server
