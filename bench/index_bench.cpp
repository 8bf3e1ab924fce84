// The service at the scale of a large instance: a generated mirror of many
// tiny files with its index, and a loopback stand-in instance serving the
// same tree. Measures in one run, each figure next to its baseline and goal:
//   1. an administrator's status request (GET /api/v1/admin/status over the
//      service's own HTTP transport, with the admin token) against one
//      streaming pass over the index file with the project's decoder;
//   2. what an archive run does before it writes: the emptiness and size
//      checks of the index and the free-space check (a floor no disk meets
//      makes it stop there);
//   3. a sync with no changes, split into where its time goes, against the
//      stand-in's time to produce the manifest.
// Every figure is the best of the runs, with the worst beside it.
//   index_bench [entries] [runs]     defaults 300000 3

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "config/config.h"
#include "env/forwarding.h"
#include "env/real.h"
#include "http/server.h"
#include "mirror/indexsum.h"
#include "mirror/mirror.h"
#include "rss.h"
#include "server/routes.h"
#include "server/server.h"
#include "tessik.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double Since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}
double Secs(tb::Duration d) {
  return std::chrono::duration<double>(d).count();
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "index_bench: %s\n", what.c_str());
  std::exit(1);
}

// One flush of the file system that holds dir, as a sync's checkpoint does.
tb::Result<void> FlushFileSystem(const fs::path& dir) {
  tb::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return tb::Fail(tb::SysError("open", dir.native(), errno));
  if (::syncfs(fd.get()) != 0) return tb::Fail(tb::SysError("sync", dir.native(), errno));
  return {};
}

void Put(const fs::path& p, const std::string& content) {
  tb::Fd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0 ||
      ::write(fd.get(), content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
    Die("write " + p.string());
  }
}

// The timings of one measured thing over the runs.
struct Series {
  std::vector<double> secs;
  void Add(double s) { secs.push_back(s); }
  double best() const { return *std::min_element(secs.begin(), secs.end()); }
  double worst() const { return *std::max_element(secs.begin(), secs.end()); }
};

// "ratio (spread)" of times, ours against a baseline: best against best,
// and the range from our best against their worst to our worst against
// their best.
std::string Ratio(const Series& ours, const Series& base) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f (%.2f-%.2f)", ours.best() / base.best(),
                ours.best() / base.worst(), ours.worst() / base.best());
  return buf;
}

std::string Ms(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.0f ms", s * 1000);
  return buf;
}
std::string Ms(const Series& s) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f ms (worst %.0f)", s.best() * 1000, s.worst() * 1000);
  return buf;
}

void Row(const std::string& figure, const std::string& value, const std::string& ratio = "") {
  std::printf("  %-44s %-28s %s\n", figure.c_str(), value.c_str(), ratio.c_str());
}

// Resets the peak resident memory (VmHWM) to the current one.
void ResetPeak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// A kept-alive client for GET requests with a bearer token.
class Client {
 public:
  explicit Client(std::string token) : auth_("Authorization: Bearer " + std::move(token)) {
    h_ = curl_easy_init();
    headers_ = curl_slist_append(nullptr, auth_.c_str());
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, &Client::Collect);
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, &body_);
  }
  ~Client() {
    curl_easy_cleanup(h_);
    curl_slist_free_all(headers_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The body of a 200 reply.
  std::string Get(const std::string& url) {
    body_.clear();
    curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
    if (CURLcode rc = curl_easy_perform(h_); rc != CURLE_OK) Die(curl_easy_strerror(rc));
    long status = 0;
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) Die(url + ": " + std::to_string(status) + " " + body_);
    return body_;
  }

 private:
  static size_t Collect(char* p, size_t size, size_t n, void* to) {
    static_cast<std::string*>(to)->append(p, size * n);
    return size * n;
  }
  std::string auth_;
  CURL* h_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::string body_;
};

}  // namespace

int main(int argc, char** argv) {
  long entries = argc > 1 ? std::atol(argv[1]) : 300000;
  int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  if (entries < 1) Die("entries must be at least 1");
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line as it is done, also into a pipe

  std::string load;
  std::getline(std::ifstream("/proc/loadavg"), load);
  std::printf("load before: %s\n", load.c_str());

  // In $TMPDIR (the script picks a file system in memory): creating and
  // removing this many files on a busy disk would take longer than all the
  // rest.
  const char* tmpdir = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp") +
                     "/tb-index-bench-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) Die("mkdtemp in " + tmpl);
  fs::path work = tmpl;
  std::printf("tree in %s\n", work.parent_path().c_str());
  fs::path peerDir = work / "peer", dataDir = work / "data";
  tb::mirror::Mirror mirror{dataDir / "mirror", dataDir / "mirror.index.json"};

  // The tree of a large instance: repositories with their objects fanned
  // out over subdirectories, one or a few bytes per file. The mirror holds
  // the same sizes, so a sync finds nothing to do.
  auto genStart = Clock::now();
  constexpr long kRepos = 300, kFanOut = 64;
  for (long r = 0; r < kRepos; ++r) {
    for (long f = 0; f < kFanOut; ++f) {
      char sub[64];
      std::snprintf(sub, sizeof sub, "data/repos/r%03ld/objects/%02lx", r, f);
      fs::create_directories(peerDir / sub);
      fs::create_directories(mirror.Dir / sub);
    }
  }
  fs::create_directories(peerDir / "state");
  fs::create_directories(mirror.Dir / "state");
  for (long i = 0; i < entries - 1; ++i) {
    char rel[80];
    std::snprintf(rel, sizeof rel, "data/repos/r%03ld/objects/%02lx/o%07ld", i % kRepos,
                  (i / kRepos) % kFanOut, i);
    std::string content = std::to_string(i);
    Put(peerDir / rel, content);
    Put(mirror.Dir / rel, content);
  }
  Put(peerDir / "state/tessik.db", "database");
  Put(mirror.Dir / "state/tessik.db", "database");
  double filesSecs = Since(genStart);

  tb::sim::Tessik peer(peerDir, "bench");
  auto digestStart = Clock::now();
  auto manifest = peer.BuildManifest();  // the digests stay cached in the stand-in
  if (!manifest) Die("manifest: " + manifest.error().Message());
  if (static_cast<long>(manifest->Files.size()) != entries) Die("manifest: wrong number of files");
  double digestSecs = Since(digestStart);
  auto indexStart = Clock::now();
  tb::mirror::IndexMap idx;
  int64_t bytes = 0;
  for (const auto& e : manifest->Files) {
    idx.emplace(e.Path, e);
    bytes += e.Size;
  }
  manifest->Files.clear();
  // Saved as a sync saves it, after a flush of everything written above.
  if (auto saved = mirror.checkpoint(idx); !saved) Die(saved.error().Message());
  idx.clear();
  double indexSecs = Since(indexStart);
  std::printf(
      "generated %ld entries in %.1f s (files %.1f s, manifest digests %.1f s, index and flush "
      "%.1f s); index file %.1f MB\n",
      entries, Since(genStart), filesSecs, digestSecs, indexSecs,
      static_cast<double>(fs::file_size(mirror.Index)) / 1e6);
  std::printf("  %-44s %-28s %s\n", "figure", "ours", "ratio best (spread), goal");

  // The service on this data directory. A free-space floor no disk meets
  // stops an archive run right after its checks, before it writes.
  tb::config::Config cfg;
  cfg.Defaults();
  cfg.DataDir = dataDir.string();
  cfg.MinFreeMB = std::numeric_limits<int64_t>::max() >> 21;
  auto made = tb::server::Server::New(cfg, nullptr);
  if (!made) Die("server: " + made.error().Message());
  std::unique_ptr<tb::server::Server> srv = std::move(*made);
  auto routes = tb::server::Routes(*srv);
  if (!routes) Die(routes.error().Message());
  tb::http::Options opt;
  opt.decorate = tb::server::SecurityHeaders;
  auto listening = tb::http::Server::Listen("127.0.0.1:0", std::move(*routes), std::move(opt));
  if (!listening) Die(listening.error().Message());
  std::unique_ptr<tb::http::Server> web = std::move(*listening);
  std::jthread serving([&] { (void)web->Serve(); });

  // 1. Status against one streaming pass over the index.
  {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    Client client(srv->AdminToken());
    std::string url = "http://" + web->Addr() + "/api/v1/admin/status";
    auto doc = nlohmann::json::parse(client.Get(url));  // also opens the kept-alive connection
    if (doc.value("mirror_bytes", int64_t{-1}) != bytes) Die("status: wrong mirror_bytes");
    Series pass, status, direct;
    for (int rep = 0; rep < runs; ++rep) {
      auto start = Clock::now();
      auto sum = tb::mirror::SummarizeIndex(mirror.Index);
      pass.Add(Since(start));
      if (!sum || sum->Entries != entries || sum->Bytes != bytes) Die("summary: wrong totals");
      start = Clock::now();
      (void)client.Get(url);
      status.Add(Since(start));
      start = Clock::now();
      (void)srv->Status();
      direct.Add(Since(start));
    }
    std::printf("status\n");
    Row("streaming pass over the index (baseline)", Ms(pass));
    Row("status request over HTTP", Ms(status), Ratio(status, pass) + ", goal <= 1.5");
    Row("of which Server::Status", Ms(direct), Ratio(direct, pass));
  }

  // 2. The checks of an archive run before it writes.
  {
    Series checks, pass;
    long added = 0;
    for (int rep = 0; rep < runs; ++rep) {
      auto start = Clock::now();
      (void)tb::mirror::SummarizeIndex(mirror.Index);
      pass.Add(Since(start));
      long before = RssKiB("VmRSS:");
      ResetPeak();
      start = Clock::now();
      auto a = srv->ArchiveNow();
      checks.Add(Since(start));
      added = std::max(added, RssKiB("VmHWM:") - before);
      if (a || a.error().Message().find("schijfruimte") == std::string::npos) {
        Die("archive run did not stop at the free-space check: " +
            (a ? a->Name : a.error().Message()));
      }
    }
    std::printf("archive run, before writing\n");
    Row("emptiness, size and free-space checks", Ms(checks),
        Ratio(checks, pass) + " of the streaming pass");
    Row("memory added by them", std::to_string(added) + " KiB");
  }

  // 3. A sync that finds nothing to do, split into its steps.
  {
    if (!peer.Start()) Die("stand-in did not start");
    double flushSecs = 0;
    struct TimedFlush final : tb::env::Forwarding {
      explicit TimedFlush(double& s) : Forwarding(tb::env::Real()), secs(s) {}
      tb::Result<void> Flush(const fs::path& dir) override {
        auto start = Clock::now();
        auto r = FlushFileSystem(dir);
        secs += Since(start);
        return r;
      }
      double& secs;
    } timed(flushSecs);
    mirror.Env = &timed;
    tb::mirror::Remote r;
    r.BaseURL = peer.URL();
    r.Key = "bench";
    r.Version = "bench";
    r.Limiter = tb::throttle::Limiter::New(0);

    struct Run {
      double total, produce, flush;
      tb::mirror::SyncTimes t;
      double share() const { return total - produce; }
    };
    std::vector<Run> all;
    long added = 0;
    for (int rep = 0; rep < runs; ++rep) {
      flushSecs = 0;
      Run run{};
      long before = RssKiB("VmRSS:");
      ResetPeak();
      auto start = Clock::now();
      auto [s, res] = mirror.Sync({}, r, &run.t);
      run.total = Since(start);
      added = std::max(added, RssKiB("VmHWM:") - before);
      if (!res) Die("sync: " + res.error().Message());
      if (s.Files != entries || s.Downloaded != 0 || s.Deleted != 0) Die("sync: not a no-op");
      run.produce = Secs(peer.ManifestTime());
      run.flush = flushSecs;
      all.push_back(run);
    }
    Series total, produce, share;
    for (const Run& run : all) {
      total.Add(run.total);
      produce.Add(run.produce);
      share.Add(run.share());
    }
    const Run& b = *std::min_element(all.begin(), all.end(),
                                     [](const Run& x, const Run& y) { return x.total < y.total; });
    std::printf("sync with no changes (the split is that of the fastest run)\n");
    Row("whole sync", Ms(total));
    Row("stand-in producing the manifest", Ms(produce));
    Row("manifest transfer and decoding", Ms(Secs(b.t.Manifest) - b.produce));
    Row("index read", Ms(Secs(b.t.IndexRead)));
    Row("comparison (four lanes, a stat per entry)", Ms(Secs(b.t.Downloads)));
    Row("entries gone at the instance", Ms(Secs(b.t.Deletions)));
    Row("walk: files without an entry, empty dirs", Ms(Secs(b.t.Walk)));
    Row("index write", Ms(Secs(b.t.IndexWrite)));
    Row("  of which the flush", Ms(b.flush));
    Row("service's own share (whole sync - stand-in)", Ms(share),
        Ratio(share, produce) + " of the stand-in, goal < 1.0");
    Row("memory added by the sync", std::to_string(added) + " KiB");
  }

  web->Shutdown(std::chrono::milliseconds(1000));
  serving.join();
  srv.reset();
  std::getline(std::ifstream("/proc/loadavg"), load);
  std::printf("load after: %s\n", load.c_str());
  fs::remove_all(work);
  return 0;
}
