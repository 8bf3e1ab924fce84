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
// archive and (later) a rollback task are not waited for, and nothing they
// use is destroyed under them. Whoever else destroys a Server (the tests)
// gets ~Server, which stops the loops and joins them first.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "archive/store.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "config/config.h"
#include "mirror/mirror.h"
#include "mirror/remote.h"
#include "offsite/uploader.h"
#include "protocol/protocol.h"
#include "server/api.h"
#include "server/metrics.h"
#include "server/pairing.h"
#include "server/state.h"
#include "server/status.h"
#include "throttle/throttle.h"

namespace tb::server {

// "geen Tessik gekoppeld": a sync or a rollback without a pairing.
extern const Error errNotPaired;
// "de kopie is nog leeg": an archive of a mirror without files.
extern const Error errEmptyMirror;

// How the background loops wait. The real one waits on the steady clock;
// tests put in one that follows a fake clock, so no loop test sleeps.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  // Returns when d has passed, when woken() holds, or when st is stopped,
  // whichever comes first. woken (may be empty: never) is checked at the
  // start and again after every Notify.
  virtual void Sleep(std::stop_token st, Duration d, const std::function<bool()>& woken) = 0;
  // Makes every running Sleep check its woken() again.
  virtual void Notify() = 0;
};
std::shared_ptr<Sleeper> SteadySleeper();

// The work lock: a mutex whose wait a stop can end.
class WorkLock {
 public:
  void lock();
  void unlock();
  // The lock, held; or not held when st was stopped before it was free.
  std::unique_lock<WorkLock> acquire(std::stop_token st);
  std::unique_lock<WorkLock> acquire() { return std::unique_lock<WorkLock>(*this); }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool held_ = false;
};

namespace testing {
struct Peek;
}

class Server {
 public:
  // Prepares the data directory and builds the service from the loaded
  // configuration; log may be null (nothing is logged then). A start that
  // finds mirror.old (a rollback cut short) first undoes that rollback: the
  // old mirror and its index go back, before anything reads them. Fails on
  // that repair, the data directory, the settings overlay, the secret files
  // or state.json; tmp and the archive listing cannot fail it.
  static Result<std::unique_ptr<Server>> New(config::Config cfg, std::shared_ptr<Logger> log);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Fixed after New; tests may replace them before Run.
  std::shared_ptr<Logger> Log;
  std::function<Time()> Now;       // the clock of every time-dependent rule
  std::shared_ptr<Sleeper> Timer;  // how the loops wait
  // The connect time-out, first-byte wait and stall limit of every call to
  // the peer, so that a peer that stops answering fails the operation
  // instead of holding the work lock.
  mirror::CallLimits PeerLimits;
  // How many entries and how long a path the peer's manifest may bring.
  protocol::ManifestLimits PeerManifest;
  // The pauses of the wait for the instance after a restore (tests shorten
  // them).
  mirror::WaitUpTimings PeerWaitUp;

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
  // A copy of the running configuration, taken under mu.
  config::Config cfg() const;
  // A copy of the pairing state, taken under mu.
  State getState() const;
  Time now() const { return Now(); }
  // n random bytes as 2n lower-case hex digits. A failing random source
  // ends the process: a predictable session id is worse than none.
  static std::string randHex(std::size_t n);
  // Replaces the whole rollback record under mu.
  void setRollback(std::string state, std::string archive, std::string err, Time at);
  // A copy of the rollback record, taken under mu.
  RollbackStatus RollbackProgress() const;

  // ---- Peer compatibility (compat.cpp) -----------------------------------
  // Records what the peer said about its protocol; logs an incompatibility
  // once per change, after releasing mu. Callers must not hold mu.
  void setTessik(const protocol::Peer& p);
  // The verdict ("" while the peer's versions are unknown) and a copy of the
  // recorded values.
  std::pair<std::string, protocol::Peer> compat() const;
  // Asks the peer for its info and judges it: the request's error unchanged,
  // or errIncompatible wrapped with the explanation.
  Result<void> checkCompat(std::stop_token st, const mirror::Remote& r);
  // The one builder of a Remote for the peer; every reply's protocol values
  // reach setTessik. Build one per operation.
  mirror::Remote remote(std::string_view baseURL, std::string_view key);

  // ---- Sync (sync.cpp) -----------------------------------------------------
  // The background loop of Run: a sync at start, after every wake-up (at
  // least MinSyncInterval after the previous attempt ended) and at least
  // every FullSyncInterval. While nothing is paired it waits for the next
  // wake-up or one full interval after the refusal, whichever comes first.
  void syncLoop(std::stop_token st);
  // One sync attempt under the work lock: compatibility check, then the
  // mirror sync; recorded and logged. errNotPaired (nothing recorded) when
  // nothing is paired; ErrCanceled (nothing recorded) when st is stopped
  // before the work lock is free.
  Result<mirror::Stats> SyncNow(std::stop_token st);
  // The signed notification: counts it and wakes the loop; 204.
  Reply apiNotify();
  // Action sync: wait "false" or "0" kicks the loop (202); otherwise a sync
  // is run at once (200 with the counters, 409 incompatible or not paired,
  // 502 any other failure).
  Reply actSync(std::stop_token st, const Input& in);

  // ---- Archives (archives.cpp) ---------------------------------------------
  // The background loop of Run: every tick an archive when one is due after
  // a successful sync, and a pruning in every cycle.
  void archiveLoop(std::stop_token st);
  // A quarter of archive_interval, between 100 ms and 60 s.
  Duration tick() const;
  // A new archive of the mirror, made under the work lock, then pruning.
  Result<archive::Archive> ArchiveNow();
  // Prunes the store under the work lock; the removed names are logged,
  // also those removed before an error.
  Result<std::vector<std::string>> Prune();
  // min_free_mb in bytes; a negative value counts as 0.
  uint64_t minFree() const;
  Reply actArchive();                         // 201 the archive, 409
  Reply actPrune();                           // 200 {"removed":[...]}, 500
  Reply actArchives();                        // 200 {"archives":[...]}, 500
  Reply actArchiveDownload(const Input& in);  // a file, 404
  Reply actArchiveDelete(const Input& in);    // 200 {"deleted":name}, 400, 404
  // The archives, newest first, listed without a lock (the overview page).
  Result<std::vector<archive::Archive>> ListArchives() const { return archives_.List(); }
  // The signed list of the paired instance answers exactly as `archives`.
  Reply apiArchives() { return actArchives(); }

  // ---- Pairing (pairing.cpp) -----------------------------------------------
  // Pairs with the instance at url with key: checks the input (errors that
  // wrap errInvalidRequest, before anything is asked), asks the instance for
  // its info, and when this server holds data of another instance either
  // answers the conflict (nothing changed) or carries out onConflict
  // ("wipe": mirror, index and archives go; "restore": the mirror is pushed
  // to the new instance once the pairing is stored). Then announces itself,
  // stores the pairing and wakes the sync loop. Holds the work lock
  // throughout; ErrCanceled when st is stopped before it is free.
  Result<ConnectOutcome> Connect(std::stop_token st, std::string_view url, std::string_view key,
                                 std::string_view onConflict);
  // Ends the pairing under the work lock: the key goes, the address and the
  // instance id stay, the mirror and the archives are not touched.
  Result<void> Disconnect();
  // Pushes the whole mirror to the instance's restore endpoint while it is
  // being packed (neither side holds the archive), then waits up to three
  // minutes for the instance to answer again. The rollback record follows
  // it: running with label, then done or failed. Called under the work lock.
  Result<void> sendMirror(std::stop_token st, const mirror::Remote& r, std::string_view label);
  // Action connect: 200 the pairing, 409 the conflict, 400 a refused input,
  // 401 a key the instance refused, 502 any other failure.
  Reply actConnect(std::stop_token st, const Input& in);
  // Action disconnect: 200 {"connected":false}, 409 not paired, 500.
  Reply actDisconnect();

  // ---- Rollback (rollback.cpp) ---------------------------------------------
  // Checks a rollback to the archive name and starts it on a task of its
  // own: 202 {"state":"running","archive":name}; 404 no such archive, 409
  // not paired, known to be incompatible or a rollback (or a restore push)
  // already running. Of two requests at once exactly one starts.
  Reply startRollback(std::string_view name);
  // The rollback itself, under the work lock: unpack the archive beside the
  // mirror, swap it in, index it, push it to the instance and wait for it.
  // Every failure leaves a mirror and an index that describe the same
  // files: before the swap nothing has changed, after it the previous
  // mirror and its index go back. A process killed on the way is repaired
  // by the next New. The record ends done or failed.
  Result<void> Rollback(std::stop_token st, std::string_view name);
  // Action rollback: the name twice (archive, confirm), then startRollback.
  Reply actRollback(const Input& in);
  // The signed endpoint: {"archive": name} in the verified body.
  Reply apiRollback(std::string_view body);

  // ---- Status and settings (status.cpp) ------------------------------------
  // The status document. Reads the archive directory and the mirror index
  // before it takes mu, which it holds only to copy fields. Never fails.
  server::Status Status();
  // The settings view, under mu.
  server::ConfigView ConfigView() const;
  // Changes settings at run time, all or nothing: worked out by
  // config::Change (a value equal to the running one passes as it is), the
  // overlay file written, and only then the running configuration replaced.
  // Keys that need a restart keep their running value and set
  // restart_pending when they really change.
  // Then the limiter's rate is set, the change logged and the sync loop
  // woken. The error of the check or of the overlay write changes nothing.
  Result<server::ConfigView> UpdateConfig(const config::Overlay& in);
  Reply actStatus();                         // 200 the status
  Reply actConfig();                         // 200 the settings view
  Reply actConfigUpdate(const Input& in);    // 200 the new view, 400
  Reply apiStatus() { return actStatus(); }  // the signed status of the instance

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
  // The hook of pairing with wipe, called by Connect after the wipe: the
  // bucket is left alone (the old instance's archives age out there) and
  // the log says so. Does nothing without off-site copies.
  void offsiteAfterWipe(std::string_view oldInstance, std::string_view newInstance);

  // ---- Monitoring (metrics.cpp) ---------------------------------------------
  // The read-only token of /metrics, from metrics.token (0640).
  const std::string& MetricsToken() const { return metricsToken_; }
  // What a scrape shows; never fails (a failed listing reads as no
  // archives, an unreadable index as an empty mirror, as in the status).
  MetricsFacts metricsFacts() const;
  // Whether a request may read /metrics: a bearer admin or metrics token,
  // else a web session. nullopt: allowed.
  std::optional<Refusal> authorizeMetrics(const Request& r) const;

  // ---- Admin API (api.cpp) -------------------------------------------------
  // The action table, all thirteen rows in route order.
  std::vector<Action> Actions();
  // Action actions: 200 {"actions":[...]}.
  Reply actActions();
  // Whether a request may run the action: a bearer admin token, else the
  // paired instance's signature (on actions it may call), else a web session
  // (with its form token for methods other than GET and HEAD). nullopt:
  // allowed. A verified signature records the peer's protocol headers.
  std::optional<Refusal> authorize(const Request& r, const Action& a);
  // An action call after its body was read: authorize, the Input (path
  // values win over query and body), the operation. A row without an
  // operation answers 404.
  Reply apiAction(std::stop_token st, const Action& a, const Request& r, const QueryPairs& query,
                  const Input& pathValues);
  // The gate of the endpoints only the peer calls: refused unless paired
  // (before the body is looked at), from the paired instance and signed;
  // then the peer's protocol headers are recorded.
  std::optional<Refusal> checkSigned(const Request& r);
  // checkSigned, then the endpoint with the verified body.
  Reply apiSigned(const Request& r, const std::function<Reply(std::string_view body)>& endpoint);

 private:
  friend struct testing::Peek;
  Server() = default;
  std::optional<Refusal> verifyPeer(const Request& r);
  // Hands a new archive to the uploader, if there is one; called under
  // work, right after the archive was made, so that the file is there.
  void offsiteSubmit(const archive::Archive& a);
  bool kickPending() const { return kicked_.load(); }
  // rollback.cpp: the start's repair of a rollback that a killed process
  // left half done (see New).
  static Result<void> repairCutRollback(const std::filesystem::path& dataDir, Logger& log);
  bool takeKick() { return kicked_.exchange(false); }

  std::filesystem::path dataDir_;  // fixed after New

  mutable std::mutex mu_;
  config::Config cfg_;  // mu; DataDir never changes

  std::string adminToken_;                      // fixed after New
  std::string serverID_;                        // fixed after New
  std::string metricsToken_;                    // fixed after New
  Time started_;                                // fixed after New
  std::shared_ptr<throttle::Limiter> limiter_;  // its own lock
  mirror::Mirror mirror_;                       // work for changes
  archive::Store archives_;                     // work for changes
  WorkLock work_;

  State state_;                      // mu; equal to state.json after every change
  Time lastSync_;                    // mu; end of the last sync attempt
  std::string lastSyncErr_;          // mu; empty after a success
  Time lastSyncOK_;                  // mu; end of the last successful attempt
  Time lastSyncFailed_;              // mu; end of the last failed attempt
  mirror::Stats lastStats_;          // mu
  int64_t syncs_ = 0;                // mu; attempts since start
  int64_t notifies_ = 0;             // mu; notifications since start
  Time lastArchive_;                 // mu; creation time of the newest archive
  std::string archiveErr_;           // mu; last failed archive run
  RollbackStatus rollback_;          // mu
  protocol::Peer tessik_;            // mu; the peer's last protocol values
  bool tessikKnown_ = false;         // mu
  config::Overlay settings_;         // mu; the settings overlay as stored
  bool restartPending_ = false;      // mu
  std::atomic<bool> kicked_{false};  // the one-slot wake-up queue
  // The web interface keeps its sessions and failed logins itself (src/web),
  // under a lock of its own.

  // Set before Run; stopped by Stop before anything it uses goes.
  std::unique_ptr<offsite::Uploader> offsite_;

  // Last, so they are gone before anything they use.
  std::optional<std::stop_callback<std::function<void()>>> onServiceStop_;
  std::jthread syncThread_;
  std::jthread archiveThread_;
  // The task of the last rollback that was started. Its stop token is its
  // own: neither a request nor the service's stop ends it, only the end of
  // the Server (tests). A new task first joins the one before it.
  std::mutex rollbackTaskMu_;
  std::jthread rollbackTask_;  // rollbackTaskMu_
};

}  // namespace tb::server
