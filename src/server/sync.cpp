// When the mirror is brought up to date, and what is recorded about it.

#include <algorithm>

#include "base/io.h"
#include "server/compat.h"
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
      std::lock_guard lock(mu_);
      full = remaining(cfg_.FullSyncInterval, now() - std::max(lastSync_, refusedAt));
    }
    Timer->Sleep(st, full, [this] { return kickPending(); });
    if (st.stop_requested()) return;
    takeKick();

    Duration gap;
    {
      std::lock_guard lock(mu_);
      gap = remaining(cfg_.MinSyncInterval, now() - lastSync_);
    }
    if (gap > Duration{0}) {
      Timer->Sleep(st, gap, nullptr);
      if (st.stop_requested()) return;
    }
    // Wake-ups that came during the waits are served by this sync.
    takeKick();

    Result<mirror::Stats> r = SyncNow(st);  // records and logs its outcome
    if (!r && r.error().Is(errNotPaired)) refusedAt = now();
  }
}

Result<mirror::Stats> Server::SyncNow(std::stop_token st) {
  if (!getState().Connected()) return Fail(errNotPaired);
  // A caller that goes away while another operation holds the lock has not
  // started an attempt: nothing is recorded for it.
  std::unique_lock<WorkLock> work = work_.acquire(st);
  if (!work.owns_lock()) return Fail(ErrCanceled);
  State s = getState();
  if (!s.Connected()) return Fail(errNotPaired);

  mirror::Remote peer = remote(s.TessikURL, s.Key);
  mirror::Stats stats;
  Result<void> result;
  if (detail::PendingRestoreFor(dataDir_, s.InstanceID)) {
    // The instance may hold half of the data or none: mirroring it would
    // delete the only full copy.
    result = Fail(detail::errRestorePending);
  } else {
    result = checkCompat(st, peer);
  }
  if (result) {
    // What the sync can only report (an unreadable index, paths refused in
    // the manifest) goes to the service's log; Log may be replaced until Run,
    // so it is taken here, under the work lock that every sync holds.
    mirror_.Log = Log.get();
    auto [synced, err] = mirror_.Sync(st, peer);
    stats = synced;
    result = err;
  }
  {
    std::lock_guard lock(mu_);
    lastSync_ = now();
    ++syncs_;
    lastStats_ = stats;
    lastSyncErr_ = result ? std::string() : result.error().Message();
    if (result) {
      lastSyncOK_ = lastSync_;
    } else {
      lastSyncFailed_ = lastSync_;
    }
  }
  if (!result) {
    Log->Warn("sync mislukt", {{"err", result.error()}});
    return Fail(result.error());
  }
  if (stats.Downloaded > 0 || stats.Deleted > 0) {
    Log->Info("sync", {{"files", stats.Files},
                       {"downloaded", stats.Downloaded},
                       {"bytes", stats.Bytes},
                       {"deleted", stats.Deleted}});
  }
  return stats;
}

Reply Server::apiNotify() {
  {
    std::lock_guard lock(mu_);
    ++notifies_;
  }
  Kick();
  return Reply::NoBody(204);
}

Reply Server::actSync(std::stop_token st, const Input& in) {
  if (!getState().Connected()) return Reply::Err(409, errNotPaired.Message());
  auto wait = in.find("wait");
  if (wait != in.end() && (wait->second == "false" || wait->second == "0")) {
    Kick();
    return Reply::JSON(202, {{"state", "started"}});
  }
  Result<mirror::Stats> r = SyncNow(st);
  if (r) return Reply::JSON(200, mirror::ToJson(*r));
  // Unpaired in the meantime is the same refusal as above.
  int status = r.error().Is(errIncompatible) || r.error().Is(errNotPaired) ||
                       r.error().Is(detail::errRestorePending)
                   ? 409
                   : 502;
  return Reply::Err(status, r.error().Message());
}

}  // namespace tb::server
