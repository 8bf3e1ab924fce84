// Syncs a generated tree from a loopback stand-in instance and compares the
// rate with curl fetching the same files over one kept-alive connection in
// the same run. Prints files/s and MB/s, the ratios, and how much resident
// memory a sync of the large files added.
//   mirror_bench [small-files] [large-MiB] [large-files]   defaults 3000 256 2

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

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

struct Run {
  double seconds;
  int64_t files, bytes;
};

Run SyncOnce(tb::sim::Tessik& peer, const fs::path& data) {
  fs::remove_all(data);
  fs::create_directories(data);
  tb::mirror::Mirror m{data / "mirror", data / "mirror.index.json"};
  tb::mirror::Remote r;
  r.BaseURL = peer.URL();
  r.Key = "bench";
  r.Version = "bench";
  r.Limiter = tb::throttle::Limiter::New(0);
  auto start = Clock::now();
  auto [s, res] = m.Sync({}, r);
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (!res) {
    std::fprintf(stderr, "sync: %s\n", res.error().Message().c_str());
    std::exit(1);
  }
  return {secs, s.Downloaded, s.Bytes};
}

// One curl process, one connection, every file of the manifest to disk.
Run CurlOnce(tb::sim::Tessik& peer, const fs::path& work) {
  auto man = peer.BuildManifest();
  fs::path out = work / "curl-out", cfg = work / "curl.cfg";
  fs::remove_all(out);
  fs::create_directories(out);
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
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  return {secs, static_cast<int64_t>(man->Files.size()), bytes};
}

}  // namespace

int main(int argc, char** argv) {
  int small = argc > 1 ? std::atoi(argv[1]) : 3000;
  std::size_t largeMiB = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 256;
  int largeCount = argc > 3 ? std::atoi(argv[3]) : 2;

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

  for (const char* kind : {"small", "large"}) {
    tb::sim::Tessik peer(work / kind, "bench");
    if (!peer.Start()) return 1;
    // Digests cached: both sides then see the same peer.
    if (auto manifest = peer.BuildManifest(); !manifest) {
      std::fprintf(stderr, "manifest: %s\n", manifest.error().Message().c_str());
      return 1;
    }
    long before = RssKiB("VmRSS:");
    Run ours{1e9, 0, 0}, theirs{1e9, 0, 0};
    for (int rep = 0; rep < 3; ++rep) {  // best of three for each side
      Run o = SyncOnce(peer, work / "data");
      Run t = CurlOnce(peer, work);
      if (o.seconds < ours.seconds) ours = o;
      if (t.seconds < theirs.seconds) theirs = t;
    }
    long peak = RssKiB("VmHWM:");
    double ourRate =
        std::string(kind) == "small" ? ours.files / ours.seconds : ours.bytes / ours.seconds / 1e6;
    double curlRate = std::string(kind) == "small" ? theirs.files / theirs.seconds
                                                   : theirs.bytes / theirs.seconds / 1e6;
    const char* unit = std::string(kind) == "small" ? "files/s" : "MB/s";
    std::printf("%-5s  %lld files, %.1f MB: sync %.1f %s, curl %.1f %s, ratio %.2f\n", kind,
                static_cast<long long>(ours.files), ours.bytes / 1e6, ourRate, unit, curlRate, unit,
                ourRate / curlRate);
    std::printf("       resident memory: %ld KiB before, peak %ld KiB (+%ld KiB)\n", before, peak,
                peak - before);
  }
  fs::remove_all(work);
  return 0;
}
