/*
 * Runs a simulated Tessik instance in-process on a temporary home and drives it over loopback
 * HTTP: manifest, file download, key check, connect and restore. The fixture makes the home first,
 * so a test fills the tree, then calls Serve, which issues the key and starts the instance that
 * Client, Auth and Manifest depend on. The outgoing direction is tested the other way round: an
 * httplib server plays the backup server, checks each signature with protocol::Verify and records
 * the verdicts in a vector guarded by a mutex. RunSim covers the command line by running the real
 * program as a child process.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "archive/archive.h"
#include "base/file.h"
#include "base/hash.h"
#include "base/io.h"
#include "base/log.h"
#include "home.h"
#include "instance.h"
#include "keys.h"
#include "mirror/remote.h"
#include "outbound.h"
#include "seed.h"
#include "testutil/tempdir.h"

namespace tb::sim {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testutil::ReadAll;

// The stream is a temporary, so the data is flushed and the file closed at the end of the
// statement; a stat, chmod or utimensat right after it sees the finished file.
void Put(const fs::path& root, const std::string& rel, const std::string& data) {
  fs::create_directories((root / rel).parent_path());
  std::ofstream(root / rel, std::ios::binary | std::ios::trunc) << data;
}

// A home with a served tree and an issued key, and the stand-in on it.
class SimTest : public testutil::TempDirTest {
 protected:
  void SetUp() override { home_ = std::make_unique<Home>(dir_ / "home"); }
  // Ends the instance before the other members go. When a test never called Serve, the reset does
  // nothing.
  void TearDown() override { inst_.reset(); }

  // Call it after filling the tree and before Client, Auth or Manifest, which read inst_ and key_.
  // A restartWait lets a test decide for itself when a restart may go on.
  void Serve(Duration restartDelay = 2s,
             std::function<void(std::stop_token, Duration)> restartWait = nullptr) {
    auto k = home_->IssueKey();
    ASSERT_TRUE(k) << k.error().Message();
    key_ = *k;
    InstanceOptions opt;
    opt.restartDelay = restartDelay;
    opt.restartWait = std::move(restartWait);
    opt.version = "1.2.3-sim";
    inst_ = std::make_unique<Instance>(*home_, opt, log_);
    auto r = inst_->Start();
    ASSERT_TRUE(r) << r.error().Message();
  }

  // Every call gives a new client and so a new connection, which lets it reach an instance that
  // has restarted in the meantime. The timeout is in seconds.
  httplib::Client Client() {
    httplib::Client c("127.0.0.1", inst_->Port());
    c.set_connection_timeout(2);
    return c;
  }
  httplib::Headers Auth() const { return {{"Authorization", "Bearer " + key_}}; }

  // Uses EXPECT because ASSERT needs a function that returns void. Without a reply the result is a
  // JSON null.
  nlohmann::json Manifest() {
    auto res = Client().Get("/api/v1/backup/manifest", Auth());
    EXPECT_TRUE(res);
    if (!res) return {};
    EXPECT_EQ(res->status, 200) << res->body;
    return nlohmann::json::parse(res->body);
  }

  std::unique_ptr<Home> home_;
  std::ostringstream logs_;
  // Built on logs_, which must stay declared above it because members are initialised in
  // declaration order.
  Logger log_{logs_};
  std::string key_;
  // Declared last so that it is destroyed before the home and the logger it was built from.
  std::unique_ptr<Instance> inst_;
};

TEST_F(SimTest, ManifestListsAcceptedFilesWithDigestModeAndMillis) {
  fs::path tree = home_->Instance();
  Put(tree, "data/repos/a/b.git/HEAD", "ref: refs/heads/main\n");
  Put(tree, "state/tessik.db", "db");
  Put(tree, "state/ssh/host_key", "k");
  // Not the instance's data: never listed.
  Put(tree, "data/repos/.incoming/x", "half");
  // Lying below state/ is not enough to be listed: tessik.db is, this file is not.
  Put(tree, "state/other.db", "no");
  Put(tree, "other/x", "no");
  // A link among accepted files is left out as well. Creating it does not require the target to
  // exist.
  fs::create_symlink("/etc/hostname", tree / "data/repos/a/link");
  ::chmod((tree / "state/tessik.db").c_str(), 0600);
  timespec ts[2] = {{1767225600, 123456789}, {1767225600, 123456789}};
  // Has to follow the write, which would otherwise set the modification time to now. The second
  // timespec is the modification time.
  ASSERT_EQ(::utimensat(AT_FDCWD, (tree / "state/tessik.db").c_str(), ts, 0), 0);
  Serve();

  auto m = Manifest();
  std::vector<std::string> paths;
  for (const auto& e : m["files"]) {
    std::string p = e["path"];
    paths.push_back(p);
    struct stat st {};
    ASSERT_EQ(::stat((tree / p).c_str(), &st), 0);
    // The expected digest comes from the bytes on disk, read by the test's own reader.
    EXPECT_EQ(e["sha256"], Sha256Hex(ReadAll(tree / p))) << p;
    EXPECT_EQ(e["size"], st.st_size) << p;
    EXPECT_EQ(e["mode"].get<uint32_t>() & 0777, st.st_mode & 0777) << p;
  }
  // Comparing whole vectors checks the order too: ssh sorts before tessik.db, and the checks on
  // index 2 below rely on that.
  EXPECT_EQ(paths, (std::vector<std::string>{"data/repos/a/b.git/HEAD", "state/ssh/host_key",
                                             "state/tessik.db"}));
  // 1767225600 s and 123456789 ns become 1767225600 * 1000 + 123; the remaining 456789 ns are
  // dropped, not rounded.
  EXPECT_EQ(m["files"][2]["mtime"], 1767225600123);
  // Not masked, unlike in the loop: the value must be exactly 0600 (384 in decimal), so without
  // file type bits.
  EXPECT_EQ(m["files"][2]["mode"], 0600);
  EXPECT_EQ(m["instance_id"], home_->Load()->instanceID);
}

TEST_F(SimTest, ManifestDigestCacheIsReusedUntilAFileChanges) {
  fs::path tree = home_->Instance();
  Put(tree, "data/releases/a", "aaaa");
  Put(tree, "data/releases/b", "bbbb");
  Serve();
  auto first = Manifest();
  // Hashed is a running total: 2 after the first manifest, still 2 after the second, and 3 once
  // one file has changed.
  EXPECT_EQ(inst_->Server().Hashed(), 2);
  Manifest();
  EXPECT_EQ(inst_->Server().Hashed(), 2);

  // Same size, modification time set back: the content still counts.
  struct stat st {};
  // Keeps the old times before the rewrite below replaces them.
  ASSERT_EQ(::stat((tree / "data/releases/a").c_str(), &st), 0);
  // The rewrite keeps inode, size and mode, and utimensat puts the modification time back, but it
  // cannot set the change time. The pause makes sure that this one differs even where the file
  // system's timestamps are coarse.
  std::this_thread::sleep_for(20ms);
  Put(tree, "data/releases/a", "AAAA");
  timespec ts[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, (tree / "data/releases/a").c_str(), ts, 0), 0);
  auto third = Manifest();
  // One more than before: only the rewritten file was hashed again, and the other digest came from
  // the cache.
  EXPECT_EQ(inst_->Server().Hashed(), 3);
  // Proves that the old modification time was really in place, so the new digest was not found
  // through a newer time.
  EXPECT_EQ(third["files"][0]["mtime"], first["files"][0]["mtime"]);
  EXPECT_EQ(third["files"][0]["sha256"], Sha256Hex("AAAA"));
}

TEST_F(SimTest, FileStreamsIntactAndAGoneFileIs404Json) {
  std::string big;
  big.reserve(5 << 20);
  // Writes 0,7919,15838, and so on, until the text reaches 5 MiB. The content differs from place
  // to place, so a lost, repeated or swapped block changes the digest.
  for (int64_t i = 0; big.size() < (5u << 20); ++i) big += std::to_string(i * 7919) + ",";
  Put(home_->Instance(), "data/artifacts/1/big.bin", big);
  Serve();
  auto c = Client();
  auto res = c.Get("/api/v1/backup/file?path=data%2Fartifacts%2F1%2Fbig.bin", Auth());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body.size(), big.size());
  EXPECT_EQ(Sha256Hex(res->body), Sha256Hex(big));

  struct Case {
    std::string path;
    int status;
  };
  // The test puts none of these files in the tree. The first path is acceptable and only missing,
  // hence 404; the other two are refused for the path itself, hence 400.
  for (const Case& tc : std::vector<Case>{{"data/artifacts/1/gone.bin", 404},
                                          {"data/../state/tessik.db", 400},
                                          {"other/x", 400}}) {
    auto r =
        c.Get("/api/v1/backup/file?path=" + httplib::detail::encode_query_param(tc.path), Auth());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status) << tc.path;
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
    // With exceptions off, bad JSON gives a discarded value; is_object is then false and the error
    // field is not looked up.
    auto j = nlohmann::json::parse(r->body, nullptr, false);
    EXPECT_TRUE(j.is_object() && j["error"].is_string()) << r->body;
  }
}

TEST_F(SimTest, KeyCheckAgainstTheStoredDigest) {
  Serve();
  std::string state = ReadAll(home_->StateFile());
  EXPECT_EQ(state.find(key_), std::string::npos) << "the key itself must not be stored";
  // The digest can be recomputed from the key alone, so the test can look for it in the state
  // file.
  EXPECT_NE(state.find(KeyDigest(key_)), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(home_->StateFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  struct Case {
    const char* name;
    // nullopt sends no header at all, which is a different case from a header with an empty key.
    std::optional<std::string> auth;
    int status;
  };
  std::vector<Case> cases = {
      {"none", std::nullopt, 401},
      {"empty", "Bearer ", 401},
      {"wrong", "Bearer tbkp_00", 401},
      {"lower-case scheme", "bearer " + key_, 401},
      {"key with suffix", "Bearer " + key_ + "x", 401},
      {"right", "Bearer " + key_, 200},
  };
  auto c = Client();
  for (const auto& tc : cases) {
    httplib::Headers h;
    if (tc.auth) h.emplace("Authorization", *tc.auth);
    auto r = c.Get("/api/v1/backup/info", h);
    ASSERT_TRUE(r) << tc.name;
    EXPECT_EQ(r->status, tc.status) << tc.name;
    // The version and protocol headers are expected on refusals too, so a caller with a wrong key
    // can still read them.
    EXPECT_EQ(r->get_header_value("X-Tessik-Version"), "1.2.3-sim") << tc.name;
    EXPECT_EQ(r->get_header_value("X-Tessik-Protocol"), "1") << tc.name;
    if (tc.status == 401) {
      EXPECT_TRUE(nlohmann::json::parse(r->body)["error"].is_string()) << tc.name;
    }
  }

  // A new key replaces the old one while serving.
  std::string old = key_;
  // Issued through the home while the instance keeps running, so the next request must already be
  // judged by the new digest. key_ still holds the old key, which is why the headers are written
  // out here instead of using Auth.
  auto k = home_->IssueKey();
  ASSERT_TRUE(k);
  auto r = c.Get("/api/v1/backup/info", {{"Authorization", "Bearer " + old}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  r = c.Get("/api/v1/backup/info", {{"Authorization", "Bearer " + *k}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(SimTest, ConnectIsKeptInTheStateFileAndShownInInfo) {
  Serve();
  auto c = Client();
  auto r = c.Post("/api/v1/backup/connect", Auth(),
                  R"({"server_id":"srv1","server_url":"http://127.0.0.1:8080"})", "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // Read through the home and not over HTTP, to show that the values reached the state file.
  auto s = home_->Load();
  EXPECT_EQ(s->serverID, "srv1");
  EXPECT_EQ(s->serverURL, "http://127.0.0.1:8080");
  r = c.Get("/api/v1/backup/info", Auth());
  auto info = nlohmann::json::parse(r->body);
  EXPECT_EQ(info["server_id"], "srv1");
  // base_url is the instance's own address, not the server_url posted above.
  EXPECT_EQ(info["base_url"], inst_->URL());
}

// Posts the body in small pieces with chunked encoding, as the backup
// server streams it.
httplib::Result PostRestore(httplib::Client& c, const httplib::Headers& h,
                            const std::string& body) {
  // No length is given, which is what makes httplib send chunks. The callback holds body by
  // reference; that works because Post returns only after the exchange has ended.
  return c.Post(
      "/api/v1/backup/restore", h,
      [&](std::size_t offset, httplib::DataSink& sink) {
        // Also ends an empty body, at offset 0, without a single write.
        if (offset >= body.size()) {
          sink.done();
          return true;
        }
        // A body of 100000 bytes goes out as 12 pieces of 8192 and one of 1696. A failed write
        // returns false, which stops the sending.
        return sink.write(body.data() + offset, std::min<std::size_t>(8192, body.size() - offset));
      },
      "");
}

// path -> size, digest, mode and mtime of every listed file. unpacked: the
// mode as the archive reader creates it (group and other write bits off,
// owner read and write on).
std::map<std::string, std::string> Listing(const nlohmann::json& m, bool unpacked = false) {
  std::map<std::string, std::string> out;
  for (const auto& e : m["files"]) {
    uint32_t mode = e["mode"].get<uint32_t>() & 0777;
    // For example 0664 becomes 0644, 0775 becomes 0755 and 0440 becomes 0640.
    if (unpacked) mode = (mode & 0755) | 0600;
    out[e["path"]] = std::to_string(e["size"].get<int64_t>()) + " " +
                     e["sha256"].get<std::string>() + " " + std::to_string(mode) + " " +
                     std::to_string(e["mtime"].get<int64_t>());
  }
  return out;
}

// Holds a restarting instance down until the test lets it come back.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Returns once the gate is open or a stop is requested, so an instance that is being stopped is
  // not held here. The gate stays open, so later waits return at once.
  void Wait(std::stop_token st) {
    std::unique_lock lock(mu_);
    // Waiting on a stop token needs condition_variable_any; the plain condition_variable has no
    // such overload.
    cv_.wait(lock, st, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool open_ = false;
};

TEST_F(SimTest, RestoreSwapsTheTreeAndRestarts) {
  fs::path a = dir_ / "a";
  ASSERT_TRUE(Seed(a, 1));
  // Tree A is compared as a whole afterwards, so this file would show up if the restore merged the
  // trees instead of swapping them.
  Put(home_->Instance(), "data/repos/old/only-here", "old");
  Gate gate;
  // The gate ignores the hour it is given. If that delay were really waited out, the WaitUp of 60
  // s below would fail.
  Serve(1h, [&](std::stop_token st, Duration) { gate.Wait(st); });
  std::string id = home_->Load()->instanceID;
  int port = inst_->Port();

  // Tree A as the stand-in itself would list it.
  Tessik other(a, "k");
  ASSERT_TRUE(other.Start());
  httplib::Client oc("127.0.0.1", other.Port());
  auto om = oc.Get("/api/v1/backup/manifest", {{"Authorization", "Bearer k"}});
  ASSERT_TRUE(om);
  // Listed as unpacked, because packing and unpacking changes modes while size, digest and mtime
  // must survive.
  auto want = Listing(nlohmann::json::parse(om->body), true);
  other.Stop();
  // Guards against a seed so small that the comparison would prove little.
  ASSERT_GT(want.size(), 20u);

  StringWriter archive;
  ASSERT_TRUE(archive::WriteTarGz(archive, a));
  mirror::Remote remote;
  remote.BaseURL = inst_->URL();
  remote.Key = key_;
  remote.Timings = {10ms, 1s, 10ms};
  // A client that has a kept-alive connection from before the restore.
  mirror::Remote watcher;
  watcher.BaseURL = remote.BaseURL;
  watcher.Key = key_;
  watcher.Timings = remote.Timings;
  // Opens the watcher's connection before the restore starts.
  ASSERT_TRUE(watcher.Info({}));
  auto r = remote.Restore({}, [&](Writer& w) { return w.Write(archive.out); });
  ASSERT_TRUE(r) << r.error().Message();

  // Down while it restarts, for every client: no connection from before
  // the restore is answered any more.
  for (const mirror::Remote* c : {&remote, &watcher}) {
    // The gate is still closed, so each wait must run out. The message prefix, Dutch for "Tessik
    // did not come back", tells this from other errors.
    auto down = c->WaitUp({}, 200ms);
    ASSERT_FALSE(down);
    EXPECT_TRUE(down.error().Message().starts_with("Tessik kwam niet terug"))
        << down.error().Message();
  }
  gate.Open();
  auto up = remote.WaitUp({}, 60s);
  ASSERT_TRUE(up) << up.error().Message();
  // The port has to stay the same, or the base URL the clients hold would no longer lead to the
  // instance.
  EXPECT_EQ(inst_->Port(), port);

  EXPECT_EQ(Listing(Manifest()), want);
  EXPECT_EQ(home_->Load()->instanceID, id) << "the instance id lives outside the tree";
  // This is where a restore sets the live tree aside;
  // ACrashBetweenTheRenamesOfARestoreLosesNothing starts from such a leftover.
  EXPECT_FALSE(fs::exists(home_->Dir() / "instance.old"));
  EXPECT_EQ(inst_->Restores(), 1);
}

TEST_F(SimTest, AFailedRestoreLeavesTheOldTree) {
  fs::path a = dir_ / "a";
  Put(a, "data/repos/x/y", std::string(300000, 'y'));
  Put(a, "state/tessik.db", "new db");
  StringWriter good;
  ASSERT_TRUE(archive::WriteTarGz(good, a));

  Put(home_->Instance(), "state/tessik.db", "old db");
  Serve(1s);
  // Taken once, before the first bad upload, and compared again after each one.
  auto before = Listing(Manifest());

  struct Case {
    const char* name;
    std::string body;
  };
  std::vector<Case> cases = {
      {"not gzip", std::string(100000, 'z')},
      {"cut short", good.out.substr(0, good.out.size() / 2)},
      {"empty", ""},
  };
  auto c = Client();
  for (const auto& tc : cases) {
    auto res = PostRestore(c, Auth(), tc.body);
    ASSERT_TRUE(res) << tc.name;
    EXPECT_GE(res->status, 400) << tc.name;
    auto j = nlohmann::json::parse(res->body, nullptr, false);
    EXPECT_TRUE(j.is_object() && j["error"].is_string()) << tc.name << ": " << res->body;
    // Also shows that the instance still answers after the refusal.
    EXPECT_EQ(Listing(Manifest()), before) << tc.name;
  }
  EXPECT_EQ(inst_->Restores(), 0);
  // A failed upload must not leave a directory entry starting with restore- in the home either.
  for (const auto& e : fs::directory_iterator(home_->Dir())) {
    EXPECT_FALSE(e.path().filename().string().starts_with("restore-")) << e.path();
  }
}

// The backup server's side of a signed call, with the project's Verify.
TEST_F(SimTest, ACrashBetweenTheRenamesOfARestoreLosesNothing) {
  // The live tree was renamed aside and the new one never came in.
  Put(dir_ / "home/instance.old", "state/tessik.db", "levend");
  Serve();
  // By the time Serve returns, the tree set aside must be back in its normal place.
  EXPECT_EQ(ReadAll(home_->Instance() / "state/tessik.db"), "levend");
  EXPECT_FALSE(fs::exists(dir_ / "home/instance.old"));
}

TEST(SignedCallTest, VerifiesOnTheBackupServer) {
  const std::string key = "tbkp_0123456789abcdef";
  httplib::Server svr;
  std::mutex mu;
  // Filled on the server's threads, hence the mutex.
  std::vector<std::string> seen;
  auto check = [&](const httplib::Request& req, httplib::Response& res) {
    protocol::Headers h;
    for (const auto& [k, v] : req.headers) h.Add(k, v);
    auto r = protocol::Verify({req.method, req.path, h}, protocol::SigningSecret(key), req.body,
                              Time::Now());
    std::lock_guard lock(mu);
    // Records the verdict next to the headers and body, so the final comparison covers what was
    // sent as well as whether it verified.
    seen.push_back(req.method + " " + req.path + " " + (r ? "ok" : r.error().Message()) + " " +
                   h.Get("X-Tessik-Instance") + " " + h.Get("X-Tessik-Protocol") + " " + req.body);
    res.status = r ? 200 : 401;
  };
  svr.Post("/api/v1/notify", check);
  svr.Post("/api/v1/rollback", check);
  svr.Get("/api/v1/status", check);
  int port = svr.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread t([&] { svr.listen_after_bind(); });

  // The URL ends in a slash and the paths begin with one; the recorded paths show that the two are
  // joined without doubling it. The 2 in Peer is what arrives as X-Tessik-Protocol.
  Caller c{"http://127.0.0.1:" + std::to_string(port) + "/", protocol::SigningSecret(key), "inst1",
           protocol::Peer{2, 1, "sim"}};
  struct Case {
    std::string method, path, body;
    long status;
  };
  std::vector<Case> cases = {
      {"POST", "/api/v1/notify", "", 200},
      {"POST", "/api/v1/rollback", R"({"archive":"tessik-20260101T000000Z.tar.gz"})", 200},
      {"GET", "/api/v1/status", "", 200},
  };
  for (const auto& tc : cases) {
    auto r = SignedCall(c, tc.method, tc.path, tc.body);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->status, tc.status) << tc.path;
  }
  Caller wrong = c;
  wrong.secret = protocol::SigningSecret("tbkp_other");
  auto r = SignedCall(wrong, "POST", "/api/v1/notify", "");
  // A 401 is still a successful call: SignedCall gives the status and leaves judging it to the
  // caller.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);

  // After the join no handler runs any more, so seen can be read without the lock.
  svr.stop();
  t.join();
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "POST /api/v1/notify ok inst1 2 ",
                      "POST /api/v1/rollback ok inst1 2 "
                      R"({"archive":"tessik-20260101T000000Z.tar.gz"})",
                      "GET /api/v1/status ok inst1 2 ",
                      "POST /api/v1/notify handtekening klopt niet inst1 2 ",
                  }));
}

// Runs the tessik-sim program with arguments that hold no single quote.
struct Ran {
  // Stays -1 when the command could not be started or did not exit normally.
  int status = -1;
  std::string out, err;
};
Ran RunSim(const std::vector<std::string>& args, const fs::path& errFile) {
  std::string cmd = TESSIK_SIM_BIN;
  // The quotes keep the shell away from the braces and double quotes of JSON and the question mark
  // of a query.
  for (const auto& a : args) cmd += " '" + a + "'";
  // popen hands back standard output only, so standard error goes through a file.
  cmd += " 2>'" + errFile.string() + "'";
  Ran ran;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return ran;
  char buf[4096];
  // Reads to the end before pclose, so the program is not cut off while it still writes.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) ran.out.append(buf, n);
  int st = ::pclose(p);
  ran.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  ran.err = ReadAll(errFile);
  return ran;
}

TEST_F(SimTest, CallSignsAnyActionAndPrintsTheReply) {
  auto k = home_->IssueKey();
  ASSERT_TRUE(k) << k.error().Message();
  const std::string secret = protocol::SigningSecret(*k);

  // The backup server's side, with the project's Verify.
  httplib::Server svr;
  std::mutex mu;
  std::vector<std::string> seen;
  auto check = [&](const httplib::Request& req, httplib::Response& res) {
    protocol::Headers h;
    for (const auto& [name, v] : req.headers) h.Add(name, v);
    // Verify gets the decoded path, while the record below keeps the raw target with its escapes
    // and query.
    auto r = protocol::Verify({req.method, req.path, h}, secret, req.body, Time::Now());
    {
      std::lock_guard lock(mu);
      seen.push_back(req.method + " " + req.target + " " + (r ? "ok" : r.error().Message()) + " " +
                     req.body);
    }
    if (req.path == "/api/v1/admin/sync") {
      res.status = 409;
      res.set_content(R"({"error":"er loopt al een synchronisatie"})", "application/json");
    } else {
      res.set_content(R"({"ok":true})", "application/json");
    }
  };
  svr.Put("/api/v1/admin/config", check);
  svr.Delete(R"(/api/v1/admin/archives/([^/]+))", check);
  svr.Post("/api/v1/admin/sync", check);
  int port = svr.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread t([&] { svr.listen_after_bind(); });
  // Declared after the server and the thread, so it is destroyed first and also runs when an
  // ASSERT leaves the test early. Destroying a thread that was not joined would end the whole
  // process.
  struct Stopper {
    httplib::Server& s;
    std::thread& t;
    ~Stopper() {
      s.stop();
      t.join();
    }
  } stopper{svr, t};
  // Writes the address straight into the state file, where the program finds it; no connect call
  // is needed.
  ASSERT_TRUE(home_->Update(
      [&](SimState& s) { s.serverURL = "http://127.0.0.1:" + std::to_string(port); }));

  const std::string home = "--home=" + home_->Dir().string();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{"call", "PUT", "/api/v1/admin/config", R"({"archive_interval":"12h"})", home},
       0,
       "{\"ok\":true}\n",
       ""},
      // Method in any case; the signature covers the decoded path.
      {{"call", "delete", "/api/v1/admin/archives/tessik%2D20260101T000000Z.tar.gz", home},
       0,
       "{\"ok\":true}\n",
       ""},
      // The query is not signed; a refusal is reported like the other calls'.
      {{"call", "POST", "/api/v1/admin/sync?wait=1", home},
       1,
       "",
       "tessik-sim: backup server antwoordde 409: er loopt al een synchronisatie\n"},
      {{"call", "PUT", "/api/v1/admin/config", "{kapot", home},
       2,
       "",
       "tessik-sim: call: geen geldige JSON\n(tessik-sim --help toont de opdrachten)\n"},
      {{"call", "GET", home},
       2,
       "",
       "tessik-sim: call: geef METHODE, PAD en eventueel JSON\n"
       "(tessik-sim --help toont de opdrachten)\n"},
  };
  for (const auto& c : cases) {
    // Reads the second and third argument, so every case needs at least three; in the last one the
    // third is the home option.
    SCOPED_TRACE(c.args[1] + " " + c.args[2]);
    Ran ran = RunSim(c.args, dir_ / "stderr");
    // 0 is an accepted call, 1 a refusal by the server and 2 a command line that was rejected.
    EXPECT_EQ(ran.status, c.status);
    EXPECT_EQ(ran.out, c.out);
    EXPECT_EQ(ran.err, c.err);
  }
  // The server is still running here, so the lock is needed. It is released before stopper stops
  // the server, as locals are destroyed in reverse order.
  std::lock_guard lock(mu);
  // Three entries for five cases: the two that ended with status 2 sent nothing.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      R"(PUT /api/v1/admin/config ok {"archive_interval":"12h"})",
                      "DELETE /api/v1/admin/archives/tessik%2D20260101T000000Z.tar.gz ok ",
                      "POST /api/v1/admin/sync?wait=1 ok ",
                  }));
}

TEST(KeysTest, NewKeysHaveThePrefixAndDiffer) {
  auto a = NewKey();
  auto b = NewKey();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->starts_with("tbkp_"));
  // The prefix tbkp_ takes 5 characters and 48 follow, 53 in all.
  EXPECT_EQ(a->size(), 5u + 48u);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(KeyMatches(*a, KeyDigest(*a)));
  EXPECT_FALSE(KeyMatches(*b, KeyDigest(*a)));
  // An empty digest must match no key, rather than count as nothing to check.
  EXPECT_FALSE(KeyMatches(*a, ""));
}

}  // namespace
}  // namespace tb::sim
