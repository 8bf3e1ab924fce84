// The real `tessik-backup serve` paired with real `tessik-sim serve`
// instances through the connect action: pairing, conflicts, wipe and
// restore, disconnecting, the status and the settings, rollbacks, and the
// start's repair of a rollback whose process was killed at each step.

#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "harness.h"
#include "testutil/tempdir.h"

namespace tb::e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

const std::string kBackup = TB_BACKUP_BIN;
const std::string kSim = TB_SIM_BIN;
const std::string kKillAt = "TESSIK_BACKUP_TEST_KILL_AT";

std::string Trimmed(std::string s) {
  s.erase(s.find_last_not_of(" \t\r\n") + 1);
  s.erase(0, s.find_first_not_of(" \t\r\n"));
  return s;
}

void WriteFile(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The regular files below dir: relative path -> content.
std::map<std::string, std::string> Tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file() && !it->is_symlink()) {
      out[it->path().lexically_relative(dir).generic_string()] = ReadFile(it->path());
    }
  }
  return out;
}

// Every entry below dir with its kind and, for files, permissions and
// content: two snapshots differ when anything below dir changed.
std::map<std::string, std::string> Snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    std::string rel = it->path().lexically_relative(dir).generic_string();
    out[rel] = S_ISDIR(st.st_mode)
                   ? "dir"
                   : std::to_string(st.st_mode & 07777) + " " + ReadFile(it->path());
  }
  return out;
}

// The entries in which two snapshots differ, by name ("" when none).
std::string Differences(const std::map<std::string, std::string>& a,
                        const std::map<std::string, std::string>& b) {
  std::string out;
  for (const auto& [k, v] : a) {
    auto it = b.find(k);
    if (it == b.end() || it->second != v) out += k + " ";
  }
  for (const auto& [k, v] : b) {
    if (!a.contains(k)) out += k + " ";
  }
  return out;
}

// A copy of the tree at from, with permissions and times.
bool CopyAll(const fs::path& from, const fs::path& to) {
  return RunToEnd({"/bin/cp", "-a", from.string(), to.string()}).status == 0;
}

std::map<std::string, int64_t> SizesOf(const std::map<std::string, std::string>& tree) {
  std::map<std::string, int64_t> out;
  for (const auto& [p, content] : tree) out[p] = static_cast<int64_t>(content.size());
  return out;
}

// The index file as path -> size.
std::map<std::string, int64_t> IndexSizes(const fs::path& index) {
  std::map<std::string, int64_t> out;
  Json j = Json::parse(ReadFile(index), nullptr, false);
  if (!j.is_object()) return {{"<kein index>", -1}};
  for (auto it = j.begin(); it != j.end(); ++it) out[it.key()] = it.value().at("size");
  return out;
}

// One stand-in instance with its own home, demo data and key.
struct Sim {
  fs::path home;
  std::string key, url;
  std::unique_ptr<Child> proc;

  void Setup(const fs::path& h) {
    home = h;
    Ran seed = RunToEnd({kSim, "seed", "--home", home});
    ASSERT_EQ(seed.status, 0) << seed.err;
    NewKey();
  }
  void NewKey() {
    Ran issued = RunToEnd({kSim, "key", "--home", home});
    ASSERT_EQ(issued.status, 0) << issued.err;
    key = Trimmed(issued.out);
  }
  void Serve(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {kSim, "serve", "--home", home, "--restart-delay", "200ms"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    proc = Child::Start(argv);
    ASSERT_TRUE(proc);
    std::optional<std::string> up = proc->WaitLine("tessik-sim luistert");
    ASSERT_TRUE(up) << proc->Err();
    url = "http://" + LogValue(*up, "addr");
  }
  // The same instance (home and key), to be served at a second address.
  Sim Twin() const {
    Sim t;
    t.home = home;
    t.key = key;
    return t;
  }
  std::map<std::string, std::string> Files() const { return Tree(home / "instance"); }
  void Stop() {
    proc->Signal(SIGTERM);
    EXPECT_EQ(proc->Wait(), 0);
  }
};

class Service : public ::testing::Test {
 protected:
  void SetUp() override {
    data = tmp.path() / "data";
    configFile = tmp.path() / "config.yml";
  }

  std::string Config(const std::string& own = "") const {
    return "listen: 127.0.0.1:0\ndata_dir: " + data.string() +
           "\nmin_free_mb: 1\narchive_interval: 24h\nfull_sync_interval: 1h\n"
           "min_sync_interval: 1ms\n" +
           own;
  }

  // Starts the service; env holds NAME=VALUE settings for its environment.
  void StartService(const std::string& config, const std::vector<std::string>& env = {}) {
    std::ofstream(configFile, std::ios::trunc) << config;
    std::vector<std::string> argv;
    if (!env.empty()) {
      argv.push_back("/usr/bin/env");
      argv.insert(argv.end(), env.begin(), env.end());
    }
    argv.insert(argv.end(), {kBackup, "serve", "--config", configFile.string()});
    svc = Child::Start(argv);
    ASSERT_TRUE(svc);
    std::optional<std::string> up = svc->WaitLine("msg=\"tessik-backup luistert\"");
    ASSERT_TRUE(up) << svc->Err();
    base = "http://" + LogValue(*up, "addr");
    bearer = "Authorization: Bearer " + Trimmed(ReadFile(data / "admin.token"));
  }
  void StopService() {
    svc->Signal(SIGTERM);
    EXPECT_EQ(svc->Wait(), 0);
    EXPECT_FALSE(SanitizerReport(svc->Err())) << svc->Err();
  }

  HttpReply Admin(const std::string& method, const std::string& action, const Json& body = {}) {
    return Fetch(method, base + "/api/v1/admin/" + action,
                 {bearer, "Content-Type: application/json"}, body.is_null() ? "" : body.dump());
  }
  Json Status() {
    HttpReply r = Admin("GET", "status");
    EXPECT_EQ(r.status, 200) << r.error << r.body;
    return Json::parse(r.body, nullptr, false);
  }
  // public_url may change while the service runs; the service's own
  // address is known only once it listens.
  void SetPublicURL() {
    HttpReply r = Admin("PUT", "config", {{"public_url", base}});
    ASSERT_EQ(r.status, 200) << r.body;
  }
  HttpReply Connect(const Sim& s, const std::string& onConflict = "") {
    return Admin("POST", "connect", {{"url", s.url}, {"key", s.key}, {"on_conflict", onConflict}});
  }
  // Pairs with s and waits for the sync that the pairing wakes.
  void PairAndSync(const Sim& s) {
    HttpReply r = Connect(s);
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_TRUE(svc->WaitLine("msg=sync ")) << svc->Out();
  }
  std::string MakeArchive() {
    HttpReply r = Admin("POST", "archive");
    EXPECT_EQ(r.status, 201) << r.body;
    return Json::parse(r.body, nullptr, false).value("name", "");
  }
  // Waits until the status satisfies want (each look is one request).
  bool StatusUntil(const std::function<bool(const Json&)>& want) {
    auto deadline = std::chrono::steady_clock::now() + kSafety;
    while (std::chrono::steady_clock::now() < deadline) {
      if (want(Status())) return true;
    }
    return false;
  }

  testutil::TempDir tmp;
  fs::path data, configFile;
  std::string base, bearer;
  std::unique_ptr<Child> svc;
};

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
