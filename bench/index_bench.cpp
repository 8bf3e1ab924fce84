// The service at the scale of a large instance: a generated mirror of many
// tiny files with its index, and a loopback stand-in instance serving the
// same tree from a process of its own (so that the memory and time of the
// service are its own). Measures in one run, each figure next to its
// baseline and goal:
//   1. loading the index, against Python's json.load of the same file;
//   2. an administrator's status request, against one streaming pass over
//      the index (what a status cost before the mirror kept its totals);
//   3. what an archive run does before it writes: the emptiness and size
//      checks, the room estimate from the local file sizes, and the
//      free-space check (a floor no disk meets makes it stop there);
//   4. a sync with no changes, split into where its time goes, against the
//      stand-in's time to produce the manifest, with the memory it adds and
//      the stand-in's peak;
//   5. a first sync of up to 100,000 new tiny files against libcurl
//      fetching the same files over one kept-alive connection, with the
//      index bytes the sync wrote.
// Every figure is the best of the runs, with the worst beside it.
//   index_bench [entries] [runs]     defaults 300000 3

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

#include "archive/archive.h"
#include "base/fd.h"
#include "base/hash.h"
#include "config/config.h"
#include "env/forwarding.h"
#include "env/real.h"
#include "http/server.h"
#include "mirror/index.h"
#include "mirror/mirror.h"
#include "protocol/protocol.h"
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

// Every generated file has this modification time, so that the index
// written here matches what the stand-in lists.
constexpr int64_t kMTimeMs = 1700000000000;

void Put(const fs::path& p, const std::string& content) {
  tb::Fd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0 ||
      ::write(fd.get(), content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
    Die("write " + p.string());
  }
  struct timespec ts[2] = {{kMTimeMs / 1000, 0}, {kMTimeMs / 1000, 0}};
  if (::futimens(fd.get(), ts) != 0) Die("utimens " + p.string());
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

// A stand-in instance in a child process, serving dir. Forked before the
// parent starts any thread. The child answers one-letter requests on a
// pipe: 'm' the time it took to produce its last manifest and its peak
// resident memory, 'q' to end.
class ChildPeer {
 public:
  ChildPeer(const fs::path& dir, const std::string& key) {
    int toChild[2], fromChild[2];
    if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) Die("pipe");
    pid_ = ::fork();
    if (pid_ < 0) Die("fork");
    if (pid_ == 0) {
      ::close(toChild[1]);
      ::close(fromChild[0]);
      serve(dir, key, toChild[0], fromChild[1]);
      std::_Exit(0);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    to_ = toChild[1];
    from_ = ::fdopen(fromChild[0], "r");
    url_ = line();
    if (url_.empty()) Die("stand-in did not start");
  }
  ~ChildPeer() {
    (void)::write(to_, "q", 1);
    ::close(to_);
    std::fclose(from_);
    int status = 0;
    (void)::waitpid(pid_, &status, 0);
  }
  ChildPeer(const ChildPeer&) = delete;
  ChildPeer& operator=(const ChildPeer&) = delete;

  const std::string& URL() const { return url_; }
  // The last manifest's production time in seconds and the peak in KiB.
  std::pair<double, long> Facts() {
    if (::write(to_, "m", 1) != 1) Die("stand-in gone");
    std::string l = line();
    double secs = 0;
    long peak = 0;
    if (std::sscanf(l.c_str(), "%lf %ld", &secs, &peak) != 2) Die("stand-in: " + l);
    return {secs, peak};
  }

 private:
  static void serve(const fs::path& dir, const std::string& key, int in, int out) {
    FILE* o = ::fdopen(out, "w");
    tb::sim::Tessik peer(dir, key);
    // The digests are computed once here and stay cached in the stand-in.
    if (!peer.BuildManifest() || !peer.Start()) {
      std::fprintf(o, "\n");
      std::fflush(o);
      return;
    }
    std::fprintf(o, "%s\n", peer.URL().c_str());
    std::fflush(o);
    char c;
    while (::read(in, &c, 1) == 1 && c != 'q') {
      std::fprintf(o, "%.6f %ld\n", Secs(peer.ManifestTime()), RssKiB("VmHWM:"));
      std::fflush(o);
    }
  }
  std::string line() {
    char buf[512];
    if (std::fgets(buf, sizeof buf, from_) == nullptr) return "";
    std::string s = buf;
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }

  pid_t pid_ = -1;
  int to_ = -1;
  FILE* from_ = nullptr;
  std::string url_;
};

// Seconds that a command takes, run through the shell.
double Timed(const std::string& cmd) {
  auto start = Clock::now();
  if (std::system(cmd.c_str()) != 0) Die("failed: " + cmd);
  return Since(start);
}

}  // namespace

int main(int argc, char** argv) {
  long entries = argc > 1 ? std::atol(argv[1]) : 300000;
  int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  if (entries < 2) Die("entries must be at least 2");
  const long fresh = std::min(entries, 100000L);  // files of the first sync
  std::setvbuf(stdout, nullptr, _IOLBF, 0);       // each line as it is done, also into a pipe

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
  fs::path freshDir = work / "fresh", freshData = work / "fresh-data";
  tb::mirror::Mirror mirror{dataDir / "mirror", dataDir / "mirror.index.json"};

  // The tree of a large instance: repositories with their objects fanned
  // out over subdirectories, one or a few bytes per file. The mirror holds
  // the same sizes and times, so a sync finds nothing to do. A second,
  // smaller instance has files that no mirror holds yet.
  auto genStart = Clock::now();
  constexpr long kRepos = 300, kFanOut = 64;
  for (long r = 0; r < kRepos; ++r) {
    for (long f = 0; f < kFanOut; ++f) {
      char sub[64];
      std::snprintf(sub, sizeof sub, "data/repos/r%03ld/objects/%02lx", r, f);
      fs::create_directories(peerDir / sub);
      fs::create_directories(mirror.Dir / sub);
      fs::create_directories(freshDir / sub);
    }
  }
  fs::create_directories(peerDir / "state");
  fs::create_directories(mirror.Dir / "state");
  fs::create_directories(freshDir / "state");
  auto relOf = [](long i) {
    char rel[80];
    std::snprintf(rel, sizeof rel, "data/repos/r%03ld/objects/%02lx/o%07ld", i % kRepos,
                  (i / kRepos) % kFanOut, i);
    return std::string(rel);
  };
  tb::protocol::EntryList listed;
  int64_t bytes = 0;
  std::vector<std::string> freshPaths;
  for (long i = 0; i < entries - 1; ++i) {
    std::string rel = relOf(i);
    std::string content = std::to_string(i);
    Put(peerDir / rel, content);
    Put(mirror.Dir / rel, content);
    if (i < fresh - 1) {
      Put(freshDir / rel, content);
      freshPaths.push_back(rel);
    }
    if (!listed.Add(rel, static_cast<int64_t>(content.size()), kMTimeMs, 0644, "")) Die("add");
    bytes += static_cast<int64_t>(content.size());
  }
  const std::string db = "database";
  Put(peerDir / "state/tessik.db", db);
  Put(mirror.Dir / "state/tessik.db", db);
  Put(freshDir / "state/tessik.db", db);
  freshPaths.push_back("state/tessik.db");
  if (!listed.Add("state/tessik.db", static_cast<int64_t>(db.size()), kMTimeMs, 0644,
                  tb::Sha256Hex(db))) {
    Die("add");
  }
  bytes += static_cast<int64_t>(db.size());
  double filesSecs = Since(genStart);

  // Saved as a sync saves it, after a flush of everything written above.
  auto indexStart = Clock::now();
  {
    std::vector<uint32_t> order = listed.Order();
    tb::protocol::EntryList sorted;
    for (uint32_t i : order) sorted.Append(listed[i]);
    listed = tb::protocol::EntryList();
    if (auto saved = mirror.saveIndex(sorted); !saved) Die(saved.error().Message());
  }
  double indexSecs = Since(indexStart);

  // The stand-ins, forked while this process has no thread but its own.
  auto digestStart = Clock::now();
  ChildPeer peer(peerDir, "bench");
  ChildPeer freshPeer(freshDir, "bench");
  double digestSecs = Since(digestStart);
  std::printf(
      "generated %ld entries in %.1f s (files %.1f s, index and flush %.1f s, stand-ins with "
      "their digests %.1f s); index file %.1f MB\n",
      entries, Since(genStart), filesSecs, indexSecs, digestSecs,
      static_cast<double>(fs::file_size(mirror.Index)) / 1e6);
  std::printf("  %-44s %-28s %s\n", "figure", "ours", "ratio best (spread), goal");

  // 1. Loading the index against Python's json.load.
  {
    Series ours, python;
    const std::string cmd = "python3 -c 'import json,sys; json.load(open(sys.argv[1]))' '" +
                            mirror.Index.native() + "'";
    for (int rep = 0; rep < runs; ++rep) {
      auto start = Clock::now();
      auto f = tb::mirror::ReadIndex(mirror.Index);
      ours.Add(Since(start));
      if (!f || static_cast<long>(f->entries.size()) != entries) Die("index: wrong entries");
      python.Add(Timed(cmd));
    }
    std::printf("index load\n");
    Row("python3 json.load (baseline)", Ms(python));
    Row("ReadIndex", Ms(ours), Ratio(python, ours) + " times as fast, goal >= 2.0");
  }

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

  // 2. Status against one streaming pass over the index.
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
    Row("status request over HTTP", Ms(status), "goal < 10 ms");
    Row("of which Server::Status", Ms(direct), Ratio(direct, pass) + " of the pass");
  }

  // 3. The checks of an archive run before it writes.
  {
    Series totals, room, whole, pass;
    long added = 0;
    tb::mirror::Mirror other{mirror.Dir, mirror.Index};
    (void)other.Summary();  // read once, as the service does at its start
    for (int rep = 0; rep < runs; ++rep) {
      auto start = Clock::now();
      (void)tb::mirror::SummarizeIndex(mirror.Index);
      pass.Add(Since(start));
      start = Clock::now();
      auto sum = other.Summary();
      totals.Add(Since(start));
      if (!sum || sum->Entries != entries) Die("summary: wrong totals");
      start = Clock::now();
      (void)tb::archive::SourceBytes(mirror.Dir);
      room.Add(Since(start));
      long before = RssKiB("VmRSS:");
      ResetPeak();
      start = Clock::now();
      auto a = srv->ArchiveNow();
      whole.Add(Since(start));
      added = std::max(added, RssKiB("VmHWM:") - before);
      if (a || a.error().Message().find("schijfruimte") == std::string::npos) {
        Die("archive run did not stop at the free-space check: " +
            (a ? a->Name : a.error().Message()));
      }
    }
    std::printf("archive run, before writing\n");
    Row("streaming pass over the index (baseline)", Ms(pass));
    Row("emptiness and size checks", Ms(totals), "goal < 100 ms");
    Row("room estimate from the local file sizes", Ms(room));
    Row("whole run up to the free-space check", Ms(whole));
    Row("memory added by the run", std::to_string(added) + " KiB");
  }

  tb::mirror::Remote r;
  r.Key = "bench";
  r.Version = "bench";
  r.Limiter = tb::throttle::Limiter::New(0);

  // 4. A sync that finds nothing to do, split into its steps.
  {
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
    r.BaseURL = peer.URL();

    struct Run {
      double total, produce, flush;
      tb::mirror::SyncTimes t;
      double share() const { return total - produce; }
    };
    std::vector<Run> all;
    long added = 0, peerPeak = 0;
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
      auto [produce, peak] = peer.Facts();
      run.produce = produce;
      peerPeak = std::max(peerPeak, peak);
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
    Row("stand-in producing the manifest (baseline)", Ms(produce));
    Row("manifest transfer and decoding", Ms(Secs(b.t.Manifest) - b.produce));
    Row("index read", Ms(Secs(b.t.IndexRead)));
    Row("survey: paths checked and matched", Ms(Secs(b.t.Survey)));
    Row("comparison (a stat per entry, in lanes)", Ms(Secs(b.t.Compare)));
    Row("downloads", Ms(Secs(b.t.Downloads)));
    Row("entries gone at the instance", Ms(Secs(b.t.Deletions)));
    Row("walk: files without an entry, empty dirs", Ms(Secs(b.t.Walk)));
    Row("index write (skipped when unchanged)", Ms(Secs(b.t.IndexWrite)));
    Row("  of which the flush", Ms(b.flush));
    Row("service's own share (whole sync - stand-in)", Ms(share),
        Ratio(share, produce) + " of the stand-in, goal <= 0.6");
    Row("memory added by the sync", std::to_string(added / 1024) + " MiB", "goal <= 300 MB");
    Row("stand-in's peak memory", std::to_string(peerPeak / 1024) + " MiB");
    mirror.Env = &tb::env::Real();
  }

  // 5. A first sync of new files against libcurl fetching them one after
  // another over one kept-alive connection.
  {
    tb::mirror::Mirror first{freshData / "mirror", freshData / "mirror.index.json"};
    fs::create_directories(freshData);
    uint64_t written = 0;
    // Counts the index bytes each save wrote: the flush comes before the
    // temporary file is renamed over the index.
    struct CountingFlush final : tb::env::Forwarding {
      CountingFlush(const fs::path& index, uint64_t& n)
          : Forwarding(tb::env::Real()), tmp(index.native() + ".tmp"), written(n) {}
      tb::Result<void> Flush(const fs::path& dir) override {
        struct stat st {};
        if (::stat(tmp.c_str(), &st) == 0) written += st.st_size;
        return FlushFileSystem(dir);
      }
      std::string tmp;
      uint64_t& written;
    } counting(first.Index, written);
    first.Env = &counting;
    r.BaseURL = freshPeer.URL();
    Series ours, curl;
    uint64_t indexBytes = 0;
    for (int rep = 0; rep < runs; ++rep) {
      if (auto w = first.Wipe(); !w) Die("wipe: " + w.error().Message());
      written = 0;
      auto start = Clock::now();
      auto [s, res] = first.Sync({}, r);
      ours.Add(Since(start));
      if (!res) Die("first sync: " + res.error().Message());
      if (s.Downloaded != fresh) Die("first sync: wrong downloads");
      indexBytes = written;

      tb::protocol::Headers h;
      h.Set("Authorization", "Bearer bench");
      tb::protocol::SetOwnHeaders(h, "bench");
      curl_slist* headers = nullptr;
      for (const auto& [k, v] : h.All())
        headers = curl_slist_append(headers, (k + ": " + v).c_str());
      CURL* c = curl_easy_init();
      uint64_t got = 0;
      auto sink = +[](char*, size_t size, size_t n, void* to) {
        *static_cast<uint64_t*>(to) += size * n;
        return size * n;
      };
      curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
      curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, sink);
      curl_easy_setopt(c, CURLOPT_WRITEDATA, &got);
      start = Clock::now();
      for (const std::string& p : freshPaths) {
        std::string url = freshPeer.URL() + "/api/v1/backup/file?path=" + p;
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        if (CURLcode rc = curl_easy_perform(c); rc != CURLE_OK) Die(curl_easy_strerror(rc));
        long status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        if (status != 200) Die("curl: " + p + ": " + std::to_string(status));
      }
      curl.Add(Since(start));
      curl_easy_cleanup(c);
      curl_slist_free_all(headers);
    }
    std::printf("first sync of %ld new files\n", fresh);
    Row("libcurl, one kept-alive connection (baseline)", Ms(curl));
    Row("first sync", Ms(ours), Ratio(curl, ours) + " times as fast, goal >= 1.0");
    char mb[64];
    std::snprintf(mb, sizeof mb, "%.1f MB", static_cast<double>(indexBytes) / 1e6);
    Row("index bytes written by it", mb);
  }

  web->Shutdown(std::chrono::milliseconds(1000));
  serving.join();
  srv.reset();
  std::getline(std::ifstream("/proc/loadavg"), load);
  std::printf("load after: %s\n", load.c_str());
  fs::remove_all(work);
  return 0;
}
