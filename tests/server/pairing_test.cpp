/*
 * Runs the connect and disconnect actions of a real server against a simulated Tessik instance,
 * and checks the reply, the stored state, the log and the files left in the data directory. A test
 * lays out dataDir, cfg and opts first, then calls Start(), then sends the action, because a
 * server takes up what it finds when it starts. Refusals are proven by comparing a snapshot taken
 * just before the action with one taken after it, and often by a count of zero requests on the
 * instance's connect path. Where a pairing succeeds, the state file is taken out of both
 * snapshots, since it is the one file that has to change.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "archive/archive.h"
#include "base/io.h"
#include "fixture.h"
#include "server/compat.h"
#include "server/metrics.h"
#include "server/pendingrestore.h"

namespace tb::server {
namespace {

namespace fs = std::filesystem;

// A server with public_url set and an instance that is up but not yet
// paired in state.json.
class Pairing : public ServerTest {
 protected:
  // The instance is running before the test body begins, but the server is not: each test still
  // has to prepare its data and call Start() itself.
  void SetUp() override {
    ServerTest::SetUp();
    cfg.PublicURL = "http://backup.example:8080";
    peer = std::make_unique<sim::Tessik>(peerDir, kKey);
    ASSERT_TRUE(peer->Start());
  }
  // Pairs with the simulated instance. An empty onConflict means that no choice was made yet. The
  // reply comes back unchecked, so the same helper serves successes and refusals.
  Reply Connect(const std::string& onConflict, const std::string& key = kKey) {
    return api().ActConnect({}, {{"url", peer->URL()}, {"key", key}, {"on_conflict", onConflict}});
  }
  // What this server held before: another instance, its mirror and
  // archives.
  void HeldAnotherInstance() {
    // The fields are address, key, instance and time of connecting. The instance differs from the
    // one the peer reports, and together with the data below that makes a conflict.
    WriteState(State{"http://oud.example", "tbkp_oud", "oude-instantie", Time::FromUnix(1, 0)});
    SeedMirror();
    // Each file time is midnight UTC of the day in the name: 1767225600 is 2026-01-01, and the
    // next two are 86400 seconds apart.
    ArchiveFile("tessik-20260101-000000.tar.gz", Time::FromUnix(1767225600, 0));
    ArchiveFile("tessik-20260102-000000.tar.gz", Time::FromUnix(1767312000, 0));
    ArchiveFile("tessik-20260103-000000.tar.gz", Time::FromUnix(1767398400, 0));
  }
};

TEST_F(Pairing, TheInputIsCheckedBeforeTheInstanceIsAsked) {
  struct Case {
    std::string url, key, onConflict, publicURL, error;
  };
  const std::string ok = "http://127.0.0.1:1";
  for (const Case& c : std::vector<Case>{
           {"HTTP://tessik.example", kKey, "", cfg.PublicURL,
            "ongeldig verzoek: url moet met http:// of https:// beginnen"},
           {"ftp://tessik.example", kKey, "", cfg.PublicURL,
            "ongeldig verzoek: url moet met http:// of https:// beginnen"},
           {ok, "sleutel", "", cfg.PublicURL,
            "ongeldig verzoek: de Backupserver-Key begint met tbkp_"},
           {ok, kKey, "Wipe", cfg.PublicURL,
            "ongeldig verzoek: on_conflict moet wipe of restore zijn"},
           {ok, kKey, "", "",
            "ongeldig verzoek: zet public_url in de configuratie; Tessik moet deze server kunnen "
            "bereiken"},
       }) {
    SCOPED_TRACE(c.error);
    // The address is part of the configuration, so every case needs a server of its own; the reset
    // at the end of the loop makes room for the next Start().
    cfg.PublicURL = c.publicURL;
    ASSERT_TRUE(Start());
    Reply r = api().ActConnect({}, {{"url", c.url}, {"key", c.key}, {"on_conflict", c.onConflict}});
    EXPECT_EQ(r.Status, 400);
    EXPECT_EQ(r.JsonBody()->dump(), nlohmann::json({{"error", c.error}}).dump());
    srv.reset();
  }
  EXPECT_EQ(peer->Requests(sim::kInfoPath), 0);
  // A refused attempt leaves no state file behind, not even one without a key.
  EXPECT_FALSE(fs::exists(dataDir / kStateFile));
}

TEST_F(Pairing, AFreshServerPairsWhateverTheChoice) {
  ASSERT_TRUE(Start());
  // Spaces around the address, its trailing slashes and the white space around the key are
  // stripped. The comparisons below use the clean values, so any remainder would show up in the
  // reply, the state or the log.
  Reply r = api().ActConnect({}, {{"url", "  " + peer->URL() + "///  "},
                                  {"key", std::string(" ") + kKey + "\n"},
                                  {"on_conflict", "restore"}});
  ASSERT_EQ(r.Status, 200) << r.JsonBody()->dump();
  // The mode is empty although restore was asked: without earlier data there is nothing to choose
  // between. The comparison is on text, so the order of the fields counts, and ordered_json keeps
  // it.
  EXPECT_EQ(
      r.JsonBody()->dump(),
      nlohmann::ordered_json(
          {{"instance_id", kInstance}, {"tessik_url", peer->URL()}, {"mode", ""}, {"compat", "ok"}})
          .dump());
  State stored = *LoadState(dataDir);
  // The time of connecting comes from the fake clock, which stands still here, so the whole state
  // can be compared exactly. The next line checks that memory and disk agree.
  EXPECT_EQ(stored, (State{peer->URL(), kKey, kInstance, clock.Now()}));
  EXPECT_EQ(srv->PairingState(), stored);
  // The instance was told who this server is and where to reach it.
  EXPECT_EQ(peer->Connected(), std::make_pair(Peek::serverID(*srv), cfg.PublicURL));
  // Pairing wakes the sync loop, so the first sync does not wait for the next turn.
  EXPECT_TRUE(Peek::kickPending(*srv));
  EXPECT_EQ(Count("level=INFO msg=gekoppeld tessik=" + peer->URL() +
                  " instance=sim-instance mode=\"\"\n"),
            1)
      << Log();
}

TEST_F(Pairing, TheSameInstanceWithANewKeyKeepsEverything) {
  // Same instance, other key. What decides about a conflict is the instance id, so the mirror and
  // the archive below raise no question.
  WriteState(State{peer->URL(), "tbkp_oud", kInstance, Time::FromUnix(1, 0)});
  SeedMirror();
  ArchiveFile("tessik-20260101-000000.tar.gz", Time::FromUnix(1767225600, 0));
  ASSERT_TRUE(Start());
  auto before = Snapshot(dataDir);
  // The old key no longer works at the instance, so the pairing can only succeed with the key that
  // was sent, not with the stored one.
  peer->SetKeyCheck([](std::string_view k) { return k == "tbkp_nieuw"; });
  Reply r = Connect("", "tbkp_nieuw");
  ASSERT_EQ(r.Status, 200) << r.JsonBody()->dump();
  EXPECT_EQ((*r.JsonBody())["mode"], "");
  EXPECT_EQ(srv->PairingState().Key, "tbkp_nieuw");
  auto after = Snapshot(dataDir);
  before.erase(std::string(kStateFile));
  after.erase(std::string(kStateFile));
  EXPECT_EQ(after, before);
}

TEST_F(Pairing, AConflictChangesNothing) {
  HeldAnotherInstance();
  // A file that is no archive lies among the archives: the reply below still counts 3, not 4.
  File(dataDir / "archives" / "notities.txt", "van de beheerder\n");
  ASSERT_TRUE(Start());
  auto before = Snapshot(dataDir);
  Reply r = Connect("");
  EXPECT_EQ(r.Status, 409);
  EXPECT_EQ(r.JsonBody()->dump(),
            R"({"conflict":true,"error":"deze backup server hoort bij een andere Tessik",)"
            R"("previous_url":"http://oud.example","previous_instance":"oude-instantie",)"
            R"("new_instance":"sim-instance","archives":3,"choices":["wipe","restore"]})");
  EXPECT_EQ(Snapshot(dataDir), before);
  EXPECT_EQ(srv->PairingState().InstanceID, "oude-instantie");
  // The reply already names the new instance, yet that instance was never asked to connect: the
  // question to the user comes before any step that binds either side.
  EXPECT_EQ(peer->Requests(sim::kConnectPath), 0);
  EXPECT_FALSE(Peek::kickPending(*srv));
}

// Another instance's data that cannot be looked at is not taken for no
// data: pairing stops with the cause instead of skipping the conflict
// question. A directory in the place of a file stands for any read error.
TEST_F(Pairing, UnreadableDataIsNoAbsentData) {
  for (std::string broken : {"mirror.index.json", "archives"}) {
    SCOPED_TRACE(broken);
    srv.reset();
    // The server of the previous round is gone before its data directory is removed.
    std::filesystem::remove_all(dataDir);
    WriteState(State{"http://oud.example", "", "oude-instantie", Time{}});
    if (broken == "archives") {
      // An index without entries means an empty mirror, so only the archives can still hold data
      // and only they can cause the error.
      File(dataDir / "mirror.index.json", "{}");
    } else {
      std::filesystem::create_directories(dataDir / broken);
    }
    ASSERT_TRUE(Start());
    // The start refuses a data directory whose archives are no directory,
    // so that one breaks while the service runs.
    if (broken == "archives") {
      std::filesystem::remove_all(dataDir / broken);
      File(dataDir / broken, "geen map");
    }
    auto before = Snapshot(dataDir);
    Reply r = Connect("");
    EXPECT_GE(r.Status, 500);
    std::string message = (*r.JsonBody())["error"];
    // The message has to name the full path, so that the administrator knows what to repair.
    EXPECT_NE(message.find((dataDir / broken).string()), std::string::npos) << message;
    EXPECT_EQ(Snapshot(dataDir), before);
    EXPECT_EQ(srv->PairingState().InstanceID, "oude-instantie");
    EXPECT_EQ(peer->Requests(sim::kConnectPath), 0);
  }
}

TEST_F(Pairing, AnotherInstanceWithoutDataIsNoConflict) {
  // The state of another instance alone, here without a key, is not data. With an empty index and
  // no archives nothing can be lost, so pairing goes ahead without a choice.
  WriteState(State{"http://oud.example", "", "oude-instantie", Time{}});
  File(dataDir / "mirror.index.json", "{}");
  ASSERT_TRUE(Start());
  Reply r = Connect("");
  ASSERT_EQ(r.Status, 200) << r.JsonBody()->dump();
  EXPECT_EQ((*r.JsonBody())["mode"], "");
  EXPECT_EQ(srv->PairingState().InstanceID, kInstance);
}

TEST_F(Pairing, WipeRemovesExactlyMirrorIndexAndArchives) {
  HeldAnotherInstance();
  File(dataDir / "archives" / "notities.txt", "van de beheerder\n");
  File(dataDir / "archives" / ".tessik-20260104-000000.tar.gz.partial", "half");
  File(dataDir / "settings.yml", "retention_days: \"9\"\n");
  ASSERT_TRUE(Start());
  // The start took the time of the last archive from the directory. It has to be set here, or the
  // check for zero after the wipe would prove nothing.
  ASSERT_FALSE(Peek::lastArchive(*srv).IsZero());
  auto before = Snapshot(dataDir);
  Reply r = Connect("wipe");
  ASSERT_EQ(r.Status, 200) << r.JsonBody()->dump();
  EXPECT_EQ((*r.JsonBody())["mode"], "wipe");

  auto want = before;
  // Builds the expected directory from the old one. The index needs its own test, as mirror/ does
  // not match mirror.index.json. The partial file starts with a dot, so it is not matched as an
  // archive and has to survive, like the notes and the settings.
  std::erase_if(want, [](const auto& kv) {
    const std::string& p = kv.first;
    return p == "mirror" || p.starts_with("mirror/") || p == "mirror.index.json" ||
           (p.starts_with("archives/tessik-") && p.ends_with(".tar.gz"));
  });
  auto after = Snapshot(dataDir);
  want.erase(std::string(kStateFile));
  after.erase(std::string(kStateFile));
  EXPECT_EQ(after, want);
  EXPECT_TRUE(Peek::lastArchive(*srv).IsZero());
  EXPECT_EQ(srv->PairingState().InstanceID, kInstance);
  EXPECT_EQ(Count("level=WARN msg=\"oude backups verwijderd voor een nieuwe Tessik\" "
                  "old=oude-instantie new=sim-instance\n"),
            1)
      << Log();
}

TEST_F(Pairing, RestorePushesTheMirrorToTheNewInstance) {
  HeldAnotherInstance();
  File(dataDir / "mirror" / "data" / "repos" / "b.txt", std::string(300000, 'b'));
  opts.PeerWaitUp = {std::chrono::milliseconds(0), std::chrono::seconds(3),
                     std::chrono::milliseconds(0)};
  ASSERT_TRUE(Start());
  std::mutex mu;
  std::string body;
  std::vector<RollbackStatus> seen;
  // The sink is called while Connect still waits for its reply, so the lock guards body and seen.
  // Only the first piece finds body empty; the status is thus read once, in the middle of the
  // push.
  peer->SetRestoreSink([&](std::string_view piece) {
    std::lock_guard l(mu);
    if (body.empty()) seen.push_back(Peek::rollback(*srv));
    body.append(piece);
    return true;
  });
  Reply r = Connect("restore");
  ASSERT_EQ(r.Status, 200) << r.JsonBody()->dump();
  EXPECT_EQ(r.JsonBody()->dump(), nlohmann::ordered_json({{"instance_id", kInstance},
                                                          {"tessik_url", peer->URL()},
                                                          {"mode", "restore"},
                                                          {"compat", "ok"},
                                                          {"restored", true}})
                                      .dump());
  std::lock_guard l(mu);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].State, "running");
  EXPECT_EQ(seen[0].Archive, "restore");
  // The push is reported through the same status as a rollback, with restore in the place of an
  // archive name.
  EXPECT_EQ(Peek::rollback(*srv), (RollbackStatus{"done", "restore", "", clock.Now()}));
  // What was sent is itself an archive: unpacked, it has to give the same files as the mirror.
  StringReader in(body);
  ASSERT_TRUE(archive::ExtractReader(in, root / "pushed"));
  EXPECT_EQ(Files(root / "pushed"), Files(dataDir / "mirror"));
  EXPECT_EQ(Snapshot(dataDir / "archives").size(), 3u);  // nothing was wiped
}

TEST_F(Pairing, RestoreRefusalsChangeNothing) {
  HeldAnotherInstance();
  ASSERT_TRUE(Start());
  auto before = Snapshot(dataDir);

  protocol::Info info;
  info.InstanceID = kInstance;
  info.Protocol = 1;
  // The instance demands at least protocol 2, which this server does not reach, so the message
  // calls the backup server outdated.
  info.MinProtocol = 2;
  peer->SetInfo(info);
  Reply incompatible = Connect("restore");
  EXPECT_EQ(incompatible.Status, 502);
  EXPECT_TRUE((*incompatible.JsonBody())["error"].get<std::string>().starts_with(
      "niet compatibel: Deze backup server is verouderd"))
      << incompatible.JsonBody()->dump();
  EXPECT_EQ(Snapshot(dataDir), before);

  // The versions fit again, so the next refusal can only come from the empty copy. The index has
  // no entries now, and that decides: the three archives do not count for a restore.
  info.MinProtocol = 1;
  peer->SetInfo(info);
  File(dataDir / "mirror.index.json", "{}");
  // The test itself changed the index, so the reference is taken anew.
  before = Snapshot(dataDir);
  Reply empty = Connect("restore");
  EXPECT_EQ(empty.Status, 400);
  EXPECT_EQ(empty.JsonBody()->dump(),
            R"({"error":"ongeldig verzoek: de kopie is leeg; er is niets om terug te zetten"})");
  EXPECT_EQ(Snapshot(dataDir), before);
  EXPECT_EQ(peer->Requests(sim::kConnectPath), 0);
}

// A wipe is refused before anything goes: for an instance that could not
// be synced afterwards, and while the guard keeps archives. Neither
// attempt makes the candidate's versions the pairing's verdict.
TEST_F(Pairing, WipeRefusalsChangeNothing) {
  struct Case {
    std::string label;
    int64_t minProtocol, keepDays;
    int status;
    std::string error;  // the start of it
  };
  // Each case has one reason to refuse: the first has no guard days, the second has versions that
  // fit.
  const Case cases[] = {
      {"versions that do not fit", 2, 0, 502, "niet compatibel: "},
      // The archives are some 120 days old on the test's clock.
      {"archives the guard keeps", 1, 200, 403,
       "archief beschermd: koppelen met wissen kan niet zolang er beschermde archieven zijn"},
  };
  // Once is enough for both cases, since a refusal leaves the data as it was.
  HeldAnotherInstance();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    opts.Guard.KeepDays = c.keepDays;
    ASSERT_TRUE(Start());
    auto before = Snapshot(dataDir);
    protocol::Info info;
    info.InstanceID = kInstance;
    info.Protocol = 1;
    info.MinProtocol = c.minProtocol;
    peer->SetInfo(info);
    Reply r = Connect("wipe");
    EXPECT_EQ(r.Status, c.status);
    EXPECT_TRUE((*r.JsonBody())["error"].get<std::string>().starts_with(c.error))
        << r.JsonBody()->dump();
    EXPECT_EQ(Snapshot(dataDir), before);
    EXPECT_EQ(srv->Compat().first, "");
    EXPECT_EQ(peer->Requests(sim::kConnectPath), 0);
    srv.reset();
  }
}

// The key travels in clear over http to another machine: said in the log.
TEST_F(Pairing, PlainHttpOffThisMachineIsWarnedAbout) {
  ASSERT_TRUE(Start());
  for (const std::string url : {"http://127.0.0.1:1", "http://[::1]:1", "http://localhost:1",
                                "https://0.0.0.0:1", "http://0.0.0.0:1"}) {
    (void)api().ActConnect({}, {{"url", url}, {"key", kKey}});
  }
  std::string text = Log();
  std::size_t first = text.find("onversleuteld");
  ASSERT_NE(first, std::string::npos) << text;
  // A second hit would mean that one of the other addresses was reported too.
  EXPECT_EQ(text.find("onversleuteld", first + 1), std::string::npos) << text;
  std::string line = text.substr(first, text.find('\n', first) - first);
  EXPECT_NE(line.find("http://0.0.0.0:1"), std::string::npos) << line;
}

TEST_F(Pairing, FailuresOfTheInstance) {
  ASSERT_TRUE(Start());
  Reply wrongKey = Connect("", "tbkp_fout");
  EXPECT_EQ(wrongKey.Status, 401) << wrongKey.JsonBody()->dump();

  // The key is right this time, so the attempt gets as far as the connect call. The instance's own
  // 500 reaches the user as a 502 with its error text inside.
  peer->SetFailure(std::string(sim::kConnectPath), sim::Failure{500, R"({"error":"stuk"})"});
  Reply refused = Connect("");
  EXPECT_EQ(refused.Status, 502);
  EXPECT_EQ(refused.JsonBody()->dump(), R"({"error":"Tessik HTTP 500: stuk"})");
  EXPECT_FALSE(fs::exists(dataDir / kStateFile));

  peer->Stop();
  // An instance that does not answer at all gives the same status as one that answers with an
  // error.
  EXPECT_EQ(Connect("").Status, 502);
}

// The pairing stands when the push to the new instance fails; a mirror
// larger than every buffer on the way does not keep the refusal waiting.
TEST_F(Pairing, AFailedRestorePushKeepsThePairing) {
  HeldAnotherInstance();
  // 4 << 20 is 4 MiB. The xorshift loop fills it with bytes that hardly compress, so the stream
  // stays large on the wire, and the fixed start value makes every run the same. That value must
  // not be zero, or the generator would yield zeros only.
  std::string noise(4 << 20, '\0');
  uint64_t x = 88172645463325252ull;
  for (char& c : noise) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  File(dataDir / "mirror" / "data" / "groot.bin", noise);
  ASSERT_TRUE(Start());
  peer->SetFailure(std::string(sim::kRestorePath), sim::Failure{409, R"({"error":"bezet"})"});
  Reply r = Connect("restore");
  EXPECT_EQ(r.Status, 502);
  EXPECT_EQ(r.JsonBody()->dump(),
            R"({"error":"terugzetten naar de nieuwe Tessik mislukt: Tessik HTTP 409: bezet"})");
  // The new instance is already stored although the reply is an error: the push comes after the
  // pairing and does not undo it.
  EXPECT_EQ(srv->PairingState().InstanceID, kInstance);
  RollbackStatus rb = Peek::rollback(*srv);
  EXPECT_EQ(rb.State, "failed");
  // The status holds the bare cause; only the reply puts the failed step in front of it.
  EXPECT_EQ(rb.Error, "Tessik HTTP 409: bezet");
  // The failed push has given the work lock back, or no later sync or archive could run.
  EXPECT_TRUE(Peek::workFree(*srv));
}

// The push reads the mirror as an archive run does and compares it with
// the index; a damaged file cuts the stream short, so the new instance
// never takes it for the whole. The mirror stays: no sync may bring the
// file back while the restore waits, and it is the only full copy.
TEST_F(Pairing, ARestorePushOfADamagedMirrorIsCutShort) {
  HeldAnotherInstance();
  // The new text is 26 bytes and the seeded one 21, so the file differs from its index entry in
  // size as well as content.
  File(dataDir / "mirror/data/repos/a/r.git/HEAD", "ref: refs/heads/elsewhere\n");
  ASSERT_TRUE(Start());
  Reply r = Connect("restore");
  EXPECT_EQ(r.Status, 502);
  std::string error = (*r.JsonBody())["error"];
  EXPECT_TRUE(error.ends_with("kopie beschadigd: data/repos/a/r.git/HEAD (1 bestand)")) << error;
  EXPECT_EQ(Peek::rollback(*srv).State, "failed");
  EXPECT_TRUE(fs::exists(dataDir / "mirror/data/repos/a/r.git/HEAD"));
  EXPECT_EQ(srv->Metrics().MirrorDamaged, 1);
}

// Until a push to the new instance went through, that instance may hold
// half of the data or none: syncs leave the mirror (the only full copy)
// alone, also after a restart, and the restore can be repeated.
TEST_F(Pairing, AnUnfinishedRestoreKeepsTheMirrorUntilItIsRepeated) {
  HeldAnotherInstance();
  // A sync would fetch this file and change the mirror, so an unchanged mirror below proves that
  // the sync was held back.
  PeerFile("data/repos/half.txt", "half\n");  // what the instance holds
  opts.PeerWaitUp = {std::chrono::milliseconds(0), std::chrono::seconds(3),
                     std::chrono::milliseconds(0)};
  ASSERT_TRUE(Start());
  // The prefix covers the mirror and its index together; the state file, which the pairing does
  // change, stays out of the comparison.
  auto mirror = [&] {
    auto s = Snapshot(dataDir);
    std::erase_if(s, [](const auto& kv) { return !kv.first.starts_with("mirror"); });
    return s;
  };
  const auto before = mirror();
  peer->SetFailure(std::string(sim::kRestorePath), sim::Failure{409, R"({"error":"bezet"})"});
  ASSERT_EQ(Connect("restore").Status, 502);
  Result<mirror::Stats> refused = srv->SyncNow({});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(detail::ErrRestorePending)) << refused.error().Message();
  EXPECT_EQ(mirror(), before);

  // The new server knows of the unfinished restore only from what is on the disk.
  srv.reset();
  ASSERT_TRUE(Start());
  EXPECT_EQ(Count("msg=\"onderbroken terugzetten naar de nieuwe Tessik gevonden"), 1) << Log();
  EXPECT_FALSE(srv->SyncNow({}));
  EXPECT_EQ(mirror(), before);
  // Asked again for the same instance, the choice is still to be made; the
  // conflict names the instance whose data the mirror holds.
  Reply conflict = Connect("");
  EXPECT_EQ(conflict.Status, 409);
  // The state already names the new instance by now, so the old name comes from the mark that the
  // unfinished restore left.
  EXPECT_EQ((*conflict.JsonBody())["previous_instance"], "oude-instantie");

  // Takes the failure away, so that the same request now goes through. That removes the mark, and
  // only then may a sync touch the mirror again.
  peer->SetFailure(std::string(sim::kRestorePath), std::nullopt);
  Reply again = Connect("restore");
  ASSERT_EQ(again.Status, 200) << again.JsonBody()->dump();
  EXPECT_EQ((*again.JsonBody())["restored"], true);
  EXPECT_FALSE(fs::exists(dataDir / detail::kPendingRestoreFile));
  Result<mirror::Stats> synced = srv->SyncNow({});
  EXPECT_TRUE(synced) << synced.error().Message();
}

// A pairing killed after its mark but before it was stored never asked the
// stored instance for anything: the start removes the mark and syncs go on.
TEST_F(Pairing, AMarkForAnInstanceNeverStoredIsDropped) {
  Pair();
  SeedMirror();
  // The mark names an instance other than the one Pair() stored. That difference tells this case
  // from the interrupted restore above, whose mark survives a restart.
  ASSERT_TRUE(detail::MarkPendingRestore(dataDir, {"nog-niet-gekoppeld", "sim-instance", ""}));
  ASSERT_TRUE(Start());
  EXPECT_FALSE(fs::exists(dataDir / detail::kPendingRestoreFile));
  Result<mirror::Stats> synced = srv->SyncNow({});
  EXPECT_TRUE(synced) << synced.error().Message();
}

TEST_F(Pairing, DisconnectKeepsTheAddressAndTheData) {
  ASSERT_TRUE(Start());
  EXPECT_EQ(api().ActDisconnect().JsonBody()->dump(), R"({"error":"er is geen Tessik gekoppeld"})");
  ASSERT_EQ(Connect("").Status, 200);
  // Seeded after pairing, so the data belongs to the paired instance and no conflict arises.
  SeedMirror();
  auto before = Snapshot(dataDir);
  ASSERT_EQ(srv->Compat().first, "ok");

  Reply r = api().ActDisconnect();
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.JsonBody()->dump(), R"({"connected":false})");
  // The key is gone and the time is back to zero, but address and instance stay. A later pairing
  // can then still tell the same instance from another.
  EXPECT_EQ(*ReadFile(dataDir / kStateFile),
            "{\n  \"tessik_url\": \"" + peer->URL() +
                "\",\n  \"instance_id\": \"sim-instance\",\n  \"connected_at\": "
                "\"0001-01-01T00:00:00Z\"\n}");
  EXPECT_EQ(srv->Compat().first, "");
  auto after = Snapshot(dataDir);
  before.erase(std::string(kStateFile));
  after.erase(std::string(kStateFile));
  EXPECT_EQ(after, before);
  EXPECT_EQ(Count("level=WARN msg=ontkoppeld tessik=" + peer->URL() + "\n"), 1) << Log();

  // The state file still exists, but without a key it does not count as a pairing, so a second
  // disconnect is refused like one on a fresh server.
  Reply again = api().ActDisconnect();
  EXPECT_EQ(again.Status, 409);
  EXPECT_EQ(again.JsonBody()->dump(), R"({"error":"er is geen Tessik gekoppeld"})");
}

}  // namespace
}  // namespace tb::server
