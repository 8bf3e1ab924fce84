// The real service killed with SIGKILL at random moments (and at its named
// steps) while it pairs with another instance and wipes, while it restores
// a new instance from its mirror, and while it rolls the instance back to
// an archive. After every kill it is started again and must have lost
// nothing: state.json is the old or the new file, every listed archive
// extracts, the mirror and its index agree (at once, or after the next sync
// without a wipe), and a push that was cut is never reported as done and
// leaves the earlier mirror in place.

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "e2e/service.h"
#include "fault/mode.h"

namespace tb::e2e {
namespace {

using fault::Replay;
using Clock = std::chrono::steady_clock;
using Micros = std::chrono::microseconds;

constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// Sends SIGKILL to a child after a delay, also when the operation under
// test has ended by then (a kill after it is a case too). The delay is the
// random moment under test, not a wait for something to happen.
class KillAfter {
 public:
  KillAfter(Child& c, Micros after)
      : thread_([&c, after] {
          std::this_thread::sleep_for(after);
          c.Signal(SIGKILL);
        }) {}
  ~KillAfter() { thread_.join(); }
  KillAfter(const KillAfter&) = delete;
  KillAfter& operator=(const KillAfter&) = delete;

 private:
  std::thread thread_;
};

// How one run is cut: at a random moment after its start, or at a named
// step of the service.
struct Cut {
  std::optional<Micros> after;
  std::string step;
  std::string Describe(std::string_view op) const {
    std::string at =
        after ? "kill after " + std::to_string(after->count() / 1000) + "ms" : "at step " + step;
    return "op=" + std::string(op) + " " + at;
  }
};

class PairingCrash : public Service {
 protected:
  void SetUp() override {
    TB_NEEDS_TEST_SWITCHES();
    Service::SetUp();
  }
  // A service paired with a, synced, with one archive of a's first state
  // and a mirror of a later one; b is another instance. Everything is
  // copied aside, so that each round starts from the same files.
  void Prepare() {
    ASSERT_NO_FATAL_FAILURE(a.Setup(tmp.path() / "a"));
    ASSERT_NO_FATAL_FAILURE(b.Setup(tmp.path() / "b"));
    WriteFile(b.home / "instance/data/repos/b/alleen-in-b.txt", "van instantie b\n");
    // Bytes that do not compress, so that a push and an unpacking take a
    // good part of each run and random moments land inside them.
    std::mt19937_64 bytes(42);
    std::string big(8 << 20, '\0');
    for (std::size_t i = 0; i + 8 <= big.size(); i += 8) {
      uint64_t v = bytes();
      std::memcpy(&big[i], &v, 8);
    }
    WriteFile(a.home / "instance/data/repos/a/groot.bin", big);
    ASSERT_NO_FATAL_FAILURE(a.Serve());
    ASSERT_NO_FATAL_FAILURE(b.Serve());
    ASSERT_NO_FATAL_FAILURE(StartService(Config()));
    ASSERT_NO_FATAL_FAILURE(SetPublicURL());
    ASSERT_NO_FATAL_FAILURE(PairAndSync(a));
    archiveFiles = a.Files();
    archive = MakeArchive();
    ASSERT_FALSE(archive.empty());
    WriteFile(a.home / "instance/data/repos/a/later.txt", "later\n");
    HttpReply synced = Admin("POST", "sync");
    ASSERT_EQ(synced.status, 200) << synced.body;
    StopService();
    ASSERT_EQ(Differences(Tree(data / "mirror"), a.Files()), "");
    previous = Tree(data / "mirror");
    previousIndex = ReadFile(data / "mirror.index.json");
    previousState = ReadFile(data / "state.json");
    ASSERT_TRUE(CopyAll(data, tmp.path() / "saved-data"));
    ASSERT_TRUE(CopyAll(a.home / "instance", tmp.path() / "saved-a"));
    ASSERT_TRUE(CopyAll(b.home / "instance", tmp.path() / "saved-b"));
  }

  // Back to the files that Prepare saved (the instances keep running; they
  // read their files on every request).
  void Reset() {
    for (auto [dir, saved] : {std::pair{data, tmp.path() / "saved-data"},
                              std::pair{a.home / "instance", tmp.path() / "saved-a"},
                              std::pair{b.home / "instance", tmp.path() / "saved-b"}}) {
      fs::remove_all(dir);
      ASSERT_TRUE(CopyAll(saved, dir));
    }
  }

  // Runs op on a freshly started service, cut as cut says, and waits for
  // the process to die.
  template <class Op>
  void RunCut(const Cut& cut, Op&& op) {
    std::vector<std::string> env;
    if (!cut.after) env.push_back(kKillAt + "=" + cut.step);
    ASSERT_NO_FATAL_FAILURE(StartService(Config(), env));
    {
      std::optional<KillAfter> killer;
      if (cut.after) killer.emplace(*svc, *cut.after);
      op();
    }
    if (!cut.after) {
      // A named step that was never reached leaves the process running.
      svc->Signal(SIGKILL);
    }
    EXPECT_EQ(svc->Wait(), 128 + SIGKILL);
    EXPECT_FALSE(SanitizerReport(svc->Err())) << svc->Err();
  }

  // The time an uncut op takes, measured once in this run.
  template <class Op>
  Micros Span(Op&& op) {
    Reset();
    StartService(Config());
    auto start = Clock::now();
    op();
    auto span = std::chrono::duration_cast<Micros>(Clock::now() - start);
    StopService();
    return span;
  }

  std::vector<Cut> Cuts(Micros span, std::vector<std::string> steps) {
    std::mt19937_64 rng(fault::Seed());
    std::uniform_int_distribution<int64_t> at(0, span.count());
    std::vector<Cut> cuts;
    for (int i = 0; i < fault::Rounds(3, 20); ++i) cuts.push_back({Micros(at(rng)), ""});
    for (std::string& s : steps) cuts.push_back({std::nullopt, std::move(s)});
    return cuts;
  }

  // state.json is the file of before, or the whole new pairing with to.
  // Returns true for the new one.
  bool ExpectOldOrNewState(const Sim& to, const std::string& replay) {
    std::string now = ReadFile(data / "state.json");
    if (now == previousState) return false;
    Json j = Json::parse(now, nullptr, false);
    EXPECT_TRUE(j.is_object() && j.value("instance_id", "") == InstanceOf(to) &&
                j.value("key", "") == to.key && j.value("tessik_url", "") == to.url)
        << replay << "\nstate.json: " << now;
    return true;
  }

  std::string InstanceOf(const Sim& s) {
    Json st = Json::parse(ReadFile(s.home / "sim.json"), nullptr, false);
    return st.is_object() ? st.value("instance_id", "") : "";
  }

  // An instance that took a push restarts with it. Waits until every push
  // it began has ended: failed, or restarted and answering again.
  static void WaitSettled(Sim& s) {
    auto count = [&](std::string_view what) {
      std::string out = s.proc->Out();
      int n = 0;
      for (std::size_t p = out.find(what); p != std::string::npos; p = out.find(what, p + 1)) ++n;
      return n;
    };
    while (count("msg=\"herstel ontvangen\"") >
           count("msg=\"herstel mislukt\"") + count("msg=\"weer bereikbaar\"")) {
      ASSERT_TRUE(s.proc->WaitLine(" msg=")) << s.proc->Out();
    }
  }

  // Every archive that the service lists extracts completely.
  void ExpectArchivesExtract(const std::string& replay) {
    HttpReply r = Admin("GET", "archives");
    ASSERT_EQ(r.status, 200) << replay << r.body;
    Json list = Json::parse(r.body, nullptr, false);
    ASSERT_TRUE(list.contains("archives")) << replay << r.body;
    for (const Json& entry : list["archives"]) {
      std::string name = entry.value("name", "");
      fs::path out = tmp.path() / "extracted";
      fs::remove_all(out);
      fs::create_directories(out);
      Ran tar = RunToEnd({"/bin/tar", "-xzf", (data / "archives" / name).string(), "-C", out});
      EXPECT_EQ(tar.status, 0) << replay << " archive " << name << ": " << tar.err;
    }
    Json st = Status();
    EXPECT_EQ(st["archives"], list["archives"].size()) << replay;
    EXPECT_EQ(st["last_archive"] == kZeroTime, list["archives"].empty()) << replay << st.dump();
  }

  // The mirror and its index describe the same files.
  void ExpectMirrorAgrees(const std::string& replay) {
    EXPECT_EQ(IndexSizes(data / "mirror.index.json"), SizesOf(Tree(data / "mirror"))) << replay;
  }

  // Waits for the first sync attempt of this process.
  Json AfterFirstSync() {
    Json st;
    EXPECT_TRUE(StatusUntil([&](const Json& s) {
      st = s;
      return s["syncs"] >= 1;
    }));
    return st;
  }

  Sim a, b;
  std::string archive;
  std::map<std::string, std::string> archiveFiles, previous;
  std::string previousIndex, previousState;
};

// Pairing with another instance and wiping the old backups: cut anywhere,
// the start and the next sync cope with what the wipe left, and the mirror
// holds the files of whichever instance state.json names.
TEST_F(PairingCrash, Wipe) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  auto wipe = [&] {
    HttpReply r = Connect(b, "wipe");
    EXPECT_EQ(r.status, 200) << r.body;
  };
  Micros span = Span(wipe);
  int tried = 0;
  for (const Cut& cut : Cuts(span, {"wiped", "paired"})) {
    const std::string replay = Replay(cut.Describe("wipe"));
    SCOPED_TRACE(replay);
    ASSERT_NO_FATAL_FAILURE(Reset());
    ASSERT_NO_FATAL_FAILURE(RunCut(cut, [&] { (void)Connect(b, "wipe"); }));
    bool paired = ExpectOldOrNewState(b, replay);

    ASSERT_NO_FATAL_FAILURE(StartService(Config()));
    Json st = AfterFirstSync();
    EXPECT_FALSE(st.contains("sync_error")) << replay << st.dump();
    EXPECT_EQ(Differences(Tree(data / "mirror"), paired ? b.Files() : a.Files()), "") << replay;
    ExpectMirrorAgrees(replay);
    ExpectArchivesExtract(replay);
    EXPECT_EQ(svc->Out().find("oude backups verwijderd"), std::string::npos) << replay;
    StopService();
    ++tried;
  }
  std::printf("[figures] wipe: span %lldms, %d cuts, seed %llu\n",
              static_cast<long long>(span.count() / 1000), tried,
              static_cast<unsigned long long>(fault::Seed()));
  a.Stop();
  b.Stop();
}

// Restoring a new instance from the mirror: a push that was cut is never
// reported as done, the mirror stays as it was (no sync may replace it by
// the new instance's half-restored or empty data), the start says so, and
// the administrator can repeat the restore.
TEST_F(PairingCrash, Restore) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  auto restore = [&] {
    HttpReply r = Connect(b, "restore");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Json::parse(r.body, nullptr, false).value("restored", false), true) << r.body;
  };
  Micros span = Span(restore);
  ASSERT_EQ(Differences(b.Files(), previous), "");
  int tried = 0, cutShort = 0;
  for (const Cut& cut : Cuts(span, {"paired", "pushed"})) {
    const std::string replay = Replay(cut.Describe("restore"));
    SCOPED_TRACE(replay);
    ASSERT_NO_FATAL_FAILURE(Reset());
    bool done = false;
    ASSERT_NO_FATAL_FAILURE(RunCut(cut, [&] {
      HttpReply r = Connect(b, "restore");
      done = r.status == 200;
    }));
    ASSERT_NO_FATAL_FAILURE(WaitSettled(b));
    bool paired = ExpectOldOrNewState(b, replay);

    ASSERT_NO_FATAL_FAILURE(StartService(Config()));
    Json st = AfterFirstSync();
    EXPECT_NE(st["rollback"]["state"], "done") << replay;
    EXPECT_EQ(Differences(Tree(data / "mirror"), previous), "") << replay;
    EXPECT_EQ(ReadFile(data / "mirror.index.json"), previousIndex) << replay;
    bool pending = svc->Out().find("onderbroken terugzetten") != std::string::npos;
    if (paired && b.Files() != previous) {
      // Paired with b, whose data is not the mirror: the push was cut.
      EXPECT_TRUE(pending) << replay << svc->Out();
    }
    if (pending) {
      ++cutShort;
      EXPECT_FALSE(done) << replay;
      EXPECT_NE(st.value("sync_error", "").find("terugzetten"), std::string::npos)
          << replay << st.dump();
    }
    ExpectArchivesExtract(replay);

    // The administrator repeats the restore; afterwards all is in step.
    ASSERT_NO_FATAL_FAILURE(WaitSettled(b));
    const int64_t syncs = Status()["syncs"];
    HttpReply again = Connect(b, "restore");
    EXPECT_EQ(again.status, 200) << replay << again.body;
    EXPECT_EQ(Differences(b.Files(), previous), "") << replay;
    EXPECT_TRUE(StatusUntil([&](const Json& s) {
      st = s;
      return s["syncs"] > syncs;
    }));
    EXPECT_FALSE(st.contains("sync_error")) << replay << st.dump();
    EXPECT_EQ(Differences(Tree(data / "mirror"), previous), "") << replay;
    ExpectMirrorAgrees(replay);
    StopService();
    ++tried;
  }
  std::printf("[figures] restore: span %lldms, %d cuts (%d cut the push), seed %llu\n",
              static_cast<long long>(span.count() / 1000), tried, cutShort,
              static_cast<unsigned long long>(fault::Seed()));
  a.Stop();
  b.Stop();
}

// Rolling back to an archive, cut at random moments (the named steps have
// their own test beside the rollback's): the earlier mirror is back unless
// the run had finished, and the start says that it undid the run.
TEST_F(PairingCrash, Rollback) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  auto rollback = [&] {
    HttpReply r = Admin("POST", "rollback", {{"archive", archive}, {"confirm", archive}});
    EXPECT_EQ(r.status, 202) << r.body;
    EXPECT_TRUE(svc->WaitLine("msg=\"rollback klaar\"")) << svc->Out();
  };
  Micros span = Span(rollback);
  ASSERT_EQ(Differences(a.Files(), archiveFiles), "");
  int tried = 0, undone = 0;
  for (const Cut& cut : Cuts(span, {})) {
    const std::string replay = Replay(cut.Describe("rollback"));
    SCOPED_TRACE(replay);
    ASSERT_NO_FATAL_FAILURE(Reset());
    ASSERT_NO_FATAL_FAILURE(RunCut(cut, [&] {
      // A cut soon after the request may come before its reply.
      HttpReply r = Admin("POST", "rollback", {{"archive", archive}, {"confirm", archive}});
      if (r.status != 0) {
        EXPECT_EQ(r.status, 202) << r.body;
      }
    }));
    EXPECT_EQ(ReadFile(data / "state.json"), previousState) << replay;
    const bool cutHalfway = fs::exists(data / "mirror.old");

    // Started unpaired first, so that no sync changes what the start left.
    Json state = Json::parse(previousState);
    state["key"] = "";
    WriteFile(data / "state.json", state.dump(2));
    ASSERT_NO_FATAL_FAILURE(StartService(Config()));
    bool said = svc->Out().find("onderbroken rollback ongedaan gemaakt") != std::string::npos;
    EXPECT_EQ(said, cutHalfway) << replay << svc->Out();
    undone += said ? 1 : 0;
    EXPECT_NE(Status()["rollback"]["state"], "done") << replay;
    if (cutHalfway) {
      EXPECT_EQ(Differences(Tree(data / "mirror"), previous), "") << replay;
      EXPECT_EQ(ReadFile(data / "mirror.index.json"), previousIndex) << replay;
    } else {
      auto now = Tree(data / "mirror");
      EXPECT_TRUE(now == previous || now == archiveFiles) << replay;
      ExpectMirrorAgrees(replay);
    }
    EXPECT_FALSE(fs::exists(data / "mirror.old")) << replay;
    EXPECT_FALSE(fs::exists(data / "mirror.rollback")) << replay;
    ExpectArchivesExtract(replay);

    // Paired again with the same instance: the next sync brings the mirror
    // in step with whatever the instance now holds.
    ASSERT_NO_FATAL_FAILURE(WaitSettled(a));
    HttpReply again = Connect(a);
    EXPECT_EQ(again.status, 200) << replay << again.body;
    Json st = AfterFirstSync();
    EXPECT_FALSE(st.contains("sync_error")) << replay << st.dump();
    EXPECT_EQ(Differences(Tree(data / "mirror"), a.Files()), "") << replay;
    ExpectMirrorAgrees(replay);
    StopService();
    ++tried;
  }
  std::printf("[figures] rollback: span %lldms, %d cuts (%d undone at start), seed %llu\n",
              static_cast<long long>(span.count() / 1000), tried, undone,
              static_cast<unsigned long long>(fault::Seed()));
  a.Stop();
  b.Stop();
}

}  // namespace
}  // namespace tb::e2e
