#pragma once

// The backup service: one Server per running service. It owns the effective
// configuration, the pairing state, the secrets, the in-memory records of the
// last sync and archive runs, the mirror, the archive store and the download
// limiter, and runs the two background loops.
//
// Locks: `work` is held for the whole of every operation that changes the
// mirror, the archives or the pairing, so they never overlap; `mu` guards
// the configuration and all in-memory state and is held only for copies and
// counters, never across a call to the peer or a wait. The order is always
// `work` before `mu`; `mu` is never held while waiting for `work`.
//
// Lifetime and exit: a Server lives from New to the end of the process.
// `serve` never destroys it. After the HTTP server has stopped, `serve`
// flushes the log and ends the process with _exit(0): the loops, a running
// archive and a rollback task are not waited for, and nothing they use is
// destroyed under them. Whoever else destroys a Server (the tests)
// gets ~Server, which stops the loops and joins them first.

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "archive/checks.h"
#include "archive/store.h"
#include "base/duration.h"
#include "base/env.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/time.h"
#include "config/config.h"
#include "mirror/mirror.h"
#include "mirror/remote.h"
#include "protocol/protocol.h"
#include "server/history.h"
#include "server/pairing.h"
#include "server/progress.h"
#include "server/state.h"
#include "server/status.h"

namespace tb {
class Logger;
}
namespace tb::offsite {
class Uploader;
struct Settings;
}  // namespace tb::offsite
namespace tb::throttle {
class Limiter;
}

namespace tb::server {

struct MetricsFacts;

// "geen Tessik gekoppeld": a sync or a rollback without a pairing.
extern const Error ErrNotPaired;
// "de kopie is nog leeg": an archive of a mirror without files.
extern const Error ErrEmptyMirror;
// "er loopt al een rollback": a rollback asked for while one (or the push of
// a restore) is running.
extern const Error ErrRollbackRunning;
// "handtekening al gebruikt": a signed call that changes something, sent
// again with the signature of a call that was taken before.
extern const Error ErrReplayed;
// "te veel ondertekende verzoeken; probeer het over enkele minuten opnieuw":
// the memory of used signatures is full.
extern const Error ErrTooManySigned;
// "archief beschermd": wrapped by every refusal of the guard, as "archief
// beschermd tot <time>" for one archive.
extern const Error ErrProtected;

// How long a check of an archive stands: one checked longer ago is read
// back again by the scrub, and only archives checked within it count as
// verified in the metrics.
inline constexpr Duration kCheckValidity = std::chrono::hours(24 * 7);

// What New takes besides the configuration and the log: the guard of the
// configuration file, the environment and the limits of the calls to the
// peer. The defaults are those of the real service without a guard;
// tests replace what they need. Fixed after New.
struct Options {
  // The floor under every removal of archives, from the file's guard:
  // mapping. Nothing that runs can change it.
  config::Guard Guard;
  // Where metrics.token lives; empty: the data directory. A directory of
  // its own, with a group of its own, lets a monitoring user read the
  // metrics without any right in the data directory. It must exist, be a
  // directory (no link) and belong to the service's user.
  std::filesystem::path MetricsDir;
  // The clocks, the waits, the disk and the kill points of everything the
  // service does, passed down to each part of it; null: env::Real(). Must
  // outlive the Server.
  tb::Env* Env = nullptr;
  // The connect time-out, first-byte wait and stall limit of every call to
  // the peer, so that a peer that stops answering fails the operation
  // instead of holding the work lock.
  mirror::CallLimits PeerLimits;
  // How many entries and how long a path the peer's manifest may bring.
  protocol::ManifestLimits PeerManifest;
  // The pauses of the wait for the instance after a restore.
  mirror::WaitUpTimings PeerWaitUp;
};

namespace testing {
struct Peek;
}

// The work lock: a mutex whose wait a stop can end. Held through
// Locked<WorkLock>; lock() and unlock() keep the standard's names so that
// the standard's lock types take it too.
class CAPABILITY("mutex") WorkLock {
 public:
  void lock() ACQUIRE();
  void unlock() RELEASE();
  // Waits for the lock until st is stopped: true when it is held then, false
  // (not held) when st was stopped before it was free.
  [[nodiscard]] bool TryLock(std::stop_token st) TRY_ACQUIRE(true);
  // Waits until nobody holds the lock, without taking it: true then, false
  // when st was stopped first. For work that gives way to everything done
  // under the lock and may run beside it otherwise.
  [[nodiscard]] bool WaitFree(std::stop_token st) EXCLUDES(mu_);

 private:
  friend struct testing::Peek;
  Mutex mu_;
  CondVar free_;  // the lock was let go: both kinds of waiters look
  bool held_ GUARDED_BY(mu_) = false;
  int givingWay_ GUARDED_BY(mu_) = 0;  // threads in WaitFree
};

namespace detail {
class SeenSignatures;
class MirrorCheck;
}  // namespace detail

class Server {
 public:
  // Prepares the data directory and builds the service from the loaded
  // configuration; log may be null (nothing is logged then). The data
  // directory must belong to the service's user; one that others may reach
  // further than 0750 allows is tightened to it, and the log says so; a
  // link or anything but a directory in place of archives/, mirror/ or tmp/
  // stops the start with a message naming it. A start that
  // finds mirror.old (a rollback cut short) first undoes that rollback: the
  // old mirror and its index go back, before anything reads them. Fails on
  // that repair, the data directory, the settings overlay, the secret files
  // or state.json; tmp and the archive listing cannot fail it.
  static Result<std::unique_ptr<Server>> New(config::Config cfg, std::shared_ptr<Logger> log,
                                             Options opt = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts the sync loop and the archive loop on threads the Server owns and
  // returns. Both end when st is stopped (or at Stop); a cycle in the middle
  // of an archive finishes it first. Called once.
  void Run(std::stop_token st);
  // Stops the loops and joins them. ~Server calls it.
  void Stop();

  // Wakes the sync loop without waiting; wake-ups that arrive while one is
  // pending count as one.
  void Kick();

  const std::string& AdminToken() const { return adminToken_; }
  // The read-only token of /metrics, from metrics.token (0640) in the
  // metrics directory (Options::MetricsDir).
  const std::string& MetricsToken() const { return metricsToken_; }
  // A copy of the running configuration, taken under mu.
  config::Config Config() const EXCLUDES(mu_);
  // A copy of the pairing state, taken under mu.
  State PairingState() const EXCLUDES(mu_);
  // The service's clock.
  Time Now() const { return env_->Now(); }
  // The service's environment (Options::Env).
  tb::Env& Environment() const { return *env_; }
  Logger& Log() const { return *log_; }
  // A copy of the rollback record, taken under mu.
  RollbackStatus RollbackProgress() const EXCLUDES(mu_);

  // ---- Peer compatibility (compat.cpp) -----------------------------------
  // The verdict on the peer's protocol versions ("" while they are unknown)
  // and a copy of the recorded values.
  std::pair<std::string, protocol::Peer> Compat() const EXCLUDES(mu_);
  // Whether a request comes signed from the paired instance: fails with
  // "niet gekoppeld", "andere Tessik-instantie" or the signature check's
  // error. With once (a call that changes something), a signature is taken
  // only the first time: checked and recorded in one step, it fails after
  // that with ErrReplayed, and with ErrTooManySigned when the memory of
  // signatures is full. A verified request's protocol headers are recorded
  // (without them: protocol 1, minimum 1). body is what the signature
  // covers.
  Result<void> VerifyPeer(const protocol::RequestView& r, std::string_view body, bool once)
      EXCLUDES(mu_);

  // ---- Sync (sync.cpp) -----------------------------------------------------
  // One sync attempt under the work lock: compatibility check, then the
  // mirror sync; recorded and logged. ErrNotPaired (nothing recorded) when
  // nothing is paired; ErrCanceled (nothing recorded) when st is stopped
  // before the work lock is free.
  Result<mirror::Stats> SyncNow(std::stop_token st) EXCLUDES(work_, mu_);
  // The peer's notification: counts it and wakes the sync loop.
  void Notify() EXCLUDES(mu_);
  // The sync attempts since start and the end of the last successful one
  // (zero: none since start), under mu: what a page that follows a sync
  // compares, without reading the index.
  std::pair<int64_t, Time> SyncRecord() const EXCLUDES(mu_);

  // ---- Archives (archives.cpp) ---------------------------------------------
  // A new archive of the mirror, made under the work lock, then pruning.
  Result<archive::Archive> ArchiveNow() EXCLUDES(work_, mu_);
  // Prunes the store under the work lock; the removed names are logged,
  // also those removed before an error.
  Result<std::vector<std::string>> Prune() EXCLUDES(work_, mu_);
  // The archives, newest first, listed without a lock: archives come and go
  // by atomic renames and removals.
  Result<std::vector<archive::Archive>> ListArchives() const { return archives_.List(); }
  // The file of the archive name; the store's error when there is none.
  Result<std::filesystem::path> ArchivePath(std::string_view name) const {
    return archives_.Path(name);
  }
  // Deletes the archive name under the work lock and logs it; the store's
  // error (no such archive) otherwise, or ErrProtected wrapped with the time
  // until which the guard keeps it.
  Result<void> DeleteArchive(std::string_view name) EXCLUDES(work_);
  // The guard's floor in days; 0 when there is none.
  int64_t KeepDays() const { return opt_.Guard.KeepDays; }
  // Free bytes on the volume of the archives; nullopt when the query fails.
  std::optional<uint64_t> FreeSpace() const;

  // ---- Archive checks (scrub.cpp) ------------------------------------------
  // One step of the scrub, on the calling thread: drops the records of
  // archives that are gone (tidyChecks), then reads back the archive whose check is
  // oldest (never-checked ones first, the oldest archive first among
  // equals) once that check is older than kCheckValidity, and records what
  // it found. An archive marked damaged stays so and is not read again; the
  // newest archive is left to its read-back while that is pending. With a
  // recorded digest the file's is compared with it; without one the file is
  // inflated (gzip framing, CRC-32 and length of every member) and its
  // digest recorded. Between reads it waits while the work lock is held,
  // then reads on from where it was. An archive removed while it is read is
  // read to its end through the open file, and its record dropped. Gives
  // the name of the archive read, or "" when none was due; ErrCanceled when
  // st is stopped.
  Result<std::string> ScrubOnce(std::stop_token st) EXCLUDES(work_, mu_);
  // The records of the archive checks, by archive name.
  std::map<std::string, archive::CheckRecord, std::less<>> ArchiveChecks() const {
    return checks_->All();
  }

  // ---- Pairing (pairing.cpp) -----------------------------------------------
  // Pairs with the instance at url with key: checks the input (errors that
  // wrap ErrInvalidRequest, before anything is asked), asks the instance for
  // its info, and when this server holds data of another instance either
  // answers the conflict (nothing changed) or carries out onConflict
  // ("wipe": mirror, index and archives go; "restore": the mirror is pushed
  // to the new instance once the pairing is stored). Both refuse, before
  // anything changes, an instance whose versions do not fit (ErrIncompatible
  // wrapped); a wipe also while the guard keeps archives (ErrProtected
  // wrapped). Then announces itself, stores the pairing and wakes the sync
  // loop. The candidate's versions are recorded only once it is paired, so
  // a refused attempt leaves the paired instance's verdict alone. An http://
  // address off this machine is warned about: the key travels in clear.
  // Holds the work lock throughout; ErrCanceled when st is stopped before it
  // is free.
  Result<ConnectOutcome> Connect(std::stop_token st, std::string_view url, std::string_view key,
                                 std::string_view onConflict) EXCLUDES(work_, mu_);
  // Ends the pairing under the work lock: the key goes, the address and the
  // instance id stay, the mirror and the archives are not touched.
  Result<void> Disconnect() EXCLUDES(work_, mu_);

  // ---- Rollback (rollback.cpp) ---------------------------------------------
  // Checks a rollback to the archive name and starts it on a task of its
  // own. Fails with the store's error when there is no such archive, with
  // ErrNotPaired, with ErrIncompatible wrapped with the explanation when the
  // peer is known to be incompatible, and with ErrRollbackRunning while a
  // rollback (or a restore push) runs. Of two requests at once exactly one
  // starts.
  Result<void> StartRollback(std::string_view name) EXCLUDES(mu_, rollbackTaskMu_);
  // The rollback itself, under the work lock: unpack the archive beside the
  // mirror, swap it in, index it, push it to the instance and wait for it.
  // Every failure leaves a mirror and an index that describe the same
  // files: before the swap nothing has changed, after it the previous
  // mirror and its index go back. A process killed on the way is repaired
  // by the next New. The record ends done or failed.
  Result<void> Rollback(std::stop_token st, std::string_view name) EXCLUDES(work_, mu_);

  // ---- Status and settings (status.cpp) ------------------------------------
  // The status document. Reads the archive directory and the mirror's
  // totals before it takes mu, which it holds only to copy fields. Never
  // fails.
  server::Status Status() EXCLUDES(mu_);
  // The settings view, under mu.
  server::ConfigView ConfigView() const EXCLUDES(mu_);
  // Changes settings at run time, all or nothing: worked out by
  // config::Change (a value equal to the running one passes as it is), the
  // overlay file written, and only then the running configuration replaced.
  // Keys that need a restart keep their running value and set
  // restart_pending when they really change.
  // Then the limiter's rate is set, the change logged and the sync loop
  // woken. The error of the check or of the overlay write changes nothing.
  Result<server::ConfigView> UpdateConfig(const config::Overlay& in) EXCLUDES(mu_);

  // ---- Off-site copies (offsite.cpp) ---------------------------------------
  // Attaches the off-site copies; `serve` calls it with what offsite::Load
  // gave, before Run. From then on every archive that ArchiveNow makes is
  // handed to the uploader as an open descriptor and uploaded in the
  // background, never under the work lock; Run starts the uploader (it
  // aborts what a killed run left, then reconciles the bucket), every cycle
  // of the archive loop lets it try a failed pass again, Stop stops it.
  // Fails only on settings that Config::Validate refuses. Called once.
  Result<void> EnableOffsite(const offsite::Settings& s);
  // The uploader, or null without off-site copies; /metrics reads
  // Offsite()->Snapshot(). Its tuning may be changed before Run (tests).
  offsite::Uploader* Offsite() const { return offsite_.get(); }

  // ---- Monitoring (metrics.cpp) ---------------------------------------------
  // What a scrape shows; never fails (a failed listing reads as no
  // archives, an unreadable index as an empty mirror, as in the status).
  MetricsFacts Metrics() const EXCLUDES(mu_);

  // ---- History (history.cpp) --------------------------------------------------
  // The sync and archive runs of the last 90 days, oldest first, from
  // history.jsonl; read without the service's locks.
  std::vector<HistoryEntry> HistoryEntries() const { return history_->Read(Now()); }

  // ---- Running work (progress.cpp) ------------------------------------------
  // How far each kind of work has come, in the order of WorkKind; read
  // without any lock, so it never waits for the work it shows. Idle kinds
  // read as nothing done and nothing expected.
  std::array<WorkProgress, kWorkKinds> Progress() const;

 private:
  friend struct testing::Peek;
  Server() = default;

  // ---- Peer compatibility (compat.cpp) -----------------------------------
  // Records what the peer said about its protocol; logs an incompatibility
  // once per change, after releasing mu.
  void setTessik(const protocol::Peer& p) EXCLUDES(mu_);
  // Asks the peer for its info and judges it: the request's error unchanged,
  // or ErrIncompatible wrapped with the explanation.
  Result<void> checkCompat(std::stop_token st, const mirror::Remote& r) EXCLUDES(mu_);
  // The one builder of a Remote for the peer; every reply's protocol values
  // reach setTessik. Build one per operation.
  mirror::Remote remote(std::string_view baseURL, std::string_view key);

  // ---- Sync (sync.cpp) -----------------------------------------------------
  // The background loop of Run: a sync at start, after every wake-up (at
  // least MinSyncInterval after the previous attempt ended) and at least
  // every FullSyncInterval. While nothing is paired it waits for the next
  // wake-up or one full interval after the refusal, whichever comes first.
  void syncLoop(std::stop_token st) EXCLUDES(work_, mu_);
  bool kickPending() const { return kicked_.load(); }
  bool takeKick() { return kicked_.exchange(false); }

  // ---- Archives (archives.cpp) ---------------------------------------------
  // The background loop of Run: every tick an archive when one is due after
  // a successful sync, and a pruning in every cycle.
  void archiveLoop(std::stop_token st) EXCLUDES(work_, mu_);
  // A quarter of archive_interval, between 100 ms and 60 s.
  Duration tick() const EXCLUDES(mu_);
  // min_free_mb in bytes; a negative value counts as 0.
  uint64_t minFree() const EXCLUDES(mu_);
  // The instant before which an archive was made to be past the guard (an
  // archive made at or before it may go); nullopt without a guard.
  std::optional<Time> guardedSince() const;
  // Whether the guard keeps the archive now.
  bool guarded(const archive::Archive& a) const;
  // Until when the guard keeps an archive made at createdAt.
  Time guardedUntil(Time createdAt) const;
  // The bytes a new archive of the mirror will read.
  Result<uint64_t> roomForArchive() const;
  // The retention that pruning by age applies: 0 when retention_days is 0
  // (never by age), else retention_days raised to the guard's floor.
  int64_t retentionDays() const EXCLUDES(mu_);

  // ---- Archive checks (scrub.cpp) ------------------------------------------
  // Starts ScrubOnce on a task of its own at a low I/O priority, unless the
  // one before is still running. The archive loop's, once per cycle; the
  // loop never waits for a scrub.
  void startScrub();
  // Drops the records of archives that are gone, when the work lock is
  // free right now: every making and removing of archives holds it, so
  // the record of an archive made meanwhile is never taken for one of an
  // archive gone. When it is busy, a later scrub tidies.
  void tidyChecks() EXCLUDES(work_);
  // Records the archive name as damaged, keeping the digest of rec (the
  // record before), and logs the difference.
  void recordDamage(std::string_view name, const std::optional<archive::CheckRecord>& rec,
                    std::string detail);
  // ---- Proof (proof.cpp) ---------------------------------------------------
  // The comparison of the mirror with its index for a writer that reads
  // the whole mirror; fails when the index can't be read. With keep, the
  // members are kept for reading the archive back.
  Result<std::unique_ptr<detail::MirrorCheck>> checkMirror(bool keep) const REQUIRES(work_);
  // After an archive run: damaged files go from the mirror with their index
  // entries (the sync loop is woken to fetch them again, and they are
  // counted), missing digests are saved in the index.
  void repairMirror(const detail::MirrorCheck& check) REQUIRES(work_) EXCLUDES(mu_);
  // Reads the archive a back from the disk against sha256 and, when given,
  // the members written, and records the outcome in the check book. A
  // difference marks it damaged: logged as "archief beschadigd", set as
  // archiveErr, and lastArchive goes back to `previous` if a still holds
  // it. An archive gone meanwhile is no damage. Fails when a is damaged or
  // could not be read.
  Result<void> proveArchive(const archive::Archive& a, const std::string& sha256,
                            const archive::MemberList* members, Time previous, std::stop_token st)
      EXCLUDES(work_, mu_);
  // The archives whose record says written but not yet read back (a stop
  // came between the two), read back now: against the digest recorded, the
  // members being no longer known.
  void proveLeftOver(std::stop_token st) EXCLUDES(work_, mu_);
  // Whether the archive's record says it was read back sound.
  bool proven(std::string_view name) const;
  // Whether the archive may go off-site: read back sound, or from before
  // the check book (no record).
  bool mayUpload(std::string_view name) const;

  // ---- Pairing (pairing.cpp) -----------------------------------------------
  // Pushes the whole mirror to the instance's restore endpoint while it is
  // being packed (neither side holds the archive), then waits up to three
  // minutes for the instance to answer again. The rollback record follows
  // it: running with label, then done or failed.
  // Without record the rollback record is left as it is (a rollback waits
  // for the work lock with its own).
  // The push counts its tar bytes against the mirror's size in run.
  Result<void> sendMirror(std::stop_token st, const mirror::Remote& r, std::string_view label,
                          detail::Running& run, bool record = true) REQUIRES(work_) EXCLUDES(mu_);

  // ---- Rollback (rollback.cpp) ---------------------------------------------
  // Replaces the whole rollback record under mu.
  void setRollback(std::string state, std::string archive, std::string err, Time at) EXCLUDES(mu_);
  // The start's repair of a rollback that a killed process left half done
  // (see New).
  static Result<void> repairCutRollback(const std::filesystem::path& dataDir, Logger& log,
                                        tb::Env& env);

  // ---- Off-site copies (offsite.cpp) ---------------------------------------
  // Hands a new archive to the uploader, if there is one, right after the
  // archive was made, so that the file is there.
  void offsiteSubmit(const archive::Archive& a) REQUIRES(work_);
  // The hook of pairing with wipe, called by Connect after the wipe: the
  // bucket is left alone (the old instance's archives age out there) and
  // the log says so. Does nothing without off-site copies.
  void offsiteAfterWipe(std::string_view oldInstance, std::string_view newInstance);

  std::filesystem::path dataDir_;  // fixed after New
  Options opt_;                    // fixed after New
  tb::Env* env_ = nullptr;         // fixed after New; never null after it
  std::shared_ptr<Logger> log_;    // fixed after New; never null

  std::string adminToken_;                      // fixed after New
  std::string serverID_;                        // fixed after New
  std::string metricsToken_;                    // fixed after New
  Time started_;                                // fixed after New
  std::shared_ptr<throttle::Limiter> limiter_;  // its own lock
  // Changed only under work; read without a lock where a rename or a
  // removal makes the change atomic (listings), or where the object keeps
  // its own lock (the mirror's totals).
  mirror::Mirror mirror_;
  archive::Store archives_;
  // What is known of each archive's integrity; its own lock. Made in New.
  std::unique_ptr<archive::CheckBook> checks_;
  // Held for the whole of every operation that changes the mirror, the
  // archives or the pairing.
  WorkLock work_ ACQUIRED_BEFORE(mu_);

  mutable Mutex mu_;
  config::Config cfg_ GUARDED_BY(mu_);       // DataDir never changes
  State state_ GUARDED_BY(mu_);              // equal to state.json after every change
  Time lastSync_ GUARDED_BY(mu_);            // end of the last sync attempt
  std::string lastSyncErr_ GUARDED_BY(mu_);  // empty after a success
  Time lastSyncOK_ GUARDED_BY(mu_);          // end of the last successful attempt
  Time lastSyncFailed_ GUARDED_BY(mu_);      // end of the last failed attempt
  mirror::Stats lastStats_ GUARDED_BY(mu_);
  int64_t syncs_ GUARDED_BY(mu_) = 0;       // attempts since start
  int64_t notifies_ GUARDED_BY(mu_) = 0;    // notifications since start
  Time lastArchive_ GUARDED_BY(mu_);        // creation time of the newest archive
  std::string archiveErr_ GUARDED_BY(mu_);  // last failed archive run
  RollbackStatus rollback_ GUARDED_BY(mu_);
  protocol::Peer tessik_ GUARDED_BY(mu_);  // the peer's last protocol values
  bool tessikKnown_ GUARDED_BY(mu_) = false;
  config::Overlay settings_ GUARDED_BY(mu_);  // the settings overlay as stored
  bool restartPending_ GUARDED_BY(mu_) = false;
  std::atomic<bool> kicked_{false};  // the one-slot wake-up queue
  // Mirror files found differing from their index entries since start.
  std::atomic<int64_t> mirrorDamaged_{0};
  // history.jsonl; its own lock. Set by New.
  std::unique_ptr<History> history_;
  // The end of the last successful sync before this start, from the
  // history; fixed after New.
  Time lastSyncOKBefore_;
  // Running work, by WorkKind; atomics, read without a lock (Progress).
  std::array<detail::Activity, kWorkKinds> activity_;
  detail::Activity& activity(WorkKind k) { return activity_[static_cast<std::size_t>(k)]; }
  // The signatures of calls that changed something, under a lock of their
  // own; set by New.
  std::unique_ptr<detail::SeenSignatures> seen_;
  // The web interface keeps its sessions and failed logins itself (src/web),
  // under a lock of its own.

  // Set before Run; stopped by Stop before anything it uses goes.
  std::unique_ptr<offsite::Uploader> offsite_;

  // Last, so they are gone before anything they use.
  std::optional<std::stop_callback<std::function<void()>>> onServiceStop_;
  std::jthread syncThread_;
  std::jthread archiveThread_;
  // The scrub task that the archive loop started last: touched only by that
  // loop, and by Stop once the loop has ended.
  std::jthread scrubTask_;
  std::atomic<bool> scrubRunning_{false};
  // The task of the last rollback that was started. Its stop token is its
  // own: neither a request nor the service's stop ends it, only the end of
  // the Server (tests). A new task first joins the one before it.
  Mutex rollbackTaskMu_;
  std::jthread rollbackTask_ GUARDED_BY(rollbackTaskMu_);
};

}  // namespace tb::server
