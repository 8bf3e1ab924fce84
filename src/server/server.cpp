#include "server/server.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <ostream>
#include <string_view>
#include <system_error>

#include "base/file.h"
#include "base/log.h"
#include "config/fields.h"
#include "env/real.h"
#include "offsite/uploader.h"
#include "server/metrics.h"
#include "server/pendingrestore.h"
#include "server/replay.h"
#include "throttle/throttle.h"

namespace tb::server {

const Error ErrNotPaired("geen Tessik gekoppeld");
const Error ErrEmptyMirror("de kopie is nog leeg");
const Error ErrRollbackRunning("er loopt al een rollback");

namespace {

using namespace std::chrono_literals;

std::shared_ptr<Logger> discardingLogger() {
  struct Discard {
    std::ostream out{nullptr};  // no buffer: every write is dropped
    Logger log{out};
  };
  auto d = std::make_shared<Discard>();
  return std::shared_ptr<Logger>(d, &d->log);
}

int64_t bytesPerSecond(int64_t kib) {
  int64_t out = 0;
  if (__builtin_mul_overflow(kib, int64_t{1024}, &out)) return std::numeric_limits<int64_t>::max();
  return out;
}

// Removes the temporary files of archive runs that a killed process left in
// dir (".<archive name>.partial"): never listed, never complete, only space.
// Only names of that exact form go; a link is removed, never followed.
void removePartialArchives(const std::filesystem::path& dir) {
  constexpr std::string_view kPartial = ".partial";
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.size() <= 1 + kPartial.size() || name.front() != '.' || !name.ends_with(kPartial)) {
      continue;
    }
    if (!archive::ValidName(std::string_view(name).substr(1, name.size() - 1 - kPartial.size()))) {
      continue;
    }
    (void)::unlink(it->path().c_str());
  }
}

// The start's look at the data directory: the service's own, reachable by
// nobody further than 0750 (a looser one is tightened, and the log says
// so), and a directory in place of each subdirectory that the service
// writes into, so that no link sends its writes elsewhere.
Result<void> checkDataDir(const std::filesystem::path& dir, Logger& log) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Fail(SysError("stat", dir.native(), errno));
  if (st.st_uid != ::geteuid()) {
    return Fail(
        fmt::format("gegevensmap {} is niet van de gebruiker van de dienst (eigenaar uid "
                    "{}, de dienst draait als uid {})",
                    dir.native(), st.st_uid, ::geteuid()));
  }
  if (mode_t loose = st.st_mode & 027; loose != 0) {
    mode_t tight = st.st_mode & 07777 & ~mode_t{027};
    if (::chmod(dir.c_str(), tight) != 0) return Fail(SysError("chmod", dir.native(), errno));
    log.Warn("gegevensmap strakker gezet: alleen de dienst en zijn groep mogen erin",
             {{"dir", dir.native()},
              {"was", fmt::format("{:04o}", st.st_mode & 07777)},
              {"nu", fmt::format("{:04o}", tight)}});
  }
  for (const char* sub : {"archives", "mirror", "tmp"}) {
    std::filesystem::path p = dir / sub;
    struct stat sub_st {};
    if (::lstat(p.c_str(), &sub_st) != 0) {
      if (errno == ENOENT) continue;
      return Fail(SysError("stat", p.native(), errno));
    }
    if (S_ISLNK(sub_st.st_mode)) {
      return Fail(p.native() + " is een koppeling; verwacht een map van de dienst");
    }
    if (!S_ISDIR(sub_st.st_mode)) return Fail(p.native() + " is geen map");
  }
  return {};
}

// The metrics directory: there (made by the system's tmpfiles, with the
// group that may read the metrics), a directory and the service's own.
Result<void> checkMetricsDir(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    return Fail("metrics-map", SysError("stat", dir.native(), errno));
  }
  if (!S_ISDIR(st.st_mode)) return Fail("metrics-map " + dir.native() + " is geen map");
  if (st.st_uid != ::geteuid()) {
    return Fail("metrics-map " + dir.native() + " is niet van de gebruiker van de dienst");
  }
  return {};
}

}  // namespace

void WorkLock::lock() {
  MutexLock lock(mu_);
  free_.Wait(mu_, [&]() REQUIRES(mu_) { return !held_; });
  held_ = true;
}

void WorkLock::unlock() {
  {
    MutexLock lock(mu_);
    held_ = false;
  }
  // Those that only wait for it to be free wait on the same condition, so
  // one wake-up might not reach a thread that wants to take it.
  free_.NotifyAll();
}

bool WorkLock::TryLock(std::stop_token st) {
  MutexLock lock(mu_);
  if (!free_.Wait(mu_, std::move(st), [&]() REQUIRES(mu_) { return !held_; })) return false;
  held_ = true;
  return true;
}

bool WorkLock::WaitFree(std::stop_token st) {
  MutexLock lock(mu_);
  ++givingWay_;
  bool free = free_.Wait(mu_, std::move(st), [&]() REQUIRES(mu_) { return !held_; });
  --givingWay_;
  return free;
}

Result<std::unique_ptr<Server>> Server::New(config::Config c, std::shared_ptr<Logger> log,
                                            Options opt) {
  Env& env = opt.Env != nullptr ? *opt.Env : env::Real();
  if (!log) log = discardingLogger();
  std::filesystem::path dir = c.DataDir;
  TB_TRY(MakeDirs(dir, 0750));
  TB_TRY(checkDataDir(dir, *log));
  TB_TRY(repairCutRollback(dir, *log, env));
  Result<config::Overlay> overlay = config::LoadSettings(dir);
  if (!overlay) return Fail(overlay.error());
  if (Result<void> r = c.Apply(*overlay); !r) return Fail(config::kSettingsFile, r.error());

  std::unique_ptr<Server> s(new Server());
  s->dataDir_ = dir;
  s->opt_ = std::move(opt);
  s->env_ = &env;
  s->seen_ = std::make_unique<detail::SeenSignatures>();
  s->log_ = std::move(log);

  Result<std::string> token = SecretFile(dir, kAdminTokenFile, AdminTokenPrefix, 0600, &env);
  if (!token) return Fail(token.error());
  s->adminToken_ = std::move(*token);
  Result<std::string> id = SecretFile(dir, kServerIDFile, "", 0600, &env);
  if (!id) return Fail(id.error());
  s->serverID_ = std::move(*id);
  // Readable by the group, so that a monitoring user in it can scrape: the
  // metrics directory's group when there is one, so that such a user needs
  // no right in the data directory. A token that an earlier version left in
  // the data directory moves there with its value.
  const std::filesystem::path& metricsDir = s->opt_.MetricsDir;
  if (!metricsDir.empty()) TB_TRY(checkMetricsDir(metricsDir));
  Result<std::string> metrics =
      metricsDir.empty()
          ? SecretFile(dir, kMetricsTokenFile, MetricsTokenPrefix, 0640, &env)
          : MovedSecretFile(metricsDir, dir, kMetricsTokenFile, MetricsTokenPrefix, 0640);
  if (!metrics) return Fail(metrics.error());
  s->metricsToken_ = std::move(*metrics);
  s->started_ = env.Now();
  Result<State> state = LoadState(dir);
  if (!state) return Fail(state.error());
  detail::CheckPendingRestore(dir, *state, *s->log_);

  s->limiter_ = throttle::Limiter::New(bytesPerSecond(c.RateLimitKiB), env);
  s->mirror_.Dir = dir / "mirror";
  s->mirror_.Index = dir / "mirror.index.json";
  // The index's totals from now on come from memory: read once here, after
  // the repair above, then kept by every save.
  (void)s->mirror_.Summary();
  // What the sync can only report (an unreadable index, paths refused in
  // the manifest) goes to the service's log.
  s->mirror_.Log = s->log_.get();
  s->history_ = std::make_unique<History>(dir / kHistoryFile, s->log_.get());
  // The page shows the last good sync also when it was before this start.
  for (const HistoryEntry& e : s->history_->Read(s->Now())) {
    if (e.Kind == "sync" && e.OK) s->lastSyncOKBefore_ = e.When;
  }
  s->mirror_.Progress = &s->activity(WorkKind::Sync).Counters;
  s->archives_.Progress = &s->activity(WorkKind::Archive).Counters;
  s->mirror_.Env = &env;
  s->archives_.Dir = dir / "archives";
  s->archives_.Env = &env;
  s->checks_ = std::make_unique<archive::CheckBook>(dir / archive::kCheckBookFile, &env);
  // The guard's floor under every removal that the store decides itself.
  s->archives_.Protected = [srv = s.get()](const archive::Archive& a) { return srv->guarded(a); };
  // Never without the newest archive that was read back sound.
  s->archives_.Proven = [srv = s.get()](const archive::Archive& a) { return srv->proven(a.Name); };

  // Partial downloads of an earlier run are worthless; a failure to remove
  // them only costs space.
  std::error_code ignored;
  std::filesystem::remove_all(dir / "tmp", ignored);
  // Only after the repair above, which decides what of an earlier run is
  // still needed.
  removePartialArchives(s->archives_.Dir);
  Time lastArchive;
  if (Result<std::vector<archive::Archive>> list = s->archives_.List()) {
    // One found damaged on reading back is not the last archive: the next
    // cycle writes a sound one instead of waiting an interval for it.
    for (const archive::Archive& a : *list) {
      std::optional<archive::CheckRecord> r = s->checks_->Get(a.Name);
      if (r && r->Damaged) continue;
      lastArchive = a.CreatedAt;
      break;
    }
  }
  {
    // Nobody else sees s yet; the lock only lets the analysis check the rest.
    MutexLock lock(s->mu_);
    s->cfg_ = std::move(c);
    s->settings_ = std::move(*overlay);
    s->state_ = std::move(*state);
    s->lastArchive_ = lastArchive;
    s->rollback_ = RollbackStatus{};
  }
  return s;
}

Server::~Server() {
  Stop();
}

void Server::Run(std::stop_token st) {
  if (offsite_) offsite_->Start(st);
  syncThread_ = std::jthread([this](std::stop_token own) { syncLoop(own); });
  archiveThread_ = std::jthread([this](std::stop_token own) { archiveLoop(own); });
  onServiceStop_.emplace(std::move(st), [this] {
    syncThread_.request_stop();
    archiveThread_.request_stop();
  });
}

void Server::Stop() {
  onServiceStop_.reset();  // waits for a callback that is running
  syncThread_.request_stop();
  archiveThread_.request_stop();
  if (syncThread_.joinable()) syncThread_.join();
  if (archiveThread_.joinable()) archiveThread_.join();
  // The loop has ended, and with it every start of a scrub.
  scrubTask_.request_stop();
  if (scrubTask_.joinable()) scrubTask_.join();
  if (offsite_) offsite_->Stop();
}

void Server::Kick() {
  kicked_.store(true);
  env_->Wake();
}

config::Config Server::Config() const {
  MutexLock lock(mu_);
  return cfg_;
}

State Server::PairingState() const {
  MutexLock lock(mu_);
  return state_;
}

}  // namespace tb::server
