// When the mirror is brought up to date, and what is recorded about it.

#include <algorithm>

#include "base/io.h"
#include "base/log.h"
#include "server/pendingrestore.h"
#include "server/server.h"

namespace tb::server {

namespace {

// What is left of interval once elapsed has passed, never below zero. A
// clock that went back (elapsed below zero) counts as no time passed, so a
// wait never exceeds its interval.
Duration remaining(Duration interval, Duration elapsed) {
  return std::max(Duration{0}, interval - std::max(Duration{0}, elapsed));
}

}  // namespace

// While nothing is paired every attempt is refused without being recorded,
// so lastSync stays where it was and both waits below would come out as
// zero. The loop then waits for the next wake-up (pairing kicks it) or one
// full interval, measured from the refusal, whichever comes first.
void Server::syncLoop(std::stop_token st) {
  Kick();  // the first pass syncs at once
  Time refusedAt;
  while (!st.stop_requested()) {
    Duration full;
    {
      MutexLock lock(mu_);
      full = remaining(cfg_.FullSyncInterval, Now() - std::max(lastSync_, refusedAt));
    }
    env_->WaitFor(st, full, [this] { return kickPending(); });
    if (st.stop_requested()) return;
    takeKick();

    Duration gap;
    {
      MutexLock lock(mu_);
      gap = remaining(cfg_.MinSyncInterval, Now() - lastSync_);
    }
    if (gap > Duration{0}) {
      env_->WaitFor(st, gap, nullptr);
      if (st.stop_requested()) return;
    }
    // Wake-ups that came during the waits are served by this sync.
    takeKick();

    Result<mirror::Stats> r = SyncNow(st);  // records and logs its outcome
    if (!r && r.error().Is(ErrNotPaired)) refusedAt = Now();
  }
}

Result<mirror::Stats> Server::SyncNow(std::stop_token st) {
  if (!PairingState().Connected()) return Fail(ErrNotPaired);
  // A caller that goes away while another operation holds the lock has not
  // started an attempt: nothing is recorded for it.
  if (!work_.TryLock(st)) return Fail(ErrCanceled);
  Locked<WorkLock> work(work_, std::adopt_lock);
  State s = PairingState();
  if (!s.Connected()) return Fail(ErrNotPaired);

  mirror::Remote peer = remote(s.TessikURL, s.Key);
  const Time began = Now();
  mirror::Stats stats;
  Result<void> result;
  if (detail::PendingRestoreFor(dataDir_, s.InstanceID)) {
    // The instance may hold half of the data or none: mirroring it would
    // delete the only full copy.
    result = Fail(detail::ErrRestorePending);
  } else {
    result = checkCompat(st, peer);
  }
  if (result) {
    detail::Running run(activity(WorkKind::Sync), Now());
    auto [synced, err] = mirror_.Sync(st, peer);
    stats = synced;
    result = err;
  }
  {
    MutexLock lock(mu_);
    lastSync_ = Now();
    ++syncs_;
    lastStats_ = stats;
    lastSyncErr_ = result ? std::string() : result.error().Message();
    if (result) {
      lastSyncOK_ = lastSync_;
    } else {
      lastSyncFailed_ = lastSync_;
    }
  }
  {
    HistoryEntry h;
    h.When = Now();
    h.Kind = "sync";
    h.Took = std::max(Duration{0}, h.When - began);
    h.Files = stats.Downloaded;
    h.Bytes = stats.Bytes;
    h.OK = static_cast<bool>(result);
    if (!result) h.Error = result.error().Message();
    history_->Append(h, h.When);
  }
  if (!result) {
    log_->Warn("sync mislukt", {{"err", result.error()}});
    return Fail(result.error());
  }
  if (stats.Downloaded > 0 || stats.Deleted > 0) {
    log_->Info("sync", {{"files", stats.Files},
                        {"downloaded", stats.Downloaded},
                        {"bytes", stats.Bytes},
                        {"deleted", stats.Deleted}});
  }
  return stats;
}

std::pair<int64_t, Time> Server::SyncRecord() const {
  MutexLock lock(mu_);
  return {syncs_, lastSyncOK_.IsZero() ? lastSyncOKBefore_ : lastSyncOK_};
}

void Server::Notify() {
  {
    MutexLock lock(mu_);
    ++notifies_;
  }
  Kick();
}

}  // namespace tb::server
