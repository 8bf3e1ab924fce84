// The real `tessik-backup serve` paired with real `tessik-sim serve`
// instances through the connect action: pairing, conflicts, wipe and
// restore, disconnecting, the status and the settings, rollbacks, and the
// start's repair of a rollback whose process was killed at each step.

#include "e2e/service.h"

#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

namespace tb::e2e {
namespace {

TEST_F(Service, PairStatusSettingsAndDisconnect) {
  Sim sim;
  ASSERT_NO_FATAL_FAILURE(sim.Setup(tmp.path() / "sim"));
  ASSERT_NO_FATAL_FAILURE(sim.Serve());
  ASSERT_NO_FATAL_FAILURE(StartService(Config()));

  // Before any sync, never paired.
  Json st = Status();
  EXPECT_EQ(st["connected"], false);
  EXPECT_FALSE(st.contains("tessik_url"));
  EXPECT_EQ(st["last_sync"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(st["compat"], "");
  EXPECT_EQ(st["archive_interval"], "24h0m0s");
  EXPECT_EQ(st["rollback"].dump(), R"({"state":"idle","at":"0001-01-01T00:00:00Z"})");

  // Without public_url the instance is not even asked.
  HttpReply early = Connect(sim);
  EXPECT_EQ(early.status, 400);
  EXPECT_EQ(early.body,
            "{\"error\":\"ongeldig verzoek: zet public_url in de configuratie; Tessik moet deze "
            "server kunnen bereiken\"}\n");

  // A setting that takes effect at once, and one that waits for a restart.
  ASSERT_NO_FATAL_FAILURE(SetPublicURL());
  HttpReply later = Admin("PUT", "config", {{"listen", "127.0.0.1:1"}});
  ASSERT_EQ(later.status, 200) << later.body;
  Json view = Json::parse(later.body);
  EXPECT_EQ(view["restart_pending"], true);
  EXPECT_EQ(view["fields"][0]["value"], base);
  EXPECT_EQ(view["fields"][7]["key"], "listen");
  EXPECT_EQ(view["fields"][7]["value"], "127.0.0.1:1");
  EXPECT_EQ(Fetch("GET", base + "/healthz").status, 200);  // still where it was
  EXPECT_NE(ReadFile(data / "settings.yml").find("listen: 127.0.0.1:1\n"), std::string::npos);
  EXPECT_TRUE(svc->WaitLine("msg=\"instellingen gewijzigd\" keys=listen"));

  // Pairing a fresh server.
  HttpReply paired = Connect(sim);
  ASSERT_EQ(paired.status, 200) << paired.body;
  std::string instance = Json::parse(paired.body)["instance_id"];
  EXPECT_EQ(
      paired.body,
      Json({{"instance_id", instance}, {"tessik_url", sim.url}, {"mode", ""}, {"compat", "ok"}})
              .dump() +
          "\n");
  ASSERT_TRUE(svc->WaitLine("msg=sync ")) << svc->Out();
  EXPECT_EQ(Tree(data / "mirror"), sim.Files());
  st = Status();
  EXPECT_EQ(st["connected"], true);
  EXPECT_EQ(st["tessik_url"], sim.url);
  EXPECT_EQ(st["instance_id"], instance);
  EXPECT_EQ(st["compat"], "ok");
  EXPECT_EQ(st["tessik_version"], "sim");
  int64_t bytes = 0;
  for (const auto& [p, size] : SizesOf(sim.Files())) bytes += size;
  EXPECT_EQ(st["mirror_bytes"], bytes);

  // The instance reads the same document with a signed call.
  Ran signedStatus = RunToEnd({kSim, "status", "--home", sim.home});
  ASSERT_EQ(signedStatus.status, 0) << signedStatus.err;
  Json seen = Json::parse(signedStatus.out);
  EXPECT_EQ(seen["connected"], true);
  EXPECT_EQ(seen["server_id"], Trimmed(ReadFile(data / "server_id")));

  // The same instance with a new key: mirror and archives stay.
  MakeArchive();
  auto mirrorBefore = Snapshot(data / "mirror");
  auto archivesBefore = Snapshot(data / "archives");
  ASSERT_NO_FATAL_FAILURE(sim.NewKey());
  HttpReply again = Connect(sim);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(Json::parse(again.body)["mode"], "");
  EXPECT_EQ(Snapshot(data / "mirror"), mirrorBefore);
  EXPECT_EQ(Snapshot(data / "archives"), archivesBefore);
  EXPECT_NE(ReadFile(data / "state.json").find(sim.key), std::string::npos);

  // Disconnect, and again.
  HttpReply off = Admin("POST", "disconnect");
  EXPECT_EQ(off.status, 200);
  EXPECT_EQ(off.body, "{\"connected\":false}\n");
  st = Status();
  EXPECT_EQ(st["connected"], false);
  EXPECT_EQ(st["tessik_url"], sim.url);
  EXPECT_EQ(st["instance_id"], instance);
  HttpReply twice = Admin("POST", "disconnect");
  EXPECT_EQ(twice.status, 409);
  EXPECT_EQ(twice.body, "{\"error\":\"er is geen Tessik gekoppeld\"}\n");
  EXPECT_EQ(Snapshot(data / "mirror"), mirrorBefore);
  StopService();
  sim.Stop();
}

// A test switch changes what the service does: a start with one set says
// so in the log, naming each, before the service listens. Without one the
// log says nothing of them.
TEST_F(Service, AStartWithATestSwitchWarnsOfIt) {
  TB_NEEDS_TEST_SWITCHES();
  ASSERT_NO_FATAL_FAILURE(StartService(
      Config(), {"TESSIK_BACKUP_TEST_DISK_BYTES=1000000000", "TESSIK_BACKUP_TEST_PEER_STALL=5s"}));
  std::string log = svc->Out();
  std::size_t listens = log.find("msg=\"tessik-backup luistert\"");
  for (const char* sw : {"name=TESSIK_BACKUP_TEST_DISK_BYTES value=1000000000\n",
                         "name=TESSIK_BACKUP_TEST_PEER_STALL value=5s\n"}) {
    std::size_t at = log.find(std::string("level=WARN msg=\"testschakelaar actief\" ") + sw);
    EXPECT_LT(at, listens) << sw << log;
  }
  EXPECT_EQ(log.find("TESSIK_BACKUP_TEST_KILL_AT"), std::string::npos) << "not set, not named";
  StopService();

  ASSERT_NO_FATAL_FAILURE(StartService(Config()));
  EXPECT_EQ(svc->Out().find("testschakelaar"), std::string::npos) << svc->Out();
  StopService();
}

// A config.yml with values that no save takes as new ones: the start warns
// about the one that cannot work, the settings page saves every field as it
// shows them, and the service starts again on the same settings.
TEST_F(Service, WhatTheServiceStartedWithSavesAgain) {
  const std::string config = "listen: 127.0.0.1:0\ndata_dir: " + data.string() +
                             "\npublic_url: \"http://\"\nmin_free_mb: -5\n";
  const std::string noHost =
      "public_url moet een host bevatten, bijvoorbeeld http://backup.lan:8080";
  ASSERT_NO_FATAL_FAILURE(StartService(config));
  EXPECT_NE(svc->Out().find("msg=\"instelling onbruikbaar\" key=public_url err=\"" + noHost),
            std::string::npos)
      << svc->Out();
  auto form = [&] {
    HttpReply view = Admin("GET", "config");
    EXPECT_EQ(view.status, 200) << view.body;
    Json out = Json::object();
    const Json fields = Json::parse(view.body, nullptr, false)["fields"];
    for (const Json& f : fields) {
      out[f["key"].get<std::string>()] = f["value"];
    }
    return out;
  };
  Json sent = form();
  EXPECT_EQ(sent["public_url"], "http://");
  EXPECT_EQ(sent["min_free_mb"], "-5");
  sent["retention_days"] = "14";
  HttpReply saved = Admin("PUT", "config", sent);
  ASSERT_EQ(saved.status, 200) << saved.body;

  HttpReply refused = Admin("PUT", "config", {{"public_url", "https://"}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, Json({{"error", noHost}}).dump() + "\n");

  StopService();
  ASSERT_NO_FATAL_FAILURE(StartService(config));
  EXPECT_EQ(form(), sent);
  StopService();
}

TEST_F(Service, ConflictThenWipeThenRestore) {
  Sim a, b;
  ASSERT_NO_FATAL_FAILURE(a.Setup(tmp.path() / "a"));
  ASSERT_NO_FATAL_FAILURE(b.Setup(tmp.path() / "b"));
  WriteFile(b.home / "instance/data/repos/b/alleen-in-b.txt", "van instantie b\n");
  ASSERT_NO_FATAL_FAILURE(a.Serve());
  ASSERT_NO_FATAL_FAILURE(b.Serve({"--restart-delay", "3s"}));
  ASSERT_NO_FATAL_FAILURE(StartService(Config()));
  ASSERT_NO_FATAL_FAILURE(SetPublicURL());
  ASSERT_NO_FATAL_FAILURE(PairAndSync(a));
  MakeArchive();
  WriteFile(data / "notities.txt", "van de beheerder\n");
  std::string instanceA = Json::parse(ReadFile(data / "state.json"))["instance_id"];

  // Another instance: the conflict, and nothing changes on disk.
  auto before = Snapshot(data);
  HttpReply conflict = Connect(b);
  EXPECT_EQ(conflict.status, 409);
  Json c = Json::parse(conflict.body);
  std::vector<std::string> keys;
  for (auto it = c.begin(); it != c.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"conflict", "error", "previous_url", "previous_instance",
                                      "new_instance", "archives", "choices"}));
  EXPECT_EQ(c["conflict"], true);
  EXPECT_EQ(c["previous_url"], a.url);
  EXPECT_EQ(c["previous_instance"], instanceA);
  EXPECT_EQ(c["archives"], 1);
  EXPECT_EQ(c["choices"].dump(), R"(["wipe","restore"])");
  EXPECT_EQ(Differences(Snapshot(data), before), "");

  // Wipe: exactly the mirror, its index and the archives go.
  HttpReply wiped = Connect(b, "wipe");
  ASSERT_EQ(wiped.status, 200) << wiped.body;
  EXPECT_EQ(Json::parse(wiped.body)["mode"], "wipe");
  // What the sync that follows the pairing writes may already be there.
  auto synced = [](const auto& kv) {
    return kv.first.starts_with("mirror") || kv.first == "state.json" || kv.first == "tmp" ||
           kv.first.starts_with("tmp/");
  };
  auto want = before;
  std::erase_if(want,
                [&](const auto& kv) { return synced(kv) || kv.first.starts_with("archives/"); });
  auto after = Snapshot(data);
  std::erase_if(after, synced);
  EXPECT_EQ(Differences(after, want), "");
  ASSERT_TRUE(svc->WaitLine("msg=sync ")) << svc->Out();
  EXPECT_EQ(Tree(data / "mirror"), b.Files());
  EXPECT_EQ(Status()["last_archive"], "0001-01-01T00:00:00Z");

  // Back to a: the conflict again, resolved by restoring a from the mirror.
  std::thread watcher;
  bool sawRunning = false;
  watcher = std::thread([&] {
    if (!a.proc->WaitLine("herstel ontvangen")) return;
    sawRunning = Status()["rollback"]["state"] == "running";
  });
  // a's restart delay is short; b's own pushes are not involved here.
  HttpReply restored = Connect(a, "restore");
  watcher.join();
  ASSERT_EQ(restored.status, 200) << restored.body;
  Json rj = Json::parse(restored.body);
  EXPECT_EQ(rj["mode"], "restore");
  EXPECT_EQ(rj["restored"], true);
  EXPECT_EQ(a.Files(), Tree(data / "mirror"));
  EXPECT_TRUE(sawRunning);
  Json rb = Status()["rollback"];
  EXPECT_EQ(rb["state"], "done");
  EXPECT_EQ(rb["archive"], "restore");
  StopService();
  a.Stop();
  b.Stop();
}

class Rollback : public Service {
 protected:
  // A paired service with one archive (name) of the instance's first
  // state, and a mirror synced to a later state.
  void Prepare() {
    ASSERT_NO_FATAL_FAILURE(sim.Setup(tmp.path() / "sim"));
    ASSERT_NO_FATAL_FAILURE(sim.Serve());
    ASSERT_NO_FATAL_FAILURE(StartService(Config()));
    ASSERT_NO_FATAL_FAILURE(SetPublicURL());
    ASSERT_NO_FATAL_FAILURE(PairAndSync(sim));
    archiveFiles = sim.Files();
    name = MakeArchive();
    ASSERT_FALSE(name.empty());
    Change("eerste");
  }
  // Changes the instance's data and syncs it over.
  void Change(const std::string& what) {
    WriteFile(sim.home / "instance/data/repos/na-het-archief.txt", what + "\n");
    HttpReply r = Admin("POST", "sync");
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(Tree(data / "mirror"), sim.Files());
    ASSERT_NE(sim.Files(), archiveFiles);
  }
  void ExpectNoWorkDirectories() {
    for (const char* n : {"mirror.old", "mirror.rollback", "mirror.old.index.json"}) {
      EXPECT_FALSE(fs::exists(data / n)) << n;
    }
  }
  int64_t Syncs() { return Status()["syncs"]; }

  Sim sim;
  std::string name;
  std::map<std::string, std::string> archiveFiles;
};

TEST_F(Rollback, ThroughTheActionAndTheSignedEndpoint) {
  ASSERT_NO_FATAL_FAILURE(Prepare());

  HttpReply unconfirmed = Admin("POST", "rollback", {{"archive", name}});
  EXPECT_EQ(unconfirmed.status, 400);
  int64_t syncs = Syncs();
  HttpReply started = Admin("POST", "rollback", {{"archive", name}, {"confirm", name}});
  ASSERT_EQ(started.status, 202) << started.body;
  EXPECT_EQ(started.body, Json({{"state", "running"}, {"archive", name}}).dump() + "\n");
  ASSERT_TRUE(svc->WaitLine("msg=\"rollback klaar\" archive=" + name)) << svc->Out();
  EXPECT_EQ(sim.Files(), archiveFiles);
  EXPECT_EQ(Tree(data / "mirror"), archiveFiles);
  EXPECT_EQ(IndexSizes(data / "mirror.index.json"), SizesOf(archiveFiles));
  ExpectNoWorkDirectories();
  EXPECT_TRUE(StatusUntil([&](const Json& s) { return s["syncs"] > syncs; }));  // a sync follows
  Json rb = Status()["rollback"];
  EXPECT_EQ(rb["state"], "done");
  EXPECT_EQ(rb["archive"], name);

  // The instance asks for it itself.
  ASSERT_NO_FATAL_FAILURE(Change("tweede"));
  syncs = Syncs();
  Ran asked = RunToEnd({kSim, "rollback", name, "--home", sim.home});
  ASSERT_EQ(asked.status, 0) << asked.err;
  EXPECT_EQ(asked.out, Json({{"state", "running"}, {"archive", name}}).dump() + "\n");
  ASSERT_TRUE(svc->WaitLine("msg=\"rollback klaar\" archive=" + name)) << svc->Out();
  EXPECT_EQ(sim.Files(), archiveFiles);
  EXPECT_EQ(Tree(data / "mirror"), archiveFiles);
  EXPECT_TRUE(StatusUntil([&](const Json& s) { return s["syncs"] > syncs; }));
  StopService();
  sim.Stop();
}

// The instance turns the push down: the previous mirror and index are back.
TEST_F(Rollback, ARefusedPushPutsThePreviousMirrorBack) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  // The same instance (same home, same key) at a second address that
  // refuses every restore; pairing there is no conflict.
  Sim refusing = sim.Twin();
  ASSERT_NO_FATAL_FAILURE(refusing.Serve({"--refuse-restore"}));
  HttpReply moved = Connect(refusing);
  ASSERT_EQ(moved.status, 200) << moved.body;
  auto mirrorBefore = Snapshot(data / "mirror");
  std::string indexBefore = ReadFile(data / "mirror.index.json");

  HttpReply started = Admin("POST", "rollback", {{"archive", name}, {"confirm", name}});
  ASSERT_EQ(started.status, 202) << started.body;
  std::optional<std::string> failed = svc->WaitLine("msg=\"rollback mislukt\"");
  ASSERT_TRUE(failed) << svc->Out();
  EXPECT_NE(failed->find("Tessik HTTP 503: herstel geweigerd"), std::string::npos) << *failed;
  EXPECT_EQ(Snapshot(data / "mirror"), mirrorBefore);
  EXPECT_EQ(ReadFile(data / "mirror.index.json"), indexBefore);
  ExpectNoWorkDirectories();
  Json rb = Status()["rollback"];
  EXPECT_EQ(rb["state"], "failed");
  EXPECT_EQ(rb["error"], "Tessik HTTP 503: herstel geweigerd");
  StopService();
  refusing.Stop();
  sim.Stop();
}

// A stop while the rollback waits for the instance to come back: the
// process still ends at once, the log says what was cut short, and the next
// start puts the previous mirror and its index back.
TEST_F(Rollback, AStopDuringARollback) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  Sim slow = sim.Twin();  // the same instance, down for a minute after a restore
  ASSERT_NO_FATAL_FAILURE(slow.Serve({"--restart-delay", "60s"}));
  ASSERT_EQ(Connect(slow).status, 200);
  const auto mirrorBefore = Tree(data / "mirror");
  const std::string indexBefore = ReadFile(data / "mirror.index.json");

  HttpReply started = Admin("POST", "rollback", {{"archive", name}, {"confirm", name}});
  ASSERT_EQ(started.status, 202) << started.body;
  ASSERT_TRUE(slow.proc->WaitLine("herstel uitgepakt")) << slow.proc->Out();
  svc->Signal(SIGTERM);
  EXPECT_EQ(svc->Wait(), 0);
  EXPECT_FALSE(SanitizerReport(svc->Err())) << svc->Err();
  EXPECT_NE(svc->Out().find("msg=\"rollback onderbroken door het stoppen\" archive=" + name),
            std::string::npos)
      << svc->Out();

  // Started again unpaired, so that no sync changes what the repair left.
  Json state = Json::parse(ReadFile(data / "state.json"));
  state["key"] = "";
  WriteFile(data / "state.json", state.dump(2));
  ASSERT_NO_FATAL_FAILURE(StartService(Config()));
  EXPECT_NE(svc->Out().find("onderbroken rollback ongedaan gemaakt"), std::string::npos)
      << svc->Out();
  EXPECT_EQ(Tree(data / "mirror"), mirrorBefore);
  EXPECT_EQ(ReadFile(data / "mirror.index.json"), indexBefore);
  ExpectNoWorkDirectories();
  EXPECT_EQ(Status()["rollback"]["state"], "idle");
  StopService();
  slow.Stop();
  sim.Stop();
}

// The process killed at each step of a rollback, then started again: the
// mirror and its index describe the same files, and which files is given
// by the step.
TEST_F(Rollback, KilledAtEveryStepLosesNothing) {
  TB_NEEDS_TEST_SWITCHES();
  ASSERT_NO_FATAL_FAILURE(Prepare());
  Sim refusing = sim.Twin();
  ASSERT_NO_FATAL_FAILURE(refusing.Serve({"--refuse-restore"}));
  StopService();
  // Each case starts from these copies (times kept, so that the sync at
  // start finds nothing to do): the pushes of earlier cases changed the
  // instance's data.
  const fs::path baseline = tmp.path() / "baseline", instance = tmp.path() / "instance";
  ASSERT_TRUE(CopyAll(data, baseline));
  ASSERT_TRUE(CopyAll(sim.home / "instance", instance));
  const auto previous = Tree(baseline / "mirror");
  const std::string previousIndex = ReadFile(baseline / "mirror.index.json");

  enum class After { Previous, Archive };
  struct Case {
    std::string step;
    bool refused;  // the push fails, so the rollback undoes itself
    After mirror;
    bool undoneAtStart;  // the start says it undid a rollback
  };
  const std::vector<Case> cases = {
      {"extracted", false, After::Previous, false}, {"index-kept", false, After::Previous, false},
      {"old-aside", false, After::Previous, true},  {"swapped", false, After::Previous, true},
      {"indexed", false, After::Previous, true},    {"pushed", false, After::Previous, true},
      {"retired", false, After::Archive, false},    {"undo-index", true, After::Previous, true},
      {"undo-aside", true, After::Previous, true},  {"undone", true, After::Previous, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    fs::remove_all(data);
    fs::remove_all(sim.home / "instance");
    ASSERT_TRUE(CopyAll(baseline, data));
    ASSERT_TRUE(CopyAll(instance, sim.home / "instance"));
    Json state = Json::parse(ReadFile(data / "state.json"));
    state["tessik_url"] = c.refused ? refusing.url : sim.url;
    WriteFile(data / "state.json", state.dump(2));

    ASSERT_NO_FATAL_FAILURE(StartService(Config(), {kKillAt + "=" + c.step}));
    HttpReply started = Admin("POST", "rollback", {{"archive", name}, {"confirm", name}});
    ASSERT_EQ(started.status, 202) << started.body;
    EXPECT_EQ(svc->Wait(), 128 + SIGKILL);
    EXPECT_FALSE(SanitizerReport(svc->Err())) << svc->Err();

    // Started again unpaired, so that no sync changes what the repair left.
    state["key"] = "";
    WriteFile(data / "state.json", state.dump(2));
    ASSERT_NO_FATAL_FAILURE(StartService(Config()));
    const auto want = c.mirror == After::Previous ? previous : archiveFiles;
    EXPECT_EQ(Tree(data / "mirror"), want);
    if (c.mirror == After::Previous) {
      EXPECT_EQ(ReadFile(data / "mirror.index.json"), previousIndex);
    } else {
      EXPECT_EQ(IndexSizes(data / "mirror.index.json"), SizesOf(want));
    }
    ExpectNoWorkDirectories();
    EXPECT_EQ(svc->Out().find("onderbroken rollback ongedaan gemaakt") != std::string::npos,
              c.undoneAtStart)
        << svc->Out();
    StopService();
  }
  refusing.Stop();
  sim.Stop();
}

}  // namespace
}  // namespace tb::e2e
