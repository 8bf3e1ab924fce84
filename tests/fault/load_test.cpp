// Load on the real service: many clients on the health check, the status and
// the archive list, while a sync and an archive run and hundreds of
// connections sit idle or dribble a header. The admin must keep answering
// quickly, the threads must go back afterwards, and a second identical
// round must not grow the memory.

#include <fmt/format.h>

#include <random>

#include "e2e/service.h"
#include "fault/loadgen.h"
#include "fault/mode.h"

namespace tb::fault {
namespace {

using namespace std::chrono_literals;
using e2e::Json;
namespace fs = std::filesystem;

// The handler pool keeps up to this many idle threads for the next burst.
constexpr int kPoolKeepsIdle = 4;

constexpr std::size_t kChunk = 256 * 1024;
constexpr int kBulkFiles = 48;  // 12 MiB that every archive packs
constexpr int kChurnFiles = 8;  // 2 MiB that every sync fetches again
constexpr int kRateKiB = 1024;  // so that such a sync takes about two seconds
// Each client waits a random time up to this between its requests, as a
// dashboard or a monitor would: 200 of them ask about 100 times a second.
constexpr auto kPause = 4000ms;

std::string RandomBytes(std::mt19937_64& rng, std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t v = rng();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

struct RoundResult {
  std::vector<Latencies> lat;  // per target
  int threadsPeak = 0;
  int64_t rssKiB = 0;
  int syncs = 0, archives = 0;
  std::string workFailure;  // the first failed sync, archive or clean-up
  int64_t loitererCloses = 0, loitererOpens = 0;
};

class Load : public e2e::Service {
 protected:
  void Churn(std::mt19937_64& rng) {
    for (int i = 0; i < kChurnFiles; ++i) {
      e2e::WriteFile(sim.home / "instance" / "bulk" / fmt::format("f{:02}.bin", i),
                     RandomBytes(rng, kChunk));
    }
  }

  // One round of `length`: the clients and the loiterers run while a worker
  // syncs fresh data and archives it, over and over.
  RoundResult Round(int n, std::chrono::seconds length) {
    RoundResult out;
    std::atomic<bool> stop{false};
    pid_t pid = svc->Pid();
    uint16_t port = static_cast<uint16_t>(std::stoi(base.substr(base.rfind(':') + 1)));

    std::jthread sampler([&] {
      while (!stop) {
        out.threadsPeak = std::max(out.threadsPeak, ThreadCount(pid));
        std::this_thread::sleep_for(100ms);  // a sampling rate, not a wait
      }
    });
    std::jthread worker([&] {
      std::mt19937_64 rng(Seed() * 31 + static_cast<uint64_t>(n));
      auto fail = [&](const std::string& what, const e2e::HttpReply& r) {
        if (out.workFailure.empty()) {
          out.workFailure = what + ": " + std::to_string(r.status) + " " + r.error + r.body;
        }
      };
      while (!stop) {
        Churn(rng);
        e2e::HttpReply s = Admin("POST", "sync", {{"wait", true}});
        if (s.status == 200)
          ++out.syncs;
        else
          fail("sync", s);
        e2e::HttpReply a = Admin("POST", "archive");
        if (a.status == 201)
          ++out.archives;
        else
          fail("archive", a);
        // Only the newest stays, so that both rounds see the same store.
        Json list = Json::parse(Admin("GET", "archives").body, nullptr, false);
        std::string newest = Json::parse(a.body, nullptr, false).value("name", "");
        if (!list.is_object()) continue;
        for (const Json& arch : list["archives"]) {
          std::string name = arch.value("name", "");
          if (name == newest) continue;
          e2e::HttpReply d = Admin("DELETE", "archives/" + name);
          if (d.status != 200) fail("delete " + name, d);
        }
      }
    });

    {
      Loiterers loiter(port, 300, 100ms);
      Clients clients(port,
                      {{"healthz", "/healthz", ""},
                       {"status", "/api/v1/admin/status", bearer + "\r\n"},
                       {"archives", "/api/v1/admin/archives", bearer + "\r\n"}},
                      200, kPause, Seed() + static_cast<uint64_t>(n) * 1000);
      std::this_thread::sleep_for(length);  // the length of the round
      clients.Stop();
      loiter.Stop();
      out.lat = clients.Results();
      out.loitererCloses = loiter.ClosedByServer();
      out.loitererOpens = loiter.Opened();
    }
    stop = true;
    worker.join();
    sampler.join();
    // One request after all the others, so that every closed connection has
    // been seen by the service before its memory is read.
    EXPECT_EQ(e2e::Fetch("GET", base + "/healthz").status, 200);
    out.rssKiB = ResidentKiB(pid);
    return out;
  }

  e2e::Sim sim;
};

std::string Report(const RoundResult& r) {
  std::string s;
  for (std::size_t k = 0; k < r.lat.size(); ++k) {
    static const char* names[] = {"healthz", "status", "archives", "(connect)"};
    s += fmt::format("  {:9} requests {:7} failures {:3} p50 {:7.2f} ms p99 {:7.2f} ms\n", names[k],
                     r.lat[k].Requests(), r.lat[k].failures, r.lat[k].Quantile(0.5),
                     r.lat[k].Quantile(0.99));
  }
  s += fmt::format(
      "  syncs {} archives {} threads peak {} rss {} KiB; loiterers opened {} closed by the "
      "service {}\n",
      r.syncs, r.archives, r.threadsPeak, r.rssKiB, r.loitererOpens, r.loitererCloses);
  return s;
}

TEST_F(Load, AdminKeepsAnsweringWhileSyncArchiveAndLoiterersRun) {
  sim.Setup(tmp.path() / "sim");
  std::mt19937_64 rng(Seed());
  for (int i = 0; i < kBulkFiles; ++i) {
    e2e::WriteFile(sim.home / "instance" / "bulk" / fmt::format("f{:02}.bin", i),
                   RandomBytes(rng, kChunk));
  }
  sim.Serve();
  // ASan keeps freed blocks in a quarantine of 256 MiB by default (and up to
  // 1 MiB more per thread), which would show as growth from round to round;
  // a small one keeps the comparison of the two rounds about live memory.
  StartService(Config("rate_limit_kib: 1048576\n"),
               {"ASAN_OPTIONS=quarantine_size_mb=1:thread_local_quarantine_size_kb=64"});
  SetPublicURL();
  PairAndSync(sim);
  ASSERT_EQ(Admin("PUT", "config", {{"rate_limit_kib", kRateKiB}}).status, 200);
  const int idleThreads = ThreadCount(svc->Pid());

  auto length = std::chrono::seconds(Rounds(10, 60));
  std::string figures =
      fmt::format("seed {} round {} s, idle threads {}\n", Seed(), length.count(), idleThreads);
  std::vector<RoundResult> rounds;
  for (int n = 1; n <= 2; ++n) {
    rounds.push_back(Round(n, length));
    const RoundResult& r = rounds.back();
    figures += fmt::format("round {}:\n", n) + Report(r);
    std::string replay = Replay(fmt::format("load round {}", n));
    for (std::size_t k = 0; k < 3; ++k) {
      EXPECT_EQ(r.lat[k].failures, 0) << replay << ": " << r.lat[k].firstFailure;
      EXPECT_GT(r.lat[k].ms.size(), 0u) << replay;
    }
    // A time bound holds only on a machine of its own: the long run, by
    // hand. The quick run in CI shares two cores with other builds, so it
    // reports the figure.
    if (LongRun()) {
      EXPECT_LT(r.lat[0].Quantile(0.99), 100.0) << replay << "\n" << Report(r);
    }
    EXPECT_EQ(r.workFailure, "") << replay;
    EXPECT_GE(r.syncs, 1) << replay;
    EXPECT_GE(r.archives, 1) << replay;
    // The header deadline must have closed the loiterers, or they would
    // have held their connections for ever.
    EXPECT_GT(r.loitererCloses, 0) << replay;
  }

  // Idle handler threads end after a minute; wait for it.
  auto deadline = LoadClock::now() + e2e::kSafety;
  int threads = ThreadCount(svc->Pid());
  while (threads > idleThreads + kPoolKeepsIdle && LoadClock::now() < deadline) {
    std::this_thread::sleep_for(250ms);  // polling /proc: there is no event for it
    threads = ThreadCount(svc->Pid());
  }
  figures += fmt::format("threads after: {}\n", threads);
  EXPECT_LE(threads, idleThreads + kPoolKeepsIdle) << figures;

  // The short rounds of the quick run differ too much in what the worker
  // got done (syncs and archives), and so in what the allocator holds, for
  // their memory to be compared: like the latency, the quick run reports
  // it and the long run bounds it.
  int64_t growth = rounds[1].rssKiB - rounds[0].rssKiB;
  figures += fmt::format("rss growth from round 1 to round 2: {} KiB\n", growth);
  if (LongRun()) {
    EXPECT_LT(growth, 8 * 1024) << figures;
  }
  std::cout << figures;
  StopService();
}

}  // namespace
}  // namespace tb::fault
