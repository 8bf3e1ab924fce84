// The real service killed with SIGKILL at random moments of a sync, an
// archive run and a settings change, then started again: it starts, the
// mirror and its index describe the same files (or the next sync brings
// them in line without fetching again what was complete), every listed
// archive extracts completely, and settings.yml and state.json are each
// the old or the new whole file. The moment is drawn uniformly over the
// span the operation took uncut in the same test.

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "base/hash.h"
#include "e2e/service.h"
#include "fault/mode.h"

namespace tb::e2e {
namespace {

using Clock = std::chrono::steady_clock;
using fault::Replay;

std::string Us(Clock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(d).count()) + "us";
}

class Crash : public Service {
 protected:
  // A generator of its own per operation, so that one operation's cases
  // replay without running the others.
  std::mt19937_64 Generator(uint64_t op) { return std::mt19937_64(fault::Seed() * 31 + op); }

  Clock::duration Draw(std::mt19937_64& gen, Clock::duration span) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(span).count();
    return std::chrono::microseconds(std::uniform_int_distribution<int64_t>(0, us)(gen));
  }

  // The data directory as the baseline holds it.
  void Reset(const fs::path& baseline) {
    fs::remove_all(data);
    ASSERT_TRUE(CopyAll(baseline, data));
  }

  // Waits for `after`, then kills the service; request (if any) runs
  // meanwhile, as a client that sees the connection drop.
  void KillAfter(Clock::duration after, const std::function<void()>& request = nullptr) {
    std::thread client;
    if (request) client = std::thread(request);
    std::this_thread::sleep_for(after);  // the moment of the kill, not a wait for an event
    svc->Signal(SIGKILL);
    std::optional<int> status = svc->Wait();
    if (client.joinable()) client.join();
    EXPECT_EQ(status, 128 + SIGKILL);
  }

  // Each listed archive reads to its end and holds exactly want.
  void ExpectListedArchivesWhole(const std::map<std::string, std::string>& want,
                                 const std::string& replay) {
    HttpReply r = Admin("GET", "archives");
    ASSERT_EQ(r.status, 200) << r.body;
    const Json listed = Json::parse(r.body, nullptr, false);
    ASSERT_TRUE(listed.contains("archives")) << r.body;
    for (const Json& a : listed["archives"]) {
      std::string name = a["name"];
      fs::path out = tmp.path() / "extracted";
      fs::remove_all(out);
      fs::create_directories(out);
      Ran tar = RunToEnd({"/bin/tar", "-xzf", (data / "archives" / name).string(), "-C", out});
      EXPECT_EQ(tar.status, 0) << replay << ": " << name << " " << tar.err;
      EXPECT_EQ(Tree(out), want) << replay << ": " << name;
    }
    std::error_code none;  // no archives directory: nothing left either
    for (const auto& e : fs::directory_iterator(data / "archives", none)) {
      EXPECT_FALSE(e.path().filename().string().ends_with(".partial"))
          << replay << ": left at start: " << e.path();
    }
  }

  static void ExpectOldOrNew(const fs::path& p, const std::string& before, const std::string& after,
                             const std::string& replay) {
    std::string now = ReadFile(p);
    EXPECT_TRUE(now == before || now == after) << replay << ": " << p << " is torn:\n" << now;
  }
};

// The files mirror.index.json vouches for: each is in the mirror with the
// size and digest it gives, or the mirror already holds what the instance
// now has there (replaced or removed by the sync, ahead of the index).
// Returns the inode of each file that is complete and current, which the
// next sync must leave alone.
std::map<std::string, ino_t> Vouched(const fs::path& data,
                                     const std::map<std::string, std::string>& instance,
                                     const std::string& replay) {
  std::map<std::string, ino_t> kept;
  Json idx = Json::parse(ReadFile(data / "mirror.index.json"), nullptr, false);
  EXPECT_TRUE(idx.is_object()) << replay << ": the index is unreadable";
  if (!idx.is_object()) return kept;
  auto mirror = Tree(data / "mirror");
  for (const auto& [path, e] : idx.items()) {
    auto file = mirror.find(path);
    auto current = instance.find(path);
    bool described = file != mirror.end() &&
                     static_cast<int64_t>(file->second.size()) == e.value("size", int64_t{-1}) &&
                     Sha256Hex(file->second) == e.value("sha256", std::string());
    bool ahead = current == instance.end()
                     ? file == mirror.end()
                     : file != mirror.end() && file->second == current->second;
    EXPECT_TRUE(described || ahead) << replay << ": the index vouches for " << path;
    if (described && current != instance.end() && file->second == current->second) {
      struct stat st {};
      if (::lstat((data / "mirror" / path).c_str(), &st) == 0) kept[path] = st.st_ino;
    }
  }
  return kept;
}

// The index describes exactly the files of the mirror, sizes and digests.
void ExpectIndexDescribesMirror(const fs::path& data, const std::string& replay) {
  auto mirror = Tree(data / "mirror");
  Json idx = Json::parse(ReadFile(data / "mirror.index.json"), nullptr, false);
  ASSERT_TRUE(idx.is_object()) << replay;
  std::map<std::string, std::string> described, actual;
  for (const auto& [path, e] : idx.items()) {
    described[path] = std::to_string(e.value("size", int64_t{-1})) + " " + e.value("sha256", "");
  }
  for (const auto& [path, content] : mirror) {
    actual[path] = std::to_string(content.size()) + " " + Sha256Hex(content);
  }
  EXPECT_EQ(Differences(described, actual), "") << replay;
}

// A sync that adds a few thousand files, replaces some and removes one.
TEST_F(Crash, DuringASync) {
  Sim sim;
  ASSERT_NO_FATAL_FAILURE(sim.Setup(tmp.path() / "sim"));
  ASSERT_NO_FATAL_FAILURE(sim.Serve());
  ASSERT_NO_FATAL_FAILURE(StartService(Config()));
  ASSERT_NO_FATAL_FAILURE(SetPublicURL());
  ASSERT_NO_FATAL_FAILURE(PairAndSync(sim));
  StopService();
  const fs::path baseline = tmp.path() / "baseline";
  ASSERT_TRUE(CopyAll(data, baseline));

  const fs::path bulk = sim.home / "instance" / "data" / "repos" / "veel";
  const int files = fault::LongRun() ? 3000 : 1000;
  for (int i = 0; i < files; ++i) {
    WriteFile(
        bulk / std::to_string(i % 40) / (std::to_string(i) + ".txt"),
        std::string(static_cast<std::size_t>(100 + i % 900), static_cast<char>('a' + i % 26)));
  }
  auto seeded = sim.Files();
  int replaced = 0;
  for (const auto& [path, content] : seeded) {
    if (replaced == 10) break;
    if (path.starts_with("data/repos/veel/")) continue;
    WriteFile(sim.home / "instance" / path, content + "vervangen\n");
    ++replaced;
  }
  fs::remove(sim.home / "instance" / seeded.rbegin()->first);
  const auto want = sim.Files();

  // Uncut, for the span and the files afterwards.
  ASSERT_NO_FATAL_FAILURE(Reset(baseline));
  ASSERT_NO_FATAL_FAILURE(StartService(Config()));
  const std::string stateBefore = ReadFile(data / "state.json");
  auto t0 = Clock::now();
  ASSERT_TRUE(svc->WaitLine("msg=sync ")) << svc->Out();
  const auto span = Clock::now() - t0;
  ASSERT_EQ(Tree(data / "mirror"), want);
  const std::string stateAfter = ReadFile(data / "state.json");
  StopService();

  auto gen = Generator(1);
  const int rounds = fault::Rounds(3, 20);
  int fetchedAgain = 0;
  for (int round = 0; round < rounds; ++round) {
    ASSERT_NO_FATAL_FAILURE(Reset(baseline));
    ASSERT_NO_FATAL_FAILURE(StartService(Config()));
    auto at = Draw(gen, span);
    const std::string replay = Replay("op=sync round " + std::to_string(round) + " kill after " +
                                      Us(at) + " of " + Us(span));
    SCOPED_TRACE(replay);
    ASSERT_NO_FATAL_FAILURE(KillAfter(at));
    ExpectOldOrNew(data / "state.json", stateBefore, stateAfter, replay);
    auto kept = Vouched(data, want, replay);

    ASSERT_NO_FATAL_FAILURE(StartService(Config()));
    HttpReply synced = Admin("POST", "sync");  // after the one the start began
    ASSERT_EQ(synced.status, 200) << replay << synced.body;
    EXPECT_EQ(Tree(data / "mirror"), want) << replay;
    ExpectIndexDescribesMirror(data, replay);
    EXPECT_EQ(svc->Out().find("opnieuw opgehaald"), std::string::npos) << replay << svc->Out();
    for (const auto& [path, inode] : kept) {
      struct stat st {};
      EXPECT_EQ(::lstat((data / "mirror" / path).c_str(), &st), 0) << replay << path;
      if (st.st_ino != inode) ++fetchedAgain;
      EXPECT_EQ(st.st_ino, inode) << replay << ": fetched again: " << path;
    }
    ExpectOldOrNew(data / "state.json", stateBefore, stateAfter, replay);
    ASSERT_NO_FATAL_FAILURE(ExpectListedArchivesWhole(want, replay));
    StopService();
    int64_t fetched = 0;  // by the syncs after the start, from their log lines
    std::string out = svc->Out();
    for (std::size_t p = 0; (p = out.find("msg=sync ", p)) != std::string::npos; ++p) {
      fetched += std::stoll("0" + LogValue(out.substr(p, out.find('\n', p) - p), "downloaded"));
    }
    std::printf("[crash] sync killed after %s: %zu files vouched for and kept, %lld fetched\n",
                Us(at).c_str(), kept.size(), static_cast<long long>(fetched));
    std::fflush(stdout);
  }
  std::printf("[crash] sync: %d kills over %s, %d complete files fetched again\n", rounds,
              Us(span).c_str(), fetchedAgain);
  std::fflush(stdout);
  sim.Stop();
}

// An archive run of a mirror big enough to take a while to pack.
TEST_F(Crash, DuringAnArchiveRun) {
  Sim sim;
  ASSERT_NO_FATAL_FAILURE(sim.Setup(tmp.path() / "sim"));
  // Bytes that do not compress, so that packing takes a measurable span.
  std::mt19937_64 bytes(7);
  for (int i = 0; i < 64; ++i) {
    std::string content(64 * 1024, '\0');
    for (char& c : content) c = static_cast<char>(bytes());
    WriteFile(sim.home / "instance" / "data" / "releases" / "groot" / (std::to_string(i) + ".bin"),
              content);
  }
  ASSERT_NO_FATAL_FAILURE(sim.Serve());
  ASSERT_NO_FATAL_FAILURE(StartService(Config()));
  ASSERT_NO_FATAL_FAILURE(SetPublicURL());
  ASSERT_NO_FATAL_FAILURE(PairAndSync(sim));
  const auto mirror = Tree(data / "mirror");
  ASSERT_EQ(mirror, sim.Files());
  StopService();
  // Unpaired, so that no sync at start changes what an archive holds.
  Json state = Json::parse(ReadFile(data / "state.json"));
  state["key"] = "";
  WriteFile(data / "state.json", state.dump(2));
  const std::string stateBefore = ReadFile(data / "state.json");
  const fs::path baseline = tmp.path() / "baseline";
  ASSERT_TRUE(CopyAll(data, baseline));

  ASSERT_NO_FATAL_FAILURE(StartService(Config()));
  auto t0 = Clock::now();
  ASSERT_FALSE(MakeArchive().empty());
  const auto span = Clock::now() - t0;
  ASSERT_NO_FATAL_FAILURE(ExpectListedArchivesWhole(mirror, Replay("op=archive uncut")));
  StopService();

  auto gen = Generator(2);
  const int rounds = fault::Rounds(3, 20);
  int listed = 0, cutShort = 0;  // archives finished / cut short by the kills
  for (int round = 0; round < rounds; ++round) {
    ASSERT_NO_FATAL_FAILURE(Reset(baseline));
    ASSERT_NO_FATAL_FAILURE(StartService(Config()));
    auto at = Draw(gen, span);
    const std::string replay = Replay("op=archive round " + std::to_string(round) + " kill after " +
                                      Us(at) + " of " + Us(span));
    SCOPED_TRACE(replay);
    ASSERT_NO_FATAL_FAILURE(KillAfter(at, [this] { (void)Admin("POST", "archive"); }));
    std::error_code none;
    for (const auto& e : fs::directory_iterator(data / "archives", none)) {
      cutShort += e.path().filename().string().ends_with(".partial") ? 1 : 0;
    }

    ASSERT_NO_FATAL_FAILURE(StartService(Config()));
    ASSERT_NO_FATAL_FAILURE(ExpectListedArchivesWhole(mirror, replay));
    listed += static_cast<int>(Json::parse(Admin("GET", "archives").body)["archives"].size());
    EXPECT_EQ(Tree(data / "mirror"), mirror) << replay;
    ExpectIndexDescribesMirror(data, replay);
    EXPECT_EQ(ReadFile(data / "state.json"), stateBefore) << replay;
    // The next run succeeds beside whatever the cut one left.
    ASSERT_FALSE(MakeArchive().empty()) << replay;
    ASSERT_NO_FATAL_FAILURE(ExpectListedArchivesWhole(mirror, replay));
    StopService();
  }
  std::printf("[crash] archive: %d kills over %s, %d cut short, %d finished and listed\n", rounds,
              Us(span).c_str(), cutShort, listed);
  std::fflush(stdout);
  sim.Stop();
}

// A settings change of several keys at once.
TEST_F(Crash, DuringASettingsChange) {
  Sim sim;
  ASSERT_NO_FATAL_FAILURE(sim.Setup(tmp.path() / "sim"));
  ASSERT_NO_FATAL_FAILURE(sim.Serve());
  ASSERT_NO_FATAL_FAILURE(StartService(Config()));
  ASSERT_NO_FATAL_FAILURE(SetPublicURL());
  ASSERT_NO_FATAL_FAILURE(PairAndSync(sim));
  StopService();
  const std::string settingsBefore = ReadFile(data / "settings.yml");
  const std::string stateBefore = ReadFile(data / "state.json");
  const fs::path baseline = tmp.path() / "baseline";
  ASSERT_TRUE(CopyAll(data, baseline));

  const Json change = {{"archive_interval", "7h"},
                       {"retention_days", "11"},
                       {"rate_limit_kib", "4096"},
                       {"full_sync_interval", "3h"},
                       {"min_sync_interval", "2s"}};
  ASSERT_NO_FATAL_FAILURE(StartService(Config()));
  auto t0 = Clock::now();
  HttpReply uncut = Admin("PUT", "config", change);
  const auto span = Clock::now() - t0;
  ASSERT_EQ(uncut.status, 200) << uncut.body;
  const std::string settingsAfter = ReadFile(data / "settings.yml");
  ASSERT_NE(settingsAfter, settingsBefore);
  const std::string stateAfter = ReadFile(data / "state.json");
  StopService();

  auto gen = Generator(3);
  const int rounds = fault::Rounds(3, 20);
  int changed = 0;
  for (int round = 0; round < rounds; ++round) {
    ASSERT_NO_FATAL_FAILURE(Reset(baseline));
    ASSERT_NO_FATAL_FAILURE(StartService(Config()));
    auto at = Draw(gen, span);
    const std::string replay = Replay("op=settings round " + std::to_string(round) +
                                      " kill after " + Us(at) + " of " + Us(span));
    SCOPED_TRACE(replay);
    ASSERT_NO_FATAL_FAILURE(KillAfter(at, [&] { (void)Admin("PUT", "config", change); }));
    ExpectOldOrNew(data / "settings.yml", settingsBefore, settingsAfter, replay);
    ExpectOldOrNew(data / "state.json", stateBefore, stateAfter, replay);

    // The next start runs with the whole file it finds.
    const bool isNew = ReadFile(data / "settings.yml") == settingsAfter;
    changed += isNew ? 1 : 0;
    ASSERT_NO_FATAL_FAILURE(StartService(Config()));
    EXPECT_EQ(Status()["archive_interval"], isNew ? "7h0m0s" : "24h0m0s") << replay;
    StopService();
  }
  std::printf("[crash] settings: %d kills over %s, %d found the new file\n", rounds,
              Us(span).c_str(), changed);
  std::fflush(stdout);
  sim.Stop();
}

}  // namespace
}  // namespace tb::e2e
