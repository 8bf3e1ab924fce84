/*
 * Exercises a rollback from an archive to the mirror and on to the paired peer, both by calling
 * the server directly and through its two request handlers. The fixture builds a mirror newer than
 * one stored archive and collects the bytes the peer receives in a string guarded by a mutex. The
 * success path compares the mirror, its index and the pushed stream with the archived tree. The
 * failure paths take a picture of the disk first and expect the same picture afterwards. The last
 * tests cover what a request is refused for before it starts, and how the background task shares
 * the work lock.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "archive/archive.h"
#include "base/hash.h"
#include "base/io.h"
#include "fixture.h"
#include "server/compat.h"

namespace tb::server {
namespace {

namespace fs = std::filesystem;

// The store derives this name from the time SetUp passes to Create: 1777629600 is 2026-05-01
// 10:00:00 UTC. Change one and the other has to follow, or the tests ask for an archive that does
// not exist.
const std::string kName = "tessik-20260501-100000.tar.gz";

// A paired server whose mirror (with its index) holds a newer state than
// the archive kName.
class RollbackTest : public ServerTest {
 protected:
  // The order matters: the files, the index and the options are in place before Start, and the
  // archive is made through the running server's own store, so it is listed and named as a real
  // one.
  void SetUp() override {
    ServerTest::SetUp();
    Pair();
    File(root / "a" / "data" / "repos" / "a" / "r.git" / "HEAD", "ref: refs/heads/oud\n");
    File(root / "a" / "data" / "repos" / "weg.txt", "alleen in het archief\n");
    File(root / "a" / "state" / "tessik.db", "db van toen\n");
    SeedMirror();
    // This file is in the mirror and not in the archived tree, so a rollback that merely copied
    // the archive over the mirror would leave it behind and fail the comparison.
    File(dataDir / "mirror" / "data" / "repos" / "nieuw.txt", "na het archief\n");
    // The mode is a decimal number here: 420 is 0644 in octal. The size of nieuw.txt, 15, counts
    // its newline.
    File(
        dataDir / "mirror.index.json",
        R"({"data/repos/a/r.git/HEAD":{"path":"data/repos/a/r.git/HEAD","size":21,"mtime":0,"mode":420},)"
        R"("data/repos/nieuw.txt":{"path":"data/repos/nieuw.txt","size":15,"mtime":0,"mode":420}})");
    fs::permissions(dataDir / "mirror.index.json", fs::perms(0600));  // as a sync writes it
    opts.PeerWaitUp = {std::chrono::milliseconds(0), std::chrono::seconds(3),
                       std::chrono::milliseconds(0)};
    ASSERT_TRUE(Start());
    std::vector<std::string> removed;
    ASSERT_TRUE(Peek::store(*srv).Create(root / "a", Time::FromUnix(1777629600, 0), 0, 0, removed));
    // The pushed body arrives in pieces, possibly on another thread than the test's, hence the
    // lock. The pieces are joined in order and judged only as a whole.
    peer->SetRestoreSink([this](std::string_view piece) {
      std::lock_guard l(pushedMu);
      pushed.append(piece);
      return true;
    });
  }
  std::string Pushed() {
    std::lock_guard l(pushedMu);
    return pushed;
  }
  // The index as entries path -> size, and whether it loaded.
  std::map<std::string, int64_t> IndexSizes() {
    // An index that cannot be loaded fails the calling test here, rather than passing for an empty
    // one.
    auto [idx, loaded] = Peek::mirror(*srv).LoadIndex();
    EXPECT_TRUE(loaded);
    std::map<std::string, int64_t> out;
    for (const auto& [p, e] : idx) out[p] = e.Size;
    return out;
  }
  // Gives a path -> content map the shape of IndexSizes, so that one comparison shows both a
  // missing or surplus path and a wrong size. Sizes become signed because the index keeps them so.
  std::map<std::string, int64_t> SizesOf(const std::map<std::string, std::string>& files) {
    std::map<std::string, int64_t> out;
    for (const auto& [p, content] : files) out[p] = static_cast<int64_t>(content.size());
    return out;
  }
  // Only the minimum varies, as the server's own protocol is 1: Info(1) is compatible, while
  // Info(2) asks for more than the server speaks and is refused.
  static protocol::Info Info(int64_t minProtocol) {
    protocol::Info i;
    i.InstanceID = kInstance;
    i.HasStorage = true;
    i.Protocol = 1;
    i.MinProtocol = minProtocol;
    i.Version = "sim";
    return i;
  }
  // Applies after success as well as failure. A mirror.old left behind would make the next start
  // take the rollback for one cut short and put the old mirror back.
  void ExpectNoWorkDirectories() {
    for (const char* n : {"mirror.old", "mirror.rollback", "mirror.old.index.json"}) {
      EXPECT_FALSE(fs::exists(dataDir / n)) << n;
    }
  }

  std::mutex pushedMu;
  std::string pushed;
};

// Follows one successful rollback to each place it shows: mirror, index, pushed stream, status,
// pending kick and log. All three copies of the files are held against the same map, read from the
// tree the archive was made of.
TEST_F(RollbackTest, ReplacesTheMirrorAndPushesIt) {
  Result<void> r = srv->Rollback({}, kName);
  ASSERT_TRUE(r) << r.error().Message();
  auto want = Files(root / "a");
  EXPECT_EQ(Files(dataDir / "mirror"), want);
  EXPECT_EQ(IndexSizes(), SizesOf(want));
  auto [idx, loaded] = Peek::mirror(*srv).LoadIndex();
  // The sizes alone could come from a directory listing; a digest shows that the index entry was
  // made from the file's content.
  EXPECT_FALSE(idx["state/tessik.db"].SHA256.empty());
  ExpectNoWorkDirectories();

  StringReader in(Pushed());
  // What the peer received must itself be a readable archive. Unpacking it and comparing the trees
  // avoids depending on its exact bytes.
  ASSERT_TRUE(archive::ExtractReader(in, root / "pushed"));
  EXPECT_EQ(Files(root / "pushed"), want);
  EXPECT_EQ(Peek::rollback(*srv), (RollbackStatus{"done", kName, "", clock.Now()}));
  // A finished rollback leaves a kick behind, so that the sync loop runs next.
  EXPECT_TRUE(Peek::kickPending(*srv));
  EXPECT_EQ(Count("level=WARN msg=\"rollback klaar\" archive=" + kName + "\n"), 1) << Log();
}

// Every failure leaves the data directory as it was: the mirror, its index
// file byte for byte, and no work directory.
TEST_F(RollbackTest, FailuresLeaveTheMirrorAndItsIndexAsTheyWere) {
  // One picture serves all the cases, which run on the same server, so anything a case leaves
  // behind also fails the ones after it.
  auto before = Snapshot(dataDir);
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string archive = kName;
    std::string error;
  };
  std::vector<Case> cases = {
      {"no such archive", [] {}, "tessik-20990101-000000.tar.gz",
       "archief tessik-20990101-000000.tar.gz bestaat niet"},
      {"incompatible instance", [this] { peer->SetInfo(Info(2)); }, kName,
       "niet compatibel: Deze backup server is verouderd (protocol 1; Tessik vraagt minstens 2). "
       "Update de backup server; tot dan wordt er niets gesynchroniseerd of teruggezet."},
      {"push refused",
       [this] {
         peer->SetFailure(std::string(sim::kRestorePath), sim::Failure{409, R"({"error":"nee"})"});
       },
       kName, "Tessik HTTP 409: nee"},
      {"index not saved",
       [this] {
         // Makes flushing to disk fail while the hook is set. The error that surfaces is that of
         // saving the index, with the cause after the colon.
         clock.SetFlush([](const fs::path&) -> Result<void> { return Fail("schijf weg"); });
       },
       kName, "mirror-index opslaan: schijf weg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    Result<void> r = srv->Rollback({}, c.archive);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
    // The status names the archive as it was asked for, even if there is none by that name.
    EXPECT_EQ(Peek::rollback(*srv), (RollbackStatus{"failed", c.archive, c.error, clock.Now()}));
    auto after = Snapshot(dataDir);
    // The archive's own entry is taken out of both pictures, so this comparison says nothing about
    // it.
    after.erase("archives/" + kName);
    auto want = before;
    want.erase("archives/" + kName);
    EXPECT_EQ(after, want);
    // Takes back whatever arrange did, without asking which case it was, so that the next case
    // fails for its own reason alone.
    peer->SetInfo(Info(1));
    peer->SetFailure(std::string(sim::kRestorePath), std::nullopt);
    clock.SetFlush(nullptr);
  }
}

TEST_F(RollbackTest, AnArchiveWithALinkIsRefusedBeforeTheSwap) {
  fs::create_directories(root / "b" / "data");
  fs::create_symlink("/etc/passwd", root / "b" / "data" / "l");
  // The name has the form of a real archive name, so the refusal has to come from the content and
  // not from the name check.
  const std::string bad = "tessik-20260501-110000.tar.gz";
  // Packed by the tar program straight into the archives directory, which stores the link as a
  // link. The quotes keep the paths whole for the shell.
  std::string cmd = "tar -C '" + (root / "b").string() + "' -czf '" +
                    (dataDir / "archives" / bad).string() + "' data";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto before = Snapshot(dataDir / "mirror");
  std::string index = *ReadFile(dataDir / "mirror.index.json");
  Result<void> r = srv->Rollback({}, bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "uitpakken: ongeldig item in archief: \"data/l\"");
  EXPECT_EQ(Snapshot(dataDir / "mirror"), before);
  EXPECT_EQ(*ReadFile(dataDir / "mirror.index.json"), index);
  ExpectNoWorkDirectories();
}

// A byte changed on the disk after the archive's digest was recorded: the
// unpacking finds it, nothing is swapped or pushed, the archive is marked
// damaged, and from then on every way to start a rollback to it is refused.
TEST_F(RollbackTest, ADamagedArchiveNeverReplacesTheMirror) {
  fs::path file = dataDir / "archives" / kName;
  Result<std::string> sha = FileSha256Hex(file);
  ASSERT_TRUE(sha);
  // The digest is recorded while the file is still intact, with a check an hour old. Recorded
  // after the change below, it would match the damaged bytes and nothing would be found.
  ASSERT_TRUE(
      Peek::checks(*srv).Put(kName, {*sha, clock.Now() - std::chrono::hours(1), false, ""}));
  std::string bytes = *ReadFile(file);
  // Flips one bit in the middle. The length stays the same, so the size cannot give the change
  // away.
  bytes[bytes.size() / 2] ^= 0x20;
  File(file, bytes);
  auto before = Snapshot(dataDir / "mirror");
  std::string index = *ReadFile(dataDir / "mirror.index.json");

  Result<void> r = srv->Rollback({}, kName);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "uitpakken: archief beschadigd");
  EXPECT_EQ(Peek::rollback(*srv),
            (RollbackStatus{"failed", kName, "uitpakken: archief beschadigd", clock.Now()}));
  EXPECT_EQ(Snapshot(dataDir / "mirror"), before);
  EXPECT_EQ(*ReadFile(dataDir / "mirror.index.json"), index);
  ExpectNoWorkDirectories();
  EXPECT_EQ(Pushed(), "");
  std::optional<archive::CheckRecord> rec = Peek::checks(*srv).Get(kName);
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->Damaged);
  // The record keeps the digest of the intact file. The one found on disk goes into the detail
  // only, so a second look cannot take the damaged bytes as the norm.
  EXPECT_EQ(rec->Sha256, *sha);
  EXPECT_EQ(rec->Detail, "SHA-256 " + Sha256Hex(bytes) + " in plaats van " + *sha);
  EXPECT_EQ(Count("level=ERROR msg=\"archief beschadigd\" archive=" + kName), 1) << Log();

  const std::string refused = R"({"error":"archief )" + kName + R"( is beschadigd"})";
  // The action needs the name repeated in confirm, the signed request does not; both must give the
  // same refusal.
  for (Reply reply : {api().ActRollback({{"archive", kName}, {"confirm", kName}}),
                      api().ApiRollback(R"({"archive":")" + kName + R"("})")}) {
    EXPECT_EQ(reply.Status, 409);
    EXPECT_EQ(reply.JsonBody()->dump(), refused);
  }
  EXPECT_EQ(Peek::rollback(*srv).State, "failed");  // nothing started
}

// A mirror without an index goes back with one that describes it, never
// with an empty index beside its files.
TEST_F(RollbackTest, AMirrorWithoutIndexComesBackIndexed) {
  fs::remove(dataDir / "mirror.index.json");
  auto before = Files(dataDir / "mirror");
  // Unpacking works here and the peer refuses the push, so the earlier mirror has to come through
  // a failure late in the rollback.
  peer->SetFailure(std::string(sim::kRestorePath), sim::Failure{500, R"({"error":"stuk"})"});
  ASSERT_FALSE(srv->Rollback({}, kName));
  EXPECT_EQ(Files(dataDir / "mirror"), before);
  EXPECT_EQ(IndexSizes(), SizesOf(before));
  ExpectNoWorkDirectories();
}

// The cases share one server and each must leave the status at idle. The incompatible one stays
// last: it changes what the server knows of its peer and does not undo that.
TEST_F(RollbackTest, TheActionAndTheSignedEndpointCheckFirst) {
  struct Case {
    std::string name;
    std::function<Reply()> call;
    int status;
    std::string error;
  };
  std::vector<Case> cases = {
      {"bad name",
       [&] {
         return api().ActRollback({{"archive", "x"}, {"confirm", "x"}});
       },
       400, "ongeldige archiefnaam"},
      {"confirm one character off",
       [&] {
         // Differs from kName in the last digit of the seconds only, so a comparison of the date
         // or a prefix would let it through.
         return api().ActRollback(
             {{"archive", kName}, {"confirm", "tessik-20260501-100001.tar.gz"}});
       },
       400,
       "bevestig met de archiefnaam in confirm; een rollback kan niet ongedaan worden gemaakt"},
      {"confirm in capitals",
       [&] {
         return api().ActRollback(
             {{"archive", kName}, {"confirm", "TESSIK-20260501-100000.TAR.GZ"}});
       },
       400,
       "bevestig met de archiefnaam in confirm; een rollback kan niet ongedaan worden gemaakt"},
      {"no confirm",
       [&] {
         return api().ActRollback({{"archive", kName}});
       },
       400,
       "bevestig met de archiefnaam in confirm; een rollback kan niet ongedaan worden gemaakt"},
      {"no such archive",
       [&] {
         std::string n = "tessik-20990101-000000.tar.gz";
         return api().ActRollback({{"archive", n}, {"confirm", n}});
       },
       404, "archief tessik-20990101-000000.tar.gz bestaat niet"},
      {"signed, no JSON", [&] { return api().ApiRollback("archief"); }, 400,
       "ongeldige archiefnaam"},
      {"signed, no archive", [&] { return api().ApiRollback(R"({"name":"x"})"); }, 400,
       "ongeldige archiefnaam"},
      {"signed, a number", [&] { return api().ApiRollback(R"({"archive":5})"); }, 400,
       "ongeldige archiefnaam"},
      {"known to be incompatible",
       [&] {
         // Protocol 1 with a minimum of 2, put straight into the server's memory: the refusal
         // comes at the request itself, before a task starts.
         Peek::setTessik(*srv, protocol::Peer{1, 2, "sim"});
         return api().ApiRollback(R"({"archive":")" + kName + R"("})");
       },
       409,
       "niet compatibel: Deze backup server is verouderd (protocol 1; Tessik vraagt minstens 2). "
       "Update de backup server; tot dan wordt er niets gesynchroniseerd of teruggezet."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = c.call();
    EXPECT_EQ(r.Status, c.status);
    // A list of pairs that start with a string becomes a JSON object, here {"error":"..."}.
    // Comparing the dumps also catches an extra key in the reply.
    EXPECT_EQ(r.JsonBody()->dump(), nlohmann::json({{"error", c.error}}).dump());
    EXPECT_EQ(Peek::rollback(*srv).State, "idle");
  }
  // The pairing is read at the start, so the server goes before the state is rewritten and a new
  // one is started. The archive is still there; only the pairing is missing.
  srv.reset();

  // Not paired.
  WriteState(State{});
  ASSERT_TRUE(Start());
  Reply r = api().ActRollback({{"archive", kName}, {"confirm", kName}});
  EXPECT_EQ(r.Status, 409);
  EXPECT_EQ(r.JsonBody()->dump(), R"({"error":"geen Tessik gekoppeld"})");
  EXPECT_EQ(Peek::rollback(*srv), RollbackStatus{});
}

// Of two requests exactly one starts; the task waits for the work lock with
// the record already running, and a sync follows it.
TEST_F(RollbackTest, OneRollbackAtATime) {
  // Holding the work lock keeps the first task from finishing, so the second request meets a
  // running rollback each time and not just when the timing is right.
  std::unique_lock<WorkLock> busy(Peek::work(*srv));
  Reply first = api().ActRollback({{"archive", kName}, {"confirm", kName}});
  EXPECT_EQ(first.Status, 202);
  EXPECT_EQ(first.JsonBody()->dump(), R"({"state":"running","archive":")" + kName + R"("})");
  Reply second = api().ApiRollback(R"({"archive":")" + kName + R"("})");
  EXPECT_EQ(second.Status, 409);
  EXPECT_EQ(second.JsonBody()->dump(), R"({"error":"er loopt al een rollback"})");
  EXPECT_EQ(Peek::rollback(*srv), (RollbackStatus{"running", kName, "", clock.Now()}));
  // Has to come before the join, since the task waits for this lock and the join waits for the
  // task.
  busy.unlock();
  Peek::joinRollback(*srv);
  EXPECT_EQ(Peek::rollback(*srv).State, "done");
  EXPECT_EQ(Files(dataDir / "mirror"), Files(root / "a"));
  EXPECT_EQ(Count("level=WARN msg=\"rollback gestart\" archive=" + kName + "\n"), 1) << Log();

  // A failed one is logged by its task.
  peer->SetFailure(std::string(sim::kRestorePath), sim::Failure{409, R"({"error":"nee"})"});
  // Still 202: the reply only says that the task was accepted. The peer's refusal comes later and
  // shows in the log.
  ASSERT_EQ(api().ApiRollback(R"({"archive":")" + kName + R"("})").Status, 202);
  Peek::joinRollback(*srv);
  EXPECT_EQ(Count("level=ERROR msg=\"rollback mislukt\" archive=" + kName +
                  " err=\"Tessik HTTP 409: nee\"\n"),
            1)
      << Log();
}

}  // namespace
}  // namespace tb::server
