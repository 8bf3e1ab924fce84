// The service's side of the archives: the loop that writes and prunes them,
// and making, pruning and deleting them by hand.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>

#include "archive/archive.h"
#include "base/log.h"
#include "offsite/uploader.h"
#include "server/mirrorcheck.h"
#include "server/server.h"

namespace tb::server {

namespace {

using namespace std::chrono_literals;

// Beyond some two hundred years a span of days no longer fits in the
// clock's nanoseconds; a floor that long keeps everything anyway.
constexpr int64_t kLongestDays = 73000;

Duration days(int64_t n) {
  return 24h * std::clamp<int64_t>(n, 0, kLongestDays);
}

// The store takes the retention as an int.
int asInt(int64_t days) {
  return static_cast<int>(std::clamp<int64_t>(days, 0, std::numeric_limits<int>::max()));
}

}  // namespace

const Error ErrProtected("archief beschermd");

std::optional<Time> Server::guardedSince() const {
  if (opt_.Guard.KeepDays <= 0) return std::nullopt;
  return Now() - days(opt_.Guard.KeepDays);
}

Time Server::guardedUntil(Time createdAt) const {
  return createdAt + days(opt_.Guard.KeepDays);
}

bool Server::guarded(const archive::Archive& a) const {
  std::optional<Time> since = guardedSince();
  return since && a.CreatedAt > *since;
}

int64_t Server::retentionDays() const {
  int64_t days = std::max<int64_t>(Config().RetentionDays, 0);
  if (days == 0) return 0;
  return std::max(days, opt_.Guard.KeepDays);
}

std::optional<uint64_t> Server::FreeSpace() const {
  // The archive directory exists only from the first archive on; until
  // then the data directory holding it stands for its volume.
  std::filesystem::path volume = archives_.Dir;
  std::error_code ec;
  if (!std::filesystem::is_directory(volume, ec)) volume = dataDir_;
  Result<uint64_t> free = env_->FreeBytes(volume);
  if (!free) return std::nullopt;
  return *free;
}

// The room a new archive needs: what it will read from the disk, not what
// the peer announced for the files. A peer that announces sizes its bodies
// do not have must not make the run remove archives for room that nothing
// needs.
Result<uint64_t> Server::roomForArchive() const {
  return archive::SourceBytes(mirror_.Dir);
}

void Server::archiveLoop(std::stop_token st) {
  // An archive written before a stop that came before its reading back is
  // read back first.
  proveLeftOver(st);
  for (;;) {
    env_->WaitFor(st, tick(), nullptr);
    if (st.stop_requested()) {
      scrubTask_.request_stop();
      return;
    }
    bool due;
    {
      MutexLock lock(mu_);
      due = Now() - lastArchive_ >= cfg_.ArchiveInterval && !lastSync_.IsZero() &&
            lastSyncErr_.empty();
    }
    // lastArchive moves only on success, so a failed archive is tried again
    // every cycle while it is due.
    if (due) {
      if (Result<archive::Archive> a = ArchiveNow(); !a) {
        log_->Warn("archief mislukt", {{"err", a.error()}});
      }
    }
    if (Result<std::vector<std::string>> p = Prune(); !p) {
      log_->Warn("opruimen mislukt", {{"err", p.error()}});
    }
    if (offsite_) offsite_->Cycle();
    startScrub();
  }
}

Duration Server::tick() const {
  return std::clamp<Duration>(Config().ArchiveInterval / 4, 100ms, 60s);
}

uint64_t Server::minFree() const {
  int64_t mb = Config().MinFreeMB;
  if (mb <= 0) return 0;
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() >> 20;
  if (mb > kLimit) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(mb) << 20;
}

Result<archive::Archive> Server::ArchiveNow() {
  Result<archive::Archive> a = Fail(ErrEmptyMirror);
  std::string sha256;
  std::unique_ptr<detail::MirrorCheck> check;
  Time at, previous;
  int64_t files = 0;
  {
    Locked<WorkLock> work(work_);
    // The totals that the mirror keeps of its index decide emptiness. Only
    // a missing index is an empty mirror; one that cannot be read says why
    // (too many open files, permission denied).
    Result<mirror::IndexSummary> index = mirror_.Summary();
    if (!index) return Fail(index.error());
    if (index->Entries == 0) return Fail(ErrEmptyMirror);
    files = index->Entries;
    at = Now();
    std::vector<std::string> removed;
    Result<uint64_t> room = roomForArchive();
    Result<std::unique_ptr<detail::MirrorCheck>> made = checkMirror(true);
    if (!room) {
      a = Fail(room.error());
    } else if (!made) {
      a = Fail(made.error());
    } else {
      check = std::move(*made);
      detail::Running run(activity(WorkKind::Archive), at);
      run.Counters().ExpectedBytes.store(
          static_cast<int64_t>(std::min<uint64_t>(*room, std::numeric_limits<int64_t>::max())),
          std::memory_order_relaxed);
      // Every file is compared as it is read; a damaged one leaves the
      // archive unfinished, and the store never lists it.
      archive::WriteOptions opt;
      opt.OnMember = [&](const archive::Member& m) -> Result<void> {
        check->Take(m);
        return {};
      };
      opt.BeforeEnd = [&] { return check->Verdict(); };
      a = archives_.Create(mirror_.Dir, at, *room, minFree(), removed, std::move(opt), &sha256);
      repairMirror(*check);
    }
    if (a) {
      // Written, not yet read back: until then it goes nowhere.
      if (Result<void> put = checks_->Put(a->Name, archive::CheckRecord{sha256, {}, false, {}});
          !put) {
        log_->Warn("archiefcontrole niet opgeslagen", {{"archive", a->Name}, {"err", put.error()}});
      }
    }
    {
      MutexLock lock(mu_);
      previous = lastArchive_;
      if (a) {
        archiveErr_.clear();
        lastArchive_ = at;
      } else {
        archiveErr_ = a.error().Message();
      }
    }
    for (const std::string& name : removed) {
      log_->Info("archief verwijderd: schijf vol", {{"archive", name}});
    }
    if (a) log_->Info("archief gemaakt", {{"archive", a->Name}, {"bytes", a->Size}});
  }

  // Read back outside the work lock: a sync need not wait for it. The
  // archive is already listed, but neither sent off-site nor the one that
  // pruning keeps until it proved sound.
  if (a) {
    if (Result<void> p = proveArchive(*a, sha256, &check->Members(), previous, {}); !p) {
      a = Fail(p.error());
    }
  }
  {
    HistoryEntry h;
    h.When = Now();
    h.Kind = "archive";
    h.Took = std::max(Duration{0}, h.When - at);
    h.Files = files;
    h.Bytes = a ? a->Size : 0;
    h.OK = static_cast<bool>(a);
    if (!a) h.Error = a.error().Message();
    history_->Append(h, h.When);
  }
  if (!a) return Fail(a.error());

  Locked<WorkLock> work(work_);
  offsiteSubmit(*a);
  std::vector<std::string> pruned;
  Result<void> r = archives_.Prune(at, asInt(retentionDays()), minFree(), pruned);
  // Names removed before a failure are logged too.
  for (const std::string& name : pruned) log_->Info("archief verwijderd", {{"archive", name}});
  if (!r) {
    // The archive stands; the failure is reported by the pruning that
    // follows in the loop's cycle.
  }
  return a;
}

Result<std::vector<std::string>> Server::Prune() {
  Locked<WorkLock> work(work_);
  std::vector<std::string> removed;
  Result<void> r = archives_.Prune(Now(), asInt(retentionDays()), minFree(), removed);
  for (const std::string& name : removed) log_->Info("archief verwijderd", {{"archive", name}});
  if (!r) return Fail(r.error());
  return removed;
}

Result<void> Server::DeleteArchive(std::string_view name) {
  {
    Locked<WorkLock> work(work_);
    // Looked up under the lock, so that the time judged is the file's.
    if (std::optional<Time> since = guardedSince()) {
      Result<std::vector<archive::Archive>> list = archives_.List();
      if (!list) return Fail(list.error());
      for (const archive::Archive& a : *list) {
        if (a.Name != name || !(a.CreatedAt > *since)) continue;
        return Fail(Error::WithCause(
            ErrProtected.Message() + " tot " + FormatRFC3339(guardedUntil(a.CreatedAt)),
            ErrProtected));
      }
    }
    TB_TRY(archives_.Delete(name));
  }
  log_->Info("archief verwijderd met de hand", {{"archive", name}});
  return {};
}

}  // namespace tb::server
