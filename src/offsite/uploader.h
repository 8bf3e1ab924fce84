#pragma once

// The off-site copies: every finished archive goes to the bucket under its
// own name (after the prefix) with the same bytes, so that a standard S3
// tool can fetch it back; or, with age recipients, encrypted to them under
// its name with ".age" added, so that `age -d` gives those bytes back. With
// object_lock_days every object is written under Object Lock, which no
// holder of the bucket's keys can lift. The bucket is kept pruned by the
// time in the archive names. One background worker does all of it, so the
// service's work lock is never held for a transfer.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/duration.h"
#include "base/env.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/log.h"
#include "base/meter.h"
#include "base/time.h"
#include "env/real.h"
#include "offsite/age.h"
#include "offsite/client.h"
#include "offsite/config.h"

namespace tb::offsite {

// What an encrypted copy's name adds to the archive's.
inline constexpr std::string_view kEncryptedSuffix = ".age";

// The creation time that an archive name shows (tessik-YYYYMMDD-HHMMSS
// with an optional counter, in UTC), also with kEncryptedSuffix after it;
// nullopt for a name that is not an archive name or whose date or time
// does not exist (month 13, 30 February, hour 24). Only names with a time
// are ever uploaded or deleted.
std::optional<Time> NameTime(std::string_view name);

// The part size of a multipart upload of size bytes: max(minPart, size /
// 10000 rounded up), so that no upload needs more than the 10,000 parts
// that the storage accepts.
int64_t PartSize(int64_t size, int64_t minPart);

// The counters of the off-site copies, for /metrics and the page. Since the
// start of the service, apart from the remote figures and the settings.
struct Metrics {
  Time LastUpload;              // end of the last successful upload; zero: none
  int64_t RemoteArchives = -1;  // archives in the bucket as last seen; -1: not listed yet
  int64_t RemoteBytes = -1;     // their total size; -1: not listed yet
  Time OldestRemote;            // the name time of the oldest of them; zero: none
  int64_t UploadedBytes = 0;    // bytes the storage accepted (parts and whole objects)
  int64_t FailedUploads = 0;    // uploads given up (after their part retries)
  int64_t FailedDeletions = 0;  // remote deletions that failed or were refused
  bool Encrypted = false;       // archives go encrypted (age_recipients)
  int64_t ObjectLockDays = 0;   // 0: no lock
  std::string LastError;        // of the last pass, if it failed; empty otherwise
};

// How the uploader works. The defaults are the service's; tests make parts
// small and waits short.
struct Tuning {
  // Archives up to this size go in one request; larger ones in parts of
  // max(minPart, size / 10000 rounded up), the storage's limit being
  // 10,000 parts.
  int64_t minPart = int64_t{16} << 20;
  // Parts in flight at once. Each is read from the file twice (hashed,
  // then sent) and never held whole: what one costs in memory is a read
  // buffer and libcurl's upload buffer, about 1.5 MiB.
  int parallel = 4;
  int tries = 4;                                  // per request, the first included
  Duration backoff = std::chrono::seconds(1);     // before the second try; doubled after
  Duration retryFirst = std::chrono::minutes(1);  // after a failed pass; doubled after
  Duration retryMax = std::chrono::hours(1);
  std::size_t queueMax = 8;  // archives waiting; more are left for the next pass
};

// What the uploader uses of the service.
struct Service {
  std::filesystem::path ArchiveDir;  // the local archive store, only read
  // The running local retention in days, for a bucket without its own.
  std::function<int64_t()> LocalRetentionDays;
  // When set, a pass uploads only the local archives for which it holds
  // (the service: none that is damaged or not yet read back). Archives
  // handed to Submit are not asked about.
  std::function<bool(std::string_view name)> MayUpload;
  std::shared_ptr<Logger> Log;  // required
  // The service's clock and the back-off waits, which a stop request ends
  // early with ErrCanceled. Never null; must outlive the uploader.
  tb::Env* Env = &env::Real();
};

// Log lines (Dutch), with their keys:
//   info "off-site kopie geüpload"            archive, bytes, duration
//   info "off-site kopie verwijderd"          archive (older than the retention;
//                                             the object's name, NAME or NAME.age)
//   info "off-site onvoltooide upload afgebroken"  archive, upload
//   info "off-site archieven blijven staan na koppelen met wissen"  old, new
//   warn "off-site deel mislukt, opnieuw"     archive, part, err
//   warn "off-site verzoek mislukt, opnieuw"  archive, err (begin, whole object, completion)
//   warn "off-site upload mislukt"            archive, err
//   warn "off-site upload afbreken mislukt"   archive, err (tried again at the next pass)
//   warn "off-site verwijderen mislukt"       archive, err
//   warn "off-site lijst mislukt"             err
//   warn "off-site onvoltooide uploads opruimen mislukt"  err
//   warn "off-site versie nog vastgezet"      archive, version, err (a locked version
//                                             the storage would not delete yet; once
//                                             per object per start)
//   warn "off-site object lock niet na te gaan"   err (no answer from the bucket)
//   error "off-site bucket zonder object lock"   err (nothing is uploaded)
// The last two are logged when what the bucket says changes, not at every
// pass.
class Uploader {
 public:
  // For settings that passed Config::Validate and LoadSecret.
  static Result<std::unique_ptr<Uploader>> New(const Settings& s, Service env);
  ~Uploader();
  Uploader(const Uploader&) = delete;
  Uploader& operator=(const Uploader&) = delete;

  // Set before Start (or before the first direct call).
  Tuning tuning;
  Client client;

  // With object_lock_days: asks the bucket once whether it holds object
  // lock, with short limits, before Start. Fails when it does not (404
  // ObjectLockConfigurationNotFoundError, or not "Enabled"), naming the
  // bucket and offsite.object_lock_days, and when the key may not ask
  // (403), naming the permission; serve then does not start. No answer
  // (the network, a 5xx) is logged and does not fail: the worker asks again
  // at every pass and uploads nothing until the bucket has answered.
  // Without object_lock_days it returns at once.
  Result<void> CheckLock(std::stop_token st);

  // Starts the worker: it aborts the unfinished multipart uploads of
  // archives under the prefix (what a killed run left), then reconciles,
  // then waits for work. Called once; ends at Stop or when st is stopped.
  void Start(std::stop_token st);
  // Stops the worker and joins it. A transfer in progress ends at once; its
  // multipart upload is not aborted (the next start does that, as after a
  // kill). Archives still waiting are dropped with their descriptors.
  void Stop();

  // Hands over a finished archive: its name and an open descriptor, which
  // the uploader owns from now on. Returns at once. The worker uploads it
  // and then reconciles; since it reads from the descriptor, a pruning of
  // the file meanwhile doesn't cut the upload short. When the queue is full
  // the oldest waiting one is dropped and left to the next pass.
  void Submit(std::string name, Fd fd);
  // Called at every cycle of the archive loop: after a failed pass (an
  // upload given up, a listing or a deletion that failed) it asks the
  // worker for another pass, at the first cycle after the failure and then
  // with a doubling pause up to retryMax.
  void Cycle();
  // The hook for pairing with wipe: the local archives are gone, the bucket
  // is left alone (the old instance's archives age out with the retention,
  // the newest of them staying until a new one arrives). Only logs.
  void PairedWithWipe(std::string_view oldInstance, std::string_view newInstance);
  // Waits until no archive is waiting and no pass is running or asked for.
  void Drain();

  Metrics Snapshot() const;
  // The upload that runs now, read without a lock: its size as expected
  // and the bytes the storage accepted as done. Uploading() is false
  // between uploads, and then the counters mean nothing.
  const Meter& Current() const { return current_; }
  bool Uploading() const { return uploading_.load(std::memory_order_acquire); }

  // The worker's steps, public for tests that drive them without Start
  // (never both). Each logs what it does.
  //
  // Uploads the archive `name` from fd (its whole content), or with age
  // recipients its encryption as name + ".age": one request, or a
  // multipart upload whose failure (a part given up after its tries, the
  // completion refused) aborts it on the server. A stop request ends it
  // without an abort. With object_lock_days the object is locked until
  // now + that many days, and nothing is sent before the bucket has said
  // that it holds object lock.
  Result<void> Upload(std::stop_token st, std::string_view name, int fd);
  // Lists the bucket; uploads every local archive that it lacks and that is
  // within the remote retention, newest first, stopping at the first failed
  // upload; then deletes the archives older than the retention, judged by
  // the time in their names, never the newest one. An archive counts as
  // there when the bucket holds NAME with its size or NAME.age with a size
  // its encryption can have, whichever of the two is being written now, so
  // switching encryption on or off sends nothing again; NAME and NAME.age
  // are pruned alike. With object_lock_days the bucket's versions are
  // listed instead (a delete marker hides an object), the retention is at
  // least that many days, and an archive goes by deleting each of its
  // versions and delete markers by id once its lock has run out; a version
  // the storage still refuses to delete is left for the next start. Objects
  // that are not archive names are never touched.
  Result<void> Reconcile(std::stop_token st);
  // Aborts every unfinished multipart upload of an archive name under the
  // prefix. Returns how many were aborted.
  Result<int> AbortUnfinished(std::stop_token st);

 private:
  Uploader() = default;
  struct Job {
    std::string name;
    Fd fd;
  };
  // One object being uploaded: where it goes and what it holds.
  struct Object {
    std::string key;  // with the prefix
    int fd = -1;
    int64_t size = 0;                            // of the bytes sent
    std::shared_ptr<const age::Encryption> age;  // null: the file as it is
    std::optional<Time> lockUntil;
  };
  // What is in the bucket, by object name (without the prefix).
  struct Copy {
    int64_t size = 0;
    Time at;                            // the name's time
    bool visible = false;               // the latest version is no delete marker
    std::vector<VersionInfo> versions;  // with object lock: every version and marker
  };
  Time now() const;
  int64_t retentionDays() const;
  // Asks the bucket about object lock and notes a yes. settledNo: the
  // answer was a no or a refusal, not a failure to get one.
  Result<void> askLock(std::stop_token st, bool& settledNo);
  // Before anything is sent with object lock: ok once the bucket said yes.
  Result<void> ensureLock(std::stop_token st);
  Result<void> putWhole(std::stop_token st, const Object& o, std::string_view name);
  Result<void> multipart(std::stop_token st, const Object& o, std::string_view name);
  Result<std::map<std::string, Copy>> listRemote(std::stop_token st);
  void publish(const std::map<std::string, Copy>& remote);
  // Deletes the object `name` (every version and marker of it, with object
  // lock). Ok(false): a locked version was not due or was refused, and the
  // object stays.
  Result<bool> prune(std::stop_token st, const std::string& name, const Copy& c);
  // Retries fn while its error is Retryable, tries times at most, with the
  // back-off between; part (0: not a part) names it in the log.
  template <class T>
  Result<T> retry(std::stop_token st, std::string_view name, int part,
                  const std::function<Result<T>()>& fn);
  void abortLater(std::string key, std::string uploadID);
  void passDone(const Result<void>& r);
  void work(std::stop_token st);

  Config cfg_;
  Service env_;
  std::vector<age::Recipient> recipients_;

  mutable std::mutex mu_;
  std::condition_variable_any cv_;  // queue_, wantPass_, busy_ changes
  std::deque<Job> queue_;           // mu_
  bool wantPass_ = false;           // mu_
  bool busy_ = false;               // mu_; the worker is at work
  bool retryPending_ = false;       // mu_; the last pass failed
  int failedPasses_ = 0;            // mu_; in a row
  Time nextRetry_;                  // mu_
  Metrics metrics_;                 // mu_
  Meter current_;                   // atomics; the upload that runs
  std::atomic<bool> uploading_{false};
  bool lockConfirmed_ = false;  // mu_; the bucket said it holds object lock
  // Multipart uploads whose abort failed; tried again at the next pass.
  std::vector<UploadInfo> pendingAborts_;  // worker only
  // Objects whose locked versions the storage refused to delete: not tried
  // again before the next start.
  std::set<std::string> lockRefused_;  // worker only
  std::string lockSaid_;               // worker only; the last word logged about the lock

  // The service's stop request reaches the worker through this; Stop
  // removes it before it joins.
  std::optional<std::stop_callback<std::function<void()>>> onStop_;
  std::jthread worker_;  // last: gone before anything it uses
};

}  // namespace tb::offsite
