#pragma once

// The real `tessik-backup serve` and `tessik-sim serve` as a test sees
// them: a stand-in instance with its own home and key, a service started
// from a config file, the admin API, and snapshots of directory trees to
// compare before and after. Each test target defines TB_BACKUP_BIN and
// TB_SIM_BIN.

#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <utility>

#include "e2e/harness.h"
#include "testutil/tempdir.h"

namespace tb::e2e {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

inline const std::string kBackup = TB_BACKUP_BIN;
inline const std::string kSim = TB_SIM_BIN;
inline const std::string kKillAt = "TESSIK_BACKUP_TEST_KILL_AT";

// The test switches (TESSIK_BACKUP_TEST_*) exist only in a build with
// TB_TEST_SWITCHES; a test that sets one is skipped in any other.
#ifdef TB_TEST_SWITCHES
#define TB_NEEDS_TEST_SWITCHES() static_cast<void>(0)
#else
#define TB_NEEDS_TEST_SWITCHES() GTEST_SKIP() << "built without TB_TEST_SWITCHES"
#endif

inline std::string Trimmed(std::string s) {
  s.erase(s.find_last_not_of(" \t\r\n") + 1);
  s.erase(0, s.find_first_not_of(" \t\r\n"));
  return s;
}

// Writes p whole, with the directories on the way; mode, when given, is
// set on the file.
inline void WriteFile(const fs::path& p, const std::string& data,
                      std::optional<fs::perms> mode = std::nullopt) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
  if (mode) fs::permissions(p, *mode);
}

inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The regular files below dir: relative path -> content.
inline std::map<std::string, std::string> Tree(const fs::path& dir) {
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
inline std::map<std::string, std::string> Snapshot(const fs::path& dir) {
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
inline std::string Differences(const std::map<std::string, std::string>& a,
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
inline bool CopyAll(const fs::path& from, const fs::path& to) {
  return RunToEnd({"/bin/cp", "-a", from.string(), to.string()}).status == 0;
}

inline std::map<std::string, int64_t> SizesOf(const std::map<std::string, std::string>& tree) {
  std::map<std::string, int64_t> out;
  for (const auto& [p, content] : tree) out[p] = static_cast<int64_t>(content.size());
  return out;
}

// The index file as path -> size.
inline std::map<std::string, int64_t> IndexSizes(const fs::path& index) {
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
  // Setup, then Serve.
  void Start(const fs::path& h) {
    ASSERT_NO_FATAL_FAILURE(Setup(h));
    ASSERT_NO_FATAL_FAILURE(Serve());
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

  // The common settings, on a free port of 127.0.0.1, and the test's own
  // lines; a top-level key in own takes the place of the common one.
  std::string Config(const std::string& own = "") const {
    const std::pair<std::string, std::string> common[] = {
        {"listen", "127.0.0.1:0"},   {"data_dir", data.string()},  {"min_free_mb", "1"},
        {"archive_interval", "24h"}, {"full_sync_interval", "1h"}, {"min_sync_interval", "1ms"},
    };
    std::string out;
    for (const auto& [key, value] : common) {
      if (own.starts_with(key + ":") || own.find("\n" + key + ":") != std::string::npos) continue;
      out += key + ": " + value + "\n";
    }
    return out + own;
  }

  // Starts the service from config without waiting for it to listen; env
  // holds NAME=VALUE settings for its environment.
  void Launch(const std::string& config, const std::vector<std::string>& env = {}) {
    std::ofstream(configFile, std::ios::trunc) << config;
    std::vector<std::string> argv;
    if (!env.empty()) {
      argv.push_back("/usr/bin/env");
      argv.insert(argv.end(), env.begin(), env.end());
    }
    argv.insert(argv.end(), {kBackup, "serve", "--config", configFile.string()});
    svc = Child::Start(argv);
    ASSERT_TRUE(svc);
  }

  // Launch, then wait until the service listens.
  void StartService(const std::string& config, const std::vector<std::string>& env = {}) {
    ASSERT_NO_FATAL_FAILURE(Launch(config, env));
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

  // The pairing state in the data directory, as the service reads it at
  // start.
  void WriteState(const Json& state) {
    fs::create_directories(data);
    fs::permissions(data, fs::perms(0750));
    WriteFile(data / "state.json", state.dump(2), fs::perms(0600));
  }
  // What a finished pairing with s leaves in the data directory: its
  // address, the key and the instance id (from the instance's info
  // document, as pairing reads it). Written before the start.
  void WritePairing(const Sim& s) {
    HttpReply info =
        Fetch("GET", s.url + "/api/v1/backup/info", {"Authorization: Bearer " + s.key});
    ASSERT_EQ(info.status, 200) << info.error << info.body;
    Json instance = Json::parse(info.body, nullptr, false);
    ASSERT_TRUE(instance.is_object() && instance.contains("instance_id")) << info.body;
    WriteState({{"tessik_url", s.url},
                {"key", s.key},
                {"instance_id", instance["instance_id"]},
                {"connected_at", "2026-01-01T00:00:00Z"}});
  }
  // What pairing tells the instance: this server's id and address, through
  // the instance's own connect call. The instance signs its calls to that
  // address from then on. Sent once the service listens, since its port is
  // chosen at start.
  void Announce(const Sim& s) {
    std::string id = Trimmed(ReadFile(data / "server_id"));
    HttpReply r = Fetch("POST", s.url + "/api/v1/backup/connect",
                        {"Authorization: Bearer " + s.key, "Content-Type: application/json"},
                        Json{{"server_id", id}, {"server_url", base}}.dump());
    ASSERT_EQ(r.status, 200) << r.error << r.body;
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

}  // namespace tb::e2e
