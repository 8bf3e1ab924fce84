#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "base/io.h"
#include "fixture.h"
#include "server/compat.h"

namespace tb::server {
namespace {

using namespace std::chrono_literals;

void MakeIncompatible(sim::Tessik& peer) {
  protocol::Info info;
  info.InstanceID = "sim-instance";
  info.Protocol = 1;
  info.MinProtocol = 2;
  peer.SetInfo(info);
  peer.SetPeerHeaders(protocol::Peer{1, 2, "sim"});
}

class SyncNow : public ServerTest {};

TEST_F(SyncNow, RecordsAndLogsEachAttempt) {
  Pair();
  PeerFile("data/repos/a/r.git/HEAD", "ref: refs/heads/main\n");
  ASSERT_TRUE(Start());
  Time t0 = clock.Now();

  auto first = srv->SyncNow({});
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->Files, 1);
  EXPECT_EQ(first->Downloaded, 1);
  EXPECT_EQ(Peek::syncs(*srv), 1);
  EXPECT_EQ(Peek::lastSync(*srv), t0);
  EXPECT_EQ(Peek::lastStats(*srv), *first);
  EXPECT_EQ(Peek::lastSyncErr(*srv), "");
  EXPECT_EQ(Count("level=INFO msg=sync files=1 downloaded=1 bytes=21 deleted=0\n"), 1) << Log();
  EXPECT_EQ(srv->Compat().first, "ok");  // the peer's headers were recorded

  // Nothing changed: recorded, but no log line.
  clock.Advance(5s);
  ASSERT_TRUE(srv->SyncNow({}));
  EXPECT_EQ(Peek::syncs(*srv), 2);
  EXPECT_EQ(Peek::lastSync(*srv), t0 + 5s);
  EXPECT_EQ(Count("msg=sync "), 1);

  // A failure is recorded and logged the same way.
  peer->SetFailure(std::string(sim::kManifestPath), sim::Failure{500, R"({"error":"stuk"})"});
  clock.Advance(5s);
  auto failed = srv->SyncNow({});
  ASSERT_FALSE(failed);
  EXPECT_EQ(Peek::syncs(*srv), 3);
  EXPECT_EQ(Peek::lastSync(*srv), t0 + 10s);
  EXPECT_EQ(Peek::lastSyncErr(*srv), failed.error().Message());
  EXPECT_EQ(Peek::lastStats(*srv), mirror::Stats{});
  EXPECT_EQ(Count("level=WARN msg=\"sync mislukt\" err="), 1) << Log();
}

TEST_F(SyncNow, IncompatiblePeerLeavesTheMirrorAlone) {
  Pair();
  PeerFile("data/repos/a/r.git/HEAD", "ref\n");
  MakeIncompatible(*peer);
  ASSERT_TRUE(Start());
  auto r = srv->SyncNow({});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrIncompatible));
  EXPECT_TRUE(r.error().Message().starts_with("niet compatibel: Deze backup server is verouderd"));
  EXPECT_EQ(peer->Requests(sim::kManifestPath), 0);
  EXPECT_EQ(Peek::syncs(*srv), 1);
  EXPECT_EQ(Peek::lastSyncErr(*srv), r.error().Message());
}

TEST_F(SyncNow, RefusalsRecordNothing) {
  ASSERT_TRUE(Start());
  auto unpaired = srv->SyncNow({});
  ASSERT_FALSE(unpaired);
  EXPECT_TRUE(unpaired.error().Is(ErrNotPaired));
  EXPECT_EQ(unpaired.error().Message(), "geen Tessik gekoppeld");
  srv.reset();

  // A caller that gives up while another operation holds the work lock.
  Pair();
  ASSERT_TRUE(Start());
  std::unique_lock<WorkLock> busy(Peek::work(*srv));
  std::stop_source gone;
  gone.request_stop();
  auto canceled = srv->SyncNow(gone.get_token());
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(canceled.error().Is(ErrCanceled));
  EXPECT_EQ(Peek::syncs(*srv), 0);
  EXPECT_TRUE(Peek::lastSync(*srv).IsZero());
  EXPECT_EQ(peer->Requests(sim::kInfoPath), 0);
}

// Every call of the service to the peer has the peer-call limits: a peer
// that stops answering fails the sync, and the work lock is free again.
TEST_F(SyncNow, AStalledPeerFailsTheSync) {
  Pair();
  peer->SetStall(true);
  opts.PeerLimits.firstByte = 50ms;
  ASSERT_TRUE(Start());
  auto r = srv->SyncNow({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Tessik reageert niet: geen gegevens binnen 50ms");
  EXPECT_EQ(Peek::lastSyncErr(*srv), r.error().Message());
  EXPECT_TRUE(Peek::workFree(*srv));
  peer->SetStall(false);
}

class SyncAction : public ServerTest {};

TEST_F(SyncAction, Replies) {
  ASSERT_TRUE(Start());
  Reply unpaired = api().ActSync({}, {{"wait", "false"}});
  EXPECT_EQ(unpaired.Status, 409);
  EXPECT_EQ(unpaired.JsonBody()->dump(), R"({"error":"geen Tessik gekoppeld"})");
  srv.reset();

  Pair();
  PeerFile("data/repos/a/r.git/HEAD", "ref\n");
  ASSERT_TRUE(Start());
  {
    // Not waiting: answered at once, even while the work lock is taken.
    std::unique_lock<WorkLock> busy(Peek::work(*srv));
    std::stop_source stopped;
    stopped.request_stop();
    for (const char* wait : {"false", "0"}) {
      SCOPED_TRACE(wait);
      Reply r = api().ActSync(stopped.get_token(), {{"wait", wait}});
      EXPECT_EQ(r.Status, 202);
      EXPECT_EQ(r.JsonBody()->dump(), R"({"state":"started"})");
      EXPECT_TRUE(Peek::kickPending(*srv));
    }
  }
  for (const char* wait : {"False", "no", "", "1"}) {
    SCOPED_TRACE(wait);
    Reply r = api().ActSync({}, {{"wait", wait}});
    EXPECT_EQ(r.Status, 200);
    EXPECT_TRUE(r.JsonBody()->contains("downloaded")) << r.JsonBody()->dump();
  }
  Reply noWait = api().ActSync({}, {});
  EXPECT_EQ(noWait.Status, 200);
  EXPECT_EQ(noWait.JsonBody()->dump(),
            R"({"files":1,"downloaded":0,"bytes":0,"deleted":0,"skipped":0})");

  MakeIncompatible(*peer);
  Reply incompatible = api().ActSync({}, {});
  EXPECT_EQ(incompatible.Status, 409);
  EXPECT_TRUE(
      (*incompatible.JsonBody())["error"].get<std::string>().starts_with("niet compatibel: "));

  peer->Stop();
  Reply unreachable = api().ActSync({}, {});
  EXPECT_EQ(unreachable.Status, 502);
}

TEST_F(SyncAction, NotifyCountsAndWakesTheLoop) {
  ASSERT_TRUE(Start());
  Reply r = api().ApiNotify();
  EXPECT_EQ(r.Status, 204);
  EXPECT_EQ(r.JsonBody(), nullptr);
  EXPECT_EQ(r.FileBody(), nullptr);
  EXPECT_EQ(Peek::notifies(*srv), 1);
  EXPECT_TRUE(Peek::kickPending(*srv));
}

// The sync loop on the fake clock: each step waits for the loop to ask for
// its next sleep, checks it, and moves the clock.
class SyncLoop : public ServerTest {
 protected:
  void Loop() {
    loop = std::jthread([this](std::stop_token st) { Peek::syncLoop(*srv, st); });
  }
  void TearDown() override {
    loop = {};
    ServerTest::TearDown();
  }
  // The loop went to sleep for d at t, woken by a kick or not.
  void ExpectSleep(Duration d, Time t, bool kickable = true) {
    FakeClock::Asked a = clock.Next();
    EXPECT_EQ(a.d, d);
    EXPECT_EQ(a.at, t);
    EXPECT_EQ(a.kickable, kickable);
  }
  std::jthread loop;
};

TEST_F(SyncLoop, FirstSyncAtOnceThenEveryFullInterval) {
  Pair();
  ASSERT_TRUE(Start());
  Time t0 = clock.Now();
  Loop();
  ExpectSleep(0s, t0);  // a kick is waiting: the first pass syncs at once
  ExpectSleep(1h, t0);
  EXPECT_EQ(Peek::syncs(*srv), 1);
  clock.Advance(1h);
  ExpectSleep(1h, t0 + 1h);  // measured from the end of the last attempt
  EXPECT_EQ(Peek::syncs(*srv), 2);
  EXPECT_EQ(Peek::lastSync(*srv), t0 + 1h);
}

TEST_F(SyncLoop, TenKicksDuringASyncCauseOneMoreSync) {
  Pair();
  PeerFile("data/repos/a/r.git/HEAD", "ref\n");
  std::atomic<bool> kicked{false};
  peer->SetFileHook([&](const std::string&) {
    if (kicked.exchange(true)) return;
    for (int i = 0; i < 10; ++i) srv->Kick();
  });
  ASSERT_TRUE(Start());
  Time t0 = clock.Now();
  Loop();
  ExpectSleep(0s, t0);
  ExpectSleep(1h, t0);          // ended at once by the waiting kick
  ExpectSleep(10s, t0, false);  // the minimum gap
  EXPECT_EQ(Peek::syncs(*srv), 1);
  clock.Advance(10s);
  ExpectSleep(1h, t0 + 10s);
  EXPECT_EQ(Peek::syncs(*srv), 2);
  EXPECT_FALSE(Peek::kickPending(*srv));
}

TEST_F(SyncLoop, AWakeUpKeepsTheMinimumGap) {
  Pair();
  ASSERT_TRUE(Start());
  Time t0 = clock.Now();
  Loop();
  ExpectSleep(0s, t0);
  ExpectSleep(1h, t0);

  // 3 s after a sync: the next one 7 s later.
  clock.Advance(3s);
  srv->Kick();
  ExpectSleep(7s, t0 + 3s, false);
  EXPECT_EQ(Peek::syncs(*srv), 1);
  clock.Advance(7s);
  ExpectSleep(1h, t0 + 10s);
  EXPECT_EQ(Peek::syncs(*srv), 2);

  // 30 s after a sync: at once.
  clock.Advance(30s);
  srv->Kick();
  ExpectSleep(1h, t0 + 40s);
  EXPECT_EQ(Peek::syncs(*srv), 3);
}

TEST_F(SyncLoop, MinimumGapLongerThanTheFullInterval) {
  Pair();
  cfg.FullSyncInterval = 5s;
  cfg.MinSyncInterval = 20s;
  ASSERT_TRUE(Start());
  Time t0 = clock.Now();
  Loop();
  ExpectSleep(0s, t0);
  ExpectSleep(5s, t0);
  clock.Advance(5s);
  ExpectSleep(15s, t0 + 5s, false);
  clock.Advance(15s);
  ExpectSleep(5s, t0 + 20s);
  EXPECT_EQ(Peek::syncs(*srv), 2);
}

TEST_F(SyncLoop, UnpairedItWaitsInsteadOfSpinning) {
  ASSERT_TRUE(Start());
  Time t0 = clock.Now();
  Loop();
  ExpectSleep(0s, t0);
  ExpectSleep(1h, t0);  // refused: a full interval or the next wake-up
  srv->Kick();
  ExpectSleep(1h, t0);
  clock.Advance(1h);
  ExpectSleep(1h, t0 + 1h);
  EXPECT_EQ(Peek::syncs(*srv), 0);
}

TEST_F(SyncLoop, StopCancelsARunningSync) {
  Pair();
  PeerFile("data/repos/a/r.git/HEAD", "ref\n");
  std::promise<void> inSync, release;
  std::shared_future<void> released = release.get_future().share();
  // The peer's handler thread keeps its own handle on the release.
  peer->SetFileHook([&inSync, released](const std::string&) {
    inSync.set_value();
    released.wait();
  });
  ASSERT_TRUE(Start());
  Loop();
  inSync.get_future().wait();
  loop.request_stop();
  loop.join();  // the peer has not answered: the sync was cancelled
  release.set_value();
  EXPECT_EQ(Peek::syncs(*srv), 1);
  EXPECT_FALSE(Peek::lastSyncErr(*srv).empty());
}

}  // namespace
}  // namespace tb::server
