#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/log.h"
#include "base/time.h"
#include "config/config.h"
#include "server/api.h"
#include "server/server.h"
#include "tessik.h"
#include "testutil/fakeenv.h"
#include "testutil/tempdir.h"

namespace tb::server {

namespace testing {

// The private state a test looks at or arranges.
struct Peek {
  static int64_t syncs(Server& s) {
    MutexLock l(s.mu_);
    return s.syncs_;
  }
  static int64_t notifies(Server& s) {
    MutexLock l(s.mu_);
    return s.notifies_;
  }
  static Time lastSync(Server& s) {
    MutexLock l(s.mu_);
    return s.lastSync_;
  }
  static std::string lastSyncErr(Server& s) {
    MutexLock l(s.mu_);
    return s.lastSyncErr_;
  }
  static mirror::Stats lastStats(Server& s) {
    MutexLock l(s.mu_);
    return s.lastStats_;
  }
  static Time lastArchive(Server& s) {
    MutexLock l(s.mu_);
    return s.lastArchive_;
  }
  static std::string archiveErr(Server& s) {
    MutexLock l(s.mu_);
    return s.archiveErr_;
  }
  static RollbackStatus rollback(Server& s) {
    MutexLock l(s.mu_);
    return s.rollback_;
  }
  static std::string serverID(Server& s) { return s.serverID_; }
  static bool restartPending(Server& s) {
    MutexLock l(s.mu_);
    return s.restartPending_;
  }
  static config::Overlay settings(Server& s) {
    MutexLock l(s.mu_);
    return s.settings_;
  }
  static int64_t rate(Server& s) { return throttle::Limiter::Rate(s.limiter_.get()); }
  static void setRate(Server& s, int64_t r) { throttle::Limiter::SetRate(s.limiter_.get(), r); }
  static mirror::Mirror& mutableMirror(Server& s) { return s.mirror_; }
  // Waits for the task of the last rollback that was started to end.
  static void joinRollback(Server& s) {
    std::jthread t;
    {
      MutexLock l(s.rollbackTaskMu_);
      t = std::move(s.rollbackTask_);
    }
    if (t.joinable()) t.join();
  }
  static bool kickPending(Server& s) { return s.kickPending(); }
  static archive::Store& store(Server& s) { return s.archives_; }
  static archive::CheckBook& checks(Server& s) { return *s.checks_; }
  static void proveLeftOver(Server& s, std::stop_token st) { s.proveLeftOver(std::move(st)); }
  static const mirror::Mirror& mirror(Server& s) { return s.mirror_; }
  static WorkLock& work(Server& s) { return s.work_; }
  // Waits until a thread waits for the work lock to be free (WaitFree).
  static void awaitGivingWay(Server& s) {
    for (;;) {
      {
        MutexLock l(s.work_.mu_);
        if (s.work_.givingWay_ > 0) return;
      }
      std::this_thread::yield();
    }
  }
  // Whether the work lock is free now: taken and given back, never waited for.
  static bool workFree(Server& s) {
    std::stop_source stopped;
    stopped.request_stop();
    if (!s.work_.TryLock(stopped.get_token())) return false;
    s.work_.unlock();
    return true;
  }
  // Whether both loops have been asked to stop.
  static bool loopsStopping(Server& s) {
    return s.syncThread_.get_stop_token().stop_requested() &&
           s.archiveThread_.get_stop_token().stop_requested();
  }

  // The helpers behind the operations, called on their own.
  static void syncLoop(Server& s, std::stop_token st) { s.syncLoop(std::move(st)); }
  static void archiveLoop(Server& s, std::stop_token st) { s.archiveLoop(std::move(st)); }
  static Duration tick(Server& s) { return s.tick(); }
  static uint64_t minFree(Server& s) { return s.minFree(); }
  static void setTessik(Server& s, const protocol::Peer& p) { s.setTessik(p); }
  static Result<void> checkCompat(Server& s, std::stop_token st, const mirror::Remote& r) {
    return s.checkCompat(std::move(st), r);
  }
  static mirror::Remote remote(Server& s, std::string_view url, std::string_view key) {
    return s.remote(url, key);
  }
  static void setRollback(Server& s, std::string state, std::string archive, std::string err,
                          Time at) {
    s.setRollback(std::move(state), std::move(archive), std::move(err), at);
  }
  static void offsiteAfterWipe(Server& s, std::string_view oldInstance,
                               std::string_view newInstance) {
    s.offsiteAfterWipe(oldInstance, newInstance);
  }
};

}  // namespace testing

using testing::Peek;

// The service's environment in these tests: the loops wait on a clock
// that moves only when the test says so (each wait is recorded; the test
// waits for the next one, looks at what the loop asked for, and moves the
// clock to end it), while the calls to the peer keep their real pauses and
// limits.
using FakeClock = testutil::FakeEnv;

// A fresh data directory, a configuration pointing at it, a captured log
// and an in-process peer serving peer/.
class ServerTest : public ::testing::Test {
 protected:
  static constexpr const char* kKey = "tbkp_sleutel";
  static constexpr const char* kInstance = "sim-instance";

  // The names of the archives the store lists, newest first.
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    auto list = Peek::store(*srv).List();
    EXPECT_TRUE(list);
    if (list) {
      for (const auto& a : *list) out.push_back(a.Name);
    }
    return out;
  }

  void SetUp() override {
    root = tmp_.path();
    dataDir = root / "data";
    peerDir = root / "peer";
    std::filesystem::create_directories(peerDir);
    cfg.Defaults();
    cfg.DataDir = dataDir.string();
    cfg.MinFreeMB = 0;
    log = std::make_shared<Logger>(logText, &clock);
  }
  void TearDown() override {
    srv.reset();
    peer.reset();
  }

  // Starts the peer; its address and key become the pairing in state.json.
  void Pair() {
    peer = std::make_unique<sim::Tessik>(peerDir, kKey);
    ASSERT_TRUE(peer->Start());
    WriteState(State{peer->URL(), kKey, kInstance, Time::FromUnix(1700000000, 0)});
  }
  void WriteState(const State& s) {
    ASSERT_TRUE(MakeDirs(dataDir, 0750));
    ASSERT_TRUE(SaveState(dataDir, s));
  }

  // New with opts on the fake clock, into srv.
  ::testing::AssertionResult Start() {
    Options o = opts;
    o.Env = &clock;
    auto s = Server::New(cfg, log, std::move(o));
    if (!s) return ::testing::AssertionFailure() << s.error().Message();
    srv = std::move(*s);
    return ::testing::AssertionSuccess();
  }
  // The handlers on srv.
  Api api() { return Api(*srv); }

  void PeerFile(const std::string& rel, const std::string& content) {
    std::filesystem::path p = peerDir / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  void File(const std::filesystem::path& p, const std::string& content) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  // An archive file with its modification time set to t.
  void ArchiveFile(const std::string& name, Time t, const std::string& content = "x") {
    std::filesystem::path p = dataDir / "archives" / name;
    File(p, content);
    struct timespec ts[2] = {t.ToTimespec(), t.ToTimespec()};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
  }
  // A mirror of one file with a matching index, as a sync leaves it.
  void SeedMirror() {
    File(dataDir / "mirror" / "data" / "repos" / "a" / "r.git" / "HEAD", "ref: refs/heads/main\n");
    File(
        dataDir / "mirror.index.json",
        R"({"data/repos/a/r.git/HEAD":{"path":"data/repos/a/r.git/HEAD","size":21,"mtime":0,"mode":420}})");
  }

  // Every entry below dir: relative path -> what it is (a directory, a link
  // and its target, or a file's permission bits and content), so that two
  // snapshots differ when anything below dir changed.
  static std::map<std::string, std::string> Snapshot(const std::filesystem::path& dir) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(dir, ec), end; !ec && it != end;
         it.increment(ec)) {
      std::string rel = it->path().lexically_relative(dir).generic_string();
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) != 0) {
        out[rel] = "?";
      } else if (S_ISDIR(st.st_mode)) {
        out[rel] = "dir";
      } else if (S_ISLNK(st.st_mode)) {
        out[rel] = "link " + std::filesystem::read_symlink(it->path()).string();
      } else {
        std::ifstream in(it->path(), std::ios::binary);
        std::ostringstream data;
        data << in.rdbuf();
        out[rel] = std::to_string(st.st_mode & 07777) + " " + data.str();
      }
    }
    return out;
  }

  // The regular files below dir: relative path -> content.
  static std::map<std::string, std::string> Files(const std::filesystem::path& dir) {
    std::map<std::string, std::string> out;
    for (auto& [rel, what] : Snapshot(dir)) {
      if (what == "dir" || what.starts_with("link ")) continue;
      out[rel] = what.substr(what.find(' ') + 1);
    }
    return out;
  }

  // Flips every bit of the byte in the middle of the file at p, as a bad
  // sector would.
  static void FlipMiddleByte(const std::filesystem::path& p) {
    std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
    ASSERT_TRUE(f) << p;
    f.seekg(0, std::ios::end);
    std::streamoff mid = f.tellg() / 2;
    f.seekg(mid);
    char b = 0;
    f.get(b);
    f.seekp(mid);
    f.put(static_cast<char>(~b));
  }

  std::string Log() const { return logText.str(); }
  int Count(const std::string& needle) const {
    std::string text = Log();
    int n = 0;
    for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
  }

  testutil::TempDir tmp_;  // first: removed after the server and the peer are gone
  std::filesystem::path root, dataDir, peerDir;
  config::Config cfg;
  Options opts;  // what Start gives New besides the fake clock
  std::ostringstream logText;
  std::shared_ptr<Logger> log;
  // Sat 2026-05-02 10:00:00 UTC: archive names come from this clock.
  FakeClock clock{Time::FromUnix(1777716000, 0), FakeClock::PauseMode::Real,
                  FakeClock::SteadyMode::Real};
  std::unique_ptr<sim::Tessik> peer;
  std::unique_ptr<Server> srv;
};

}  // namespace tb::server
