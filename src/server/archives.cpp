// The service's side of the archives: the loop that writes and prunes them,
// and making, pruning and deleting them by hand.

#include <algorithm>
#include <chrono>
#include <limits>

#include "base/log.h"
#include "offsite/uploader.h"
#include "server/server.h"

namespace tb::server {

namespace {

using namespace std::chrono_literals;

int retentionDays(const config::Config& c) {
  return static_cast<int>(std::clamp<int64_t>(c.RetentionDays, 0, std::numeric_limits<int>::max()));
}

// The uncompressed size of the mirror as its index records it.
uint64_t indexedBytes(const mirror::IndexMap& idx) {
  uint64_t sum = 0;
  for (const auto& [path, e] : idx) {
    uint64_t size = e.Size > 0 ? static_cast<uint64_t>(e.Size) : 0;
    if (__builtin_add_overflow(sum, size, &sum)) return std::numeric_limits<uint64_t>::max();
  }
  return sum;
}

}  // namespace

void Server::archiveLoop(std::stop_token st) {
  for (;;) {
    opt_.Timer->Sleep(st, tick(), nullptr);
    if (st.stop_requested()) return;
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
  Locked<WorkLock> work(work_);
  // Only a missing index is an empty mirror; one that cannot be read says
  // why (too many open files, permission denied).
  auto [idx, loaded] = mirror_.LoadIndex();
  if (!loaded) return Fail(loaded.error());
  if (idx.empty()) return Fail(ErrEmptyMirror);
  Time at = Now();
  std::vector<std::string> removed;
  Result<archive::Archive> a =
      archives_.Create(mirror_.Dir, at, indexedBytes(idx), minFree(), removed);
  {
    MutexLock lock(mu_);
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
  if (!a) return Fail(a.error());
  log_->Info("archief gemaakt", {{"archive", a->Name}, {"bytes", a->Size}});
  offsiteSubmit(*a);

  std::vector<std::string> pruned;
  Result<void> r = archives_.Prune(at, retentionDays(Config()), minFree(), pruned);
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
  Result<void> r = archives_.Prune(Now(), retentionDays(Config()), minFree(), removed);
  for (const std::string& name : removed) log_->Info("archief verwijderd", {{"archive", name}});
  if (!r) return Fail(r.error());
  return removed;
}

Result<void> Server::DeleteArchive(std::string_view name) {
  {
    Locked<WorkLock> work(work_);
    TB_TRY(archives_.Delete(name));
  }
  log_->Info("archief verwijderd met de hand", {{"archive", name}});
  return {};
}

}  // namespace tb::server
