/*
 * Serves the home's tree through peer_ and replaces it whole when a restore arrives. The
 * constructor hangs the key check, pairing and restore handler on peer_. An upload flows through a
 * pipe to an unpacking thread, SwapIn renames the result into place, and the Restarter thread
 * takes the listener down and up again. mu_ guards the restore flags, the counter and the cached
 * state, lifeMu_ the starting and stopping of the listener; no method here takes one while holding
 * the other.
 */
#include "instance.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "archive/archive.h"
#include "base/file.h"
#include "base/hash.h"
#include "base/pipe.h"
#include "keys.h"

namespace tb::sim {

namespace fs = std::filesystem;

namespace {

// One restore in flight: the request's pieces go into the pipe, a thread of
// its own unpacks them from the other end.
struct RestoreJob {
  explicit RestoreJob(fs::path dir) : fresh(std::move(dir)) {}
  ~RestoreJob() {
    // Covers a job dropped without finish. The ends are closed before the join, else the worker
    // would wait for bytes that no longer come; a std::thread destroyed while joinable ends the
    // program.
    pipe.CloseWrite(Error("herstel afgebroken"));
    pipe.CloseRead();
    if (worker.joinable()) worker.join();
  }
  fs::path fresh;
  Pipe pipe{1 << 20};
  std::thread worker;
  std::optional<Error> extractErr;  // set by the worker before it ends
};

Result<fs::path> MakeTempDir(const fs::path& parent, const std::string& prefix) {
  // Made inside the home, beside the live tree, so that SwapIn can rename it into place within one
  // file system.
  std::string tmpl = (parent / (prefix + "XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) return Fail(SysError("mkdtemp", tmpl, errno));
  ::chmod(tmpl.c_str(), 0750);
  return fs::path(tmpl);
}

}  // namespace

std::string TreeStamp(const fs::path& dir) {
  std::vector<std::string> lines;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string rel = it->path().lexically_relative(dir).generic_string();
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (!protocol::CleanLogical(rel)) continue;
    // The NUL ends the path unambiguously, since no file name holds one. The change time catches a
    // file rewritten with its old size and modification time.
    lines.push_back(rel + '\0' + std::to_string(st.st_size) + ' ' +
                    std::to_string(st.st_mtim.tv_sec) + '.' + std::to_string(st.st_mtim.tv_nsec) +
                    ' ' + std::to_string(st.st_ctim.tv_sec) + '.' +
                    std::to_string(st.st_ctim.tv_nsec) + ' ' + std::to_string(st.st_mode));
  }
  // Directory order is unspecified; sorting gives an unchanged tree the same digest each time.
  std::sort(lines.begin(), lines.end());
  Sha256 h;
  for (const auto& l : lines) h.Update(l + '\n');
  return h.HexDigest();
}

// peer_ is built from home_, which works because home_ is declared, and so initialised, before it.
Instance::Instance(Home home, InstanceOptions opt, Logger& log)
    : home_(std::move(home)), opt_(std::move(opt)), log_(log), peer_(home_.Instance(), "") {
  peer_.SetKeyCheck([this](std::string_view k) { return KeyOK(k); });
  peer_.SetConnectHook(
      [this](const std::string& id, const std::string& url) { return Connected(id, url); });
  peer_.SetRestoreHandler([this] { return BeginRestore(); });
  peer_.SetPeerHeaders(protocol::Peer{opt_.protocol, opt_.minProtocol, opt_.version});
}

Instance::~Instance() {
  Stop();
}

std::string Instance::URL() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

int Instance::Restores() const {
  std::lock_guard lock(mu_);
  return restores_;
}

protocol::Info Instance::InfoOf(const SimState& s) const {
  protocol::Info i;
  i.InstanceID = s.instanceID;
  i.BaseURL = URL();
  i.ServerURL = s.serverURL;
  i.ServerID = s.serverID;
  i.HasStorage = opt_.hasStorage;
  i.Protocol = opt_.protocol;
  i.MinProtocol = opt_.minProtocol;
  i.Version = opt_.version;
  return i;
}

Result<void> Instance::Start() {
  auto st = home_.Init();
  if (!st) return Fail(st.error());
  // A crash during an earlier restore may have left these behind.
  std::error_code ec;
  // Only after Init, which moves instance.old back when the live tree is missing; removing it
  // earlier would delete the only copy.
  fs::remove_all(home_.Dir() / "instance.old", ec);
  for (const auto& e : fs::directory_iterator(home_.Dir(), ec)) {
    if (e.path().filename().string().starts_with("restore-")) fs::remove_all(e.path(), ec);
  }
  {
    std::lock_guard lock(lifeMu_);
    stopped_ = false;
    TB_TRY(peer_.Start(opt_.port));
    port_ = peer_.Port();
  }
  peer_.SetInfo(InfoOf(*st));
  std::string addr = "127.0.0.1:" + std::to_string(port_);
  TB_TRY(WriteFileAtomic(home_.AddrFile(), addr + "\n", 0600));
  log_.Info("tessik-sim luistert",
            {{"addr", addr}, {"instance", st->instanceID}, {"dir", home_.Instance().string()}});
  if (!restarter_.joinable()) {
    restarter_ = std::jthread([this](std::stop_token s) { Restarter(std::move(s)); });
  }
  return {};
}

void Instance::Stop() {
  if (restarter_.joinable()) {
    // The thread is joined before lifeMu_ is taken: Restarter locks that mutex itself, and joining
    // under it could deadlock.
    restarter_.request_stop();
    cv_.notify_all();
    restarter_.join();
  }
  std::lock_guard lock(lifeMu_);
  stopped_ = true;
  peer_.Stop();
}

bool Instance::KeyOK(std::string_view presented) {
  struct stat st {};
  StateStamp now;
  // The stamp is taken before the file is read. If the key changes in between, the new state is
  // stored under the old stamp and the next call merely loads again; the other way round, a
  // replaced key would stay in use. A failed load changes neither, so the next call retries.
  if (::stat(home_.StateFile().c_str(), &st) == 0) {
    now = {static_cast<uint64_t>(st.st_ino), static_cast<int64_t>(st.st_size),
           static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
  }
  std::string digest;
  {
    std::lock_guard lock(mu_);
    if (!(now == stamp_)) {
      // `tessik-sim key` may have replaced the key while we serve.
      auto s = home_.Load();
      if (s) {
        state_ = *s;
        stamp_ = now;
      }
    }
    digest = state_.keyDigest;
  }
  return !digest.empty() && KeyMatches(presented, digest);
}

Result<void> Instance::Connected(const std::string& id, const std::string& url) {
  auto s = home_.Update([&](SimState& st) {
    st.serverID = id;
    st.serverURL = url;
  });
  if (!s) return Fail("koppeling opslaan", s.error());
  peer_.SetInfo(InfoOf(*s));
  log_.Info("backup server gekoppeld", {{"server_id", id}, {"server_url", url}});
  return {};
}

Result<RestoreTarget> Instance::BeginRestore() {
  {
    std::lock_guard lock(mu_);
    // A pending restart refuses a new restore too. restoring_ is claimed under the same lock, so
    // only one of two simultaneous requests gets through, and the failure path below and finish
    // must clear it again.
    if (restoring_ || restartWanted_) return Fail("er loopt al een herstel");
    restoring_ = true;
  }
  auto fresh = MakeTempDir(home_.Dir(), "restore-");
  if (!fresh) {
    std::lock_guard lock(mu_);
    restoring_ = false;
    return Fail(fresh.error());
  }
  log_.Info("herstel ontvangen");
  auto job = std::make_shared<RestoreJob>(*fresh);
  // The worker gets a plain pointer. With a shared_ptr it could drop the last reference itself,
  // and the destructor would then join the thread it runs on.
  job->worker = std::thread([job = job.get()] {
    auto r = archive::ExtractReader(job->pipe.ReadEnd(), job->fresh);
    if (r) {
      // Take what follows the archive (padding) so the upload can end.
      char buf[1 << 16];
      for (;;) {
        auto n = job->pipe.ReadEnd().Read(buf, sizeof buf);
        if (!n || *n == 0) break;
      }
      job->pipe.CloseRead();
    } else {
      job->extractErr = r.error();
      job->pipe.CloseRead(r.error());
    }
  });

  RestoreTarget t;
  t.write = [job](std::string_view piece) { return job->pipe.WriteEnd().Write(piece).has_value(); };
  t.finish = [this, job](bool complete) -> Result<void> {
    if (complete) {
      job->pipe.CloseWrite();
    } else {
      job->pipe.CloseWrite(Error("upload afgebroken"));
    }
    job->worker.join();
    Result<void> r;
    if (job->extractErr) {
      r = Fail("uitpakken", *job->extractErr);
    } else if (!complete) {
      // The archive may have unpacked fully although the upload broke off in the bytes after it;
      // the live tree is then left as it is.
      r = Fail("herstel afgebroken: upload onvolledig");
    } else {
      r = SwapIn(job->fresh);
    }
    std::error_code ec;
    fs::remove_all(job->fresh, ec);
    std::lock_guard lock(mu_);
    // Cleared under the same lock that sets restartWanted_ below, so no second restore slips in
    // between the swap and the restart.
    restoring_ = false;
    if (!r) {
      log_.Warn("herstel mislukt", {{"err", r.error()}});
      return r;
    }
    ++restores_;
    restartWanted_ = true;
    cv_.notify_all();
    return {};
  };
  return t;
}

Result<void> Instance::SwapIn(const fs::path& fresh) {
  fs::path live = home_.Instance();
  fs::path old = home_.Dir() / "instance.old";
  std::error_code ec;
  // rename cannot replace a directory that is not empty, so a leftover must go first.
  fs::remove_all(old, ec);
  bool hadLive = true;
  if (::rename(live.c_str(), old.c_str()) != 0) {
    if (errno != ENOENT) return Fail(SysError("rename", live.string(), errno));
    hadLive = false;
  }
  if (::rename(fresh.c_str(), live.c_str()) != 0) {
    // Saved because putting the old tree back may overwrite errno.
    int e = errno;
    if (hadLive) ::rename(old.c_str(), live.c_str());
    return Fail(SysError("rename", fresh.string(), e));
  }
  fs::remove_all(old, ec);
  (void)SyncDir(home_.Dir());
  log_.Info("herstel uitgepakt", {{"dir", live.string()}});
  return {};
}

void Instance::Restarter(std::stop_token stop) {
  for (;;) {
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait(lock, stop, [&] { return restartWanted_; })) return;
    }
    // Like an instance that restarts with its new data: the listener goes
    // away for a while and comes back on the same port.
    log_.Info("herstart", {{"delay", opt_.restartDelay}});
    {
      std::lock_guard lock(lifeMu_);
      peer_.Stop();
    }
    {
      std::unique_lock lock(mu_);
      // The predicate is constantly false, so neither a notify nor a spurious wake-up shortens the
      // delay; only a stop request does. No mutex is held while it waits, so other calls go on.
      cv_.wait_for(lock, stop, opt_.restartDelay, [] { return false; });
    }
    {
      std::lock_guard lock(lifeMu_);
      if (stop.stop_requested() || stopped_) return;
      auto r = peer_.Start(port_);
      if (!r) {
        log_.Error("herstart mislukt", {{"err", r.error()}});
      } else {
        log_.Info("weer bereikbaar", {{"addr", "127.0.0.1:" + std::to_string(port_)}});
      }
    }
    std::lock_guard lock(mu_);
    // Cleared only after the listener was started again, so BeginRestore refuses during the whole
    // restart.
    restartWanted_ = false;
  }
}

}  // namespace tb::sim
