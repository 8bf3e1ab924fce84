// Syncs a generated tree from a loopback stand-in instance (rate limit off)
// and compares the rate with curl fetching the same files one by one over
// one kept-alive connection in the same run. Prints each figure next to its
// baseline and goal: files/s for small files, MB/s for large ones, the
// best of a few runs with the spread of the ratio, and how much resident
// memory a sync of the large files added.
//
// A sync flushes the file system before every save of the index (every 200
// downloads and at the end); curl never flushes. Two more rows show what
// that costs: curl followed by one flush of the file system, and the sync
// with its flush left out (a mode the service never runs in).
//   mirror_bench [small-files] [large-MiB] [large-files] [runs]
//                                              defaults 3000 256 2 3

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "env/forwarding.h"
#include "env/real.h"
#include "mirror/mirror.h"
#include "rss.h"
#include "tessik.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

void WriteFile(const fs::path& p, std::size_t size, std::mt19937_64& rng) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  std::string buf(1 << 20, '\0');
  while (size > 0) {
    std::size_t n = std::min(size, buf.size());
    for (std::size_t i = 0; i < n; i += 8) {
      uint64_t v = rng();
      std::memcpy(buf.data() + i, &v, std::min<std::size_t>(8, n - i));
    }
    out.write(buf.data(), static_cast<std::streamsize>(n));
    size -= n;
  }
}

double Since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// One flush of the file system that holds dir, as a sync's checkpoint does.
tb::Result<void> FlushFileSystem(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return tb::Fail(tb::SysError("open", dir.native(), errno));
  int rc = ::syncfs(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return tb::Fail(tb::SysError("sync", dir.native(), err));
  return {};
}

struct Run {
  double seconds;
  int64_t files, bytes;
  double flushSeconds = 0;  // in the checkpoints' flushes
  int flushes = 0;
};

Run SyncOnce(tb::sim::Tessik& peer, const fs::path& data, bool flush) {
  fs::remove_all(data);
  fs::create_directories(data);
  (void)FlushFileSystem(data);  // the removal's writes are not this run's work
  tb::mirror::Mirror m{data / "mirror", data / "mirror.index.json"};
  Run run{};
  // The checkpoints' own flush, timed.
  struct TimedFlush final : tb::env::Forwarding {
    TimedFlush(bool enabled, Run& r) : Forwarding(tb::env::Real()), on(enabled), run(r) {}
    tb::Result<void> Flush(const fs::path& dir) override {
      if (!on) return {};
      auto start = Clock::now();
      auto r = FlushFileSystem(dir);
      run.flushSeconds += Since(start);
      ++run.flushes;
      return r;
    }
    bool on;
    Run& run;
  } timed(flush, run);
  m.Env = &timed;
  tb::mirror::Remote r;
  r.BaseURL = peer.URL();
  r.Key = "bench";
  r.Version = "bench";
  r.Limiter = tb::throttle::Limiter::New(0);
  auto start = Clock::now();
  auto [s, res] = m.Sync({}, r);
  run.seconds = Since(start);
  if (!res) {
    std::fprintf(stderr, "sync: %s\n", res.error().Message().c_str());
    std::exit(1);
  }
  run.files = s.Downloaded;
  run.bytes = s.Bytes;
  return run;
}

// One curl process, one connection, every file of the manifest to disk;
// with flush, followed by one flush of the file system.
Run CurlOnce(tb::sim::Tessik& peer, const fs::path& work, bool flush) {
  auto man = peer.BuildManifest();
  fs::path out = work / "curl-out", cfg = work / "curl.cfg";
  fs::remove_all(out);
  fs::create_directories(out);
  (void)FlushFileSystem(out);
  std::ofstream c(cfg);
  c << "header = \"Authorization: Bearer bench\"\nsilent\nfail\n";
  int64_t bytes = 0;
  int i = 0;
  for (const auto& e : man->Files) {
    c << "url = \"" << peer.URL() << "/api/v1/backup/file?path=" << tb::mirror::QueryEscape(e.Path)
      << "\"\noutput = \"" << (out / std::to_string(i++)).string() << "\"\n";
    bytes += e.Size;
  }
  c.close();
  std::string cmd = "curl -K " + cfg.string();
  auto start = Clock::now();
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "curl failed\n");
    std::exit(1);
  }
  if (flush) (void)FlushFileSystem(out);
  double secs = Since(start);
  return {secs, static_cast<int64_t>(man->Files.size()), bytes};
}

struct Series {
  std::vector<double> rates;
  double best() const { return *std::max_element(rates.begin(), rates.end()); }
  double worst() const { return *std::min_element(rates.begin(), rates.end()); }
};

// "best (worst-best)" of ours against a baseline: the best rates against
// each other, and the range from our worst against their best to our best
// against their worst.
std::string Ratio(const Series& ours, const Series& base) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f (%.2f-%.2f)", ours.best() / base.best(),
                ours.worst() / base.best(), ours.best() / base.worst());
  return buf;
}

// Resets the peak resident memory (VmHWM) to the current one.
void ResetPeak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

}  // namespace

int main(int argc, char** argv) {
  int small = argc > 1 ? std::atoi(argv[1]) : 3000;
  std::size_t largeMiB = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 256;
  int largeCount = argc > 3 ? std::atoi(argv[3]) : 2;
  int runs = argc > 4 ? std::max(1, std::atoi(argv[4])) : 3;

  char tmpl[] = "/tmp/tb-mirror-bench-XXXXXX";
  fs::path work = ::mkdtemp(tmpl);
  std::mt19937_64 rng(20260614);
  for (int i = 0; i < small; ++i) {
    WriteFile(
        work / "small" / "data/repos" / ("r" + std::to_string(i % 50)) / ("f" + std::to_string(i)),
        512 + rng() % 8192, rng);
  }
  for (int i = 0; i < largeCount; ++i) {
    WriteFile(work / "large" / "data/releases" / ("big" + std::to_string(i)), largeMiB << 20, rng);
  }

  std::string load;
  std::getline(std::ifstream("/proc/loadavg"), load);
  std::printf("load before: %s\n", load.c_str());
  std::printf("%-6s %-30s %-28s %s\n", "files", "figure", "ours / baseline",
              "ratio best (spread), goal");
  for (std::string kind : {"small", "large"}) {
    bool isSmall = kind == "small";
    tb::sim::Tessik peer(work / kind, "bench");
    if (!peer.Start()) return 1;
    // Digests cached: both sides then see the same peer.
    if (auto manifest = peer.BuildManifest(); !manifest) {
      std::fprintf(stderr, "manifest: %s\n", manifest.error().Message().c_str());
      return 1;
    }
    auto rate = [&](const Run& r) {
      return isSmall ? r.files / r.seconds : static_cast<double>(r.bytes) / r.seconds / 1e6;
    };
    Series ours, curl, curlFlushed, unflushed;
    long added = 0;
    Run last{}, fastest{};
    for (int rep = 0; rep < runs; ++rep) {
      long before = RssKiB("VmRSS:");
      ResetPeak();
      last = SyncOnce(peer, work / "data", true);
      added = std::max(added, RssKiB("VmHWM:") - before);
      if (rep == 0 || last.seconds < fastest.seconds) fastest = last;
      ours.rates.push_back(rate(last));
      curl.rates.push_back(rate(CurlOnce(peer, work, false)));
      curlFlushed.rates.push_back(rate(CurlOnce(peer, work, true)));
      unflushed.rates.push_back(rate(SyncOnce(peer, work / "data", false)));
    }
    const char* unit = isSmall ? "files/s" : "MB/s";
    const char* goal = isSmall ? ">= 1.3" : ">= 0.9";
    auto row = [&](const char* what, const Series& a, const Series& b, const char* g) {
      char figures[64];
      std::snprintf(figures, sizeof figures, "%.1f / %.1f %s", a.best(), b.best(), unit);
      std::printf("%-6s %-30s %-28s %s%s%s\n", "", what, figures, Ratio(a, b).c_str(),
                  g[0] != '\0' ? ", goal " : "", g);
    };
    std::printf("%s: %lld files, %.1f MB\n", kind.c_str(), static_cast<long long>(last.files),
                last.bytes / 1e6);
    row("sync vs curl", ours, curl, goal);
    char flushed[96];
    std::snprintf(flushed, sizeof flushed, "%.3f of %.3f s, %d flushes", fastest.flushSeconds,
                  fastest.seconds, fastest.flushes);
    std::printf("%-6s %-30s %s\n", "", "of which flushing (best run)", flushed);
    row("sync vs curl + flush", ours, curlFlushed, "");
    row("sync without flush vs curl", unflushed, curl, "");
    std::printf("%-6s %-30s %-28s %s\n", "", "memory added by the sync",
                (std::to_string(added) + " KiB").c_str(), isSmall ? "" : "goal < 16384 KiB");
  }
  std::getline(std::ifstream("/proc/loadavg"), load);
  std::printf("load after: %s\n", load.c_str());
  fs::remove_all(work);
  return 0;
}
