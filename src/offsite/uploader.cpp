#include "offsite/uploader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>

#include "archive/store.h"
#include "base/hash.h"
#include "base/io.h"
#include "base/text.h"
#include "transfer/transfer.h"

namespace tb::offsite {

namespace {

// The storage accepts at most this many parts in one upload.
constexpr int64_t kMaxParts = 10000;
// Hashing reads a part in pieces of this size.
constexpr std::size_t kHashBuffer = 1 << 20;

int digits(std::string_view s) {
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

// The SHA-256 of a range's bytes (raw).
Result<std::string> hashRange(const FileRange& r) {
  Sha256 h;
  RangeReader in(r);
  std::string buf(static_cast<std::size_t>(std::min<int64_t>(r.length, kHashBuffer)), '\0');
  int64_t done = 0;
  while (done < r.length) {
    Result<std::size_t> n = in.ReadAt(done, buf.data(), buf.size());
    if (!n) return Fail(n.error());
    h.Update(buf.data(), *n);
    done += static_cast<int64_t>(*n);
  }
  return h.Digest();
}

// A whole number of days, capped where the span would no longer fit in
// nanoseconds (some two hundred years).
Duration days(int64_t n) {
  return std::chrono::hours(24) * std::min<int64_t>(n, 73000);
}

// The archive of an object name: without kEncryptedSuffix.
std::string_view archiveOf(std::string_view object) {
  if (object.ends_with(kEncryptedSuffix)) object.remove_suffix(kEncryptedSuffix.size());
  return object;
}

// The start check's limits: a storage that does not answer delays the
// start of the service by no more than this.
constexpr Duration kLockCheckLimit = std::chrono::seconds(10);
// Between the storage's clock, which dates a version, and ours, which set
// its lock: a version is asked to go this long after its lock ran out by
// the storage's date.
constexpr Duration kClockSkew = std::chrono::hours(1);

// Whether an answer about object lock settles the question for good: a
// refusal or a "no", rather than a storage that could not be reached.
bool settled(const Error& e) {
  const S3Error* s = e.As<S3Error>();
  if (s == nullptr) return false;
  return !Retryable(e) || s->Status == 501 || s->Code == "NotImplemented";
}

Duration millis(Duration d) {
  return std::chrono::round<std::chrono::milliseconds>(d);
}

}  // namespace

std::optional<Time> NameTime(std::string_view name) {
  name = archiveOf(name);
  if (!archive::ValidName(name)) return std::nullopt;
  // tessik-YYYYMMDD-HHMMSS...: the pattern put the digits in these places.
  std::string_view d = name.substr(7, 8), t = name.substr(16, 6);
  using namespace std::chrono;
  year_month_day ymd{year{digits(d.substr(0, 4))},
                     month{static_cast<unsigned>(digits(d.substr(4, 2)))},
                     day{static_cast<unsigned>(digits(d.substr(6, 2)))}};
  int hh = digits(t.substr(0, 2)), mm = digits(t.substr(2, 2)), ss = digits(t.substr(4, 2));
  if (!ymd.ok() || hh > 23 || mm > 59 || ss > 59) return std::nullopt;
  return Time::FromSys(sys_days{ymd} + hours{hh} + minutes{mm} + seconds{ss});
}

int64_t PartSize(int64_t size, int64_t minPart) {
  return std::max(minPart, (size + kMaxParts - 1) / kMaxParts);
}

Result<std::unique_ptr<Uploader>> Uploader::New(const Settings& s, Service env) {
  TB_TRY(Validate(s.Cfg));
  Result<Client> c = Client::New(s);
  if (!c) return Fail(c.error());
  std::unique_ptr<Uploader> u(new Uploader());
  u->cfg_ = s.Cfg;
  u->env_ = std::move(env);
  u->client = std::move(*c);
  for (const std::string& text : s.Cfg.AgeRecipients) {
    Result<age::Recipient> r = age::ParseRecipient(text);
    if (!r) return Fail(r.error());  // Validate let it pass: cannot happen
    u->recipients_.push_back(*r);
  }
  u->metrics_.Encrypted = !u->recipients_.empty();
  u->metrics_.ObjectLockDays = s.Cfg.ObjectLockDays;
  u->client.Env = u->env_.Env;
  return u;
}

Uploader::~Uploader() {
  Stop();
}

Time Uploader::now() const {
  return env_.Env->Now();
}

int64_t Uploader::retentionDays() const {
  int64_t d = cfg_.RetentionDays;
  if (d == 0) d = env_.LocalRetentionDays ? env_.LocalRetentionDays() : 0;
  // Nothing can go before its lock has run out: pruning earlier would only
  // collect refusals.
  if (d > 0 && cfg_.ObjectLockDays > d) d = cfg_.ObjectLockDays;
  return d;
}

Result<void> Uploader::askLock(std::stop_token st, bool& settledNo) {
  settledNo = false;
  Client quick = client;
  quick.limits.connect = std::min(quick.limits.connect, kLockCheckLimit);
  quick.limits.stall = std::min(quick.limits.stall, kLockCheckLimit);
  Result<std::string> r = quick.ObjectLockEnabled(st);
  if (r && *r == "Enabled") {
    std::lock_guard lock(mu_);
    lockConfirmed_ = true;
    return {};
  }
  if (!r && r.error().Is(ErrCanceled)) return Fail(r.error());
  const std::string field = "offsite.object_lock_days: bucket " + cfg_.Bucket;
  const std::string remedy =
      "; maak een bucket met object lock of laat offsite.object_lock_days weg";
  settledNo = true;
  if (r) {
    return Fail(field + " heeft object lock niet aan (ObjectLockEnabled: " +
                (r->empty() ? std::string("leeg") : *r) + ")" + remedy);
  }
  const S3Error* s3 = r.error().As<S3Error>();
  if (s3 != nullptr && s3->Status == 404) {
    return Fail(field + " heeft geen object lock" + remedy, r.error());
  }
  if (s3 != nullptr && s3->Status == 403 && !KeyRefused(r.error())) {
    return Fail(field +
                    ": de sleutel mag de object lock niet opvragen; geef hem het recht "
                    "s3:GetBucketObjectLockConfiguration",
                r.error());
  }
  settledNo = settled(r.error());
  return Fail(field, r.error());
}

Result<void> Uploader::CheckLock(std::stop_token st) {
  if (cfg_.ObjectLockDays <= 0) return {};
  bool settledNo = false;
  Result<void> r = askLock(st, settledNo);
  if (r || settledNo || r.error().Is(ErrCanceled)) return r;
  // No answer: the start goes on, and the worker asks again before
  // anything is sent.
  lockSaid_ = r.error().Message();
  env_.Log->Warn("off-site object lock niet na te gaan", {{"err", r.error()}});
  return {};
}

Result<void> Uploader::ensureLock(std::stop_token st) {
  if (cfg_.ObjectLockDays <= 0) return {};
  {
    std::lock_guard lock(mu_);
    if (lockConfirmed_) return {};
  }
  bool settledNo = false;
  Result<void> r = askLock(st, settledNo);
  if (r) {
    lockSaid_.clear();
    return {};
  }
  if (r.error().Is(ErrCanceled)) return r;
  // The service runs already: what the bucket says goes to the log, once
  // for as long as it says the same.
  if (r.error().Message() != lockSaid_) {
    lockSaid_ = r.error().Message();
    if (settledNo) {
      env_.Log->Error("off-site bucket zonder object lock", {{"err", r.error()}});
    } else {
      env_.Log->Warn("off-site object lock niet na te gaan", {{"err", r.error()}});
    }
  }
  return Fail("off-site kopieën wachten op de object lock van de bucket", r.error());
}

void Uploader::Start(std::stop_token st) {
  {
    // Busy from here, so that a Drain right after Start waits for the
    // worker's first pass.
    std::lock_guard lock(mu_);
    busy_ = true;
  }
  worker_ = std::jthread([this](std::stop_token own) { work(own); });
  onStop_.emplace(std::move(st), [this] { worker_.request_stop(); });
}

void Uploader::Stop() {
  onStop_.reset();  // waits for a callback that is running
  worker_.request_stop();
  if (worker_.joinable()) worker_.join();
  std::lock_guard lock(mu_);
  queue_.clear();
  wantPass_ = false;
  busy_ = false;
  cv_.notify_all();
}

void Uploader::Submit(std::string name, Fd fd) {
  std::lock_guard lock(mu_);
  if (queue_.size() >= std::max<std::size_t>(tuning.queueMax, 1)) {
    // The dropped archive is still in the directory: the pass finds it.
    queue_.pop_front();
    wantPass_ = true;
  }
  queue_.push_back(Job{std::move(name), std::move(fd)});
  cv_.notify_all();
}

void Uploader::Cycle() {
  Time t = now();
  std::lock_guard lock(mu_);
  if (!retryPending_ || t < nextRetry_) return;
  retryPending_ = false;
  wantPass_ = true;
  cv_.notify_all();
}

void Uploader::PairedWithWipe(std::string_view oldInstance, std::string_view newInstance) {
  env_.Log->Info("off-site archieven blijven staan na koppelen met wissen",
                 {{"old", oldInstance}, {"new", newInstance}});
}

void Uploader::Drain() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return queue_.empty() && !wantPass_ && !busy_; });
}

Metrics Uploader::Snapshot() const {
  std::lock_guard lock(mu_);
  return metrics_;
}

void Uploader::passDone(const Result<void>& r) {
  if (!r && r.error().Is(ErrCanceled)) return;
  Time t = now();
  std::lock_guard lock(mu_);
  if (r) {
    retryPending_ = false;
    failedPasses_ = 0;
    metrics_.LastError.clear();
    return;
  }
  metrics_.LastError = r.error().Message();
  // The first retry at the next cycle of the archive loop, then with a
  // doubling pause: a storage that stays down is not asked every minute.
  ++failedPasses_;
  Duration pause = tuning.retryFirst;
  for (int i = 1; i < failedPasses_ && pause < tuning.retryMax; ++i) pause *= 2;
  retryPending_ = true;
  nextRetry_ = t + std::min(pause, tuning.retryMax);
}

void Uploader::work(std::stop_token st) {
  bool cleaned = false;  // the leftovers of a killed run, once per start
  bool pass = true;      // the first pass comes at once
  for (;;) {
    std::vector<Job> jobs;
    if (!pass) {
      std::unique_lock lock(mu_);
      busy_ = false;
      cv_.notify_all();
      cv_.wait(lock, st, [&] { return !queue_.empty() || wantPass_; });
      if (st.stop_requested()) return;
      busy_ = true;
      while (!queue_.empty()) {
        jobs.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      pass = wantPass_;
      wantPass_ = false;
    }
    // Nothing at all before a bucket that is to lock the copies has said
    // that it does. The archives stay in the directory: a later pass finds
    // them.
    if (Result<void> ready = ensureLock(st); !ready) {
      jobs.clear();
      passDone(ready);
    } else if (!cleaned) {
      // What a killed run left: parts that nothing will ever complete.
      cleaned = true;
      pass = true;
      if (Result<int> n = AbortUnfinished(st); !n && !n.error().Is(ErrCanceled)) {
        env_.Log->Warn("off-site onvoltooide uploads opruimen mislukt", {{"err", n.error()}});
      }
    }
    Result<void> uploaded;
    for (Job& j : jobs) {
      Result<void> r = Upload(st, j.name, j.fd.get());
      j.fd.reset();
      if (!r && uploaded) uploaded = r;
    }
    if (!uploaded) {
      passDone(uploaded);
    } else if (cleaned && (!jobs.empty() || pass)) {
      // After each upload the bucket is listed, pruned and brought up to
      // date. A failed upload leaves that to the next cycle's pass, which
      // tries it again from the directory.
      passDone(Reconcile(st));
    }
    pass = false;
    if (st.stop_requested()) {
      std::lock_guard lock(mu_);
      busy_ = false;
      cv_.notify_all();
      return;
    }
  }
}

template <class T>
Result<T> Uploader::retry(std::stop_token st, std::string_view name, int part,
                          const std::function<Result<T>()>& fn) {
  Duration pause = tuning.backoff;
  for (int attempt = 1;; ++attempt) {
    Result<T> r = fn();
    if (r || attempt >= tuning.tries || !Retryable(r.error())) return r;
    if (part > 0) {
      env_.Log->Warn("off-site deel mislukt, opnieuw",
                     {{"archive", name}, {"part", part}, {"err", r.error()}});
    } else {
      env_.Log->Warn("off-site verzoek mislukt, opnieuw", {{"archive", name}, {"err", r.error()}});
    }
    TB_TRY(env_.Env->Sleep(st, pause));
    pause *= 2;
  }
}

Result<void> Uploader::Upload(std::stop_token st, std::string_view name, int fd) {
  // The lock first: nothing is sent to a bucket that has not said it holds
  // one. Not an upload that failed: the worker retries the whole pass.
  TB_TRY(ensureLock(st));
  auto started = env_.Env->Steady();
  struct stat sb {};
  Result<void> r;
  Object o;
  o.key = cfg_.Prefix + std::string(name);
  o.fd = fd;
  if (::fstat(fd, &sb) != 0) {
    r = Fail(SysError("stat", std::string(name), errno));
  } else {
    o.size = sb.st_size;
    if (!recipients_.empty()) {
      // A new file key and nonce for every upload: a retried part is the
      // same bytes again, a new upload of the archive shares nothing.
      Result<std::shared_ptr<const age::Encryption>> e =
          age::Encryption::New(recipients_, sb.st_size);
      if (e) {
        o.age = std::move(*e);
        o.key += kEncryptedSuffix;
        o.size = o.age->Size();
      } else {
        r = Fail(e.error());
      }
    }
    if (cfg_.ObjectLockDays > 0) {
      // Up to the next whole second: the lock lasts at least the days.
      Time until = now() + days(cfg_.ObjectLockDays);
      if (until.Nanos() != 0) until = Time::FromUnix(until.UnixSeconds() + 1, 0);
      o.lockUntil = until;
    }
    if (r) {
      current_.Reset();
      current_.ExpectedBytes.store(o.size, std::memory_order_relaxed);
      uploading_.store(true, std::memory_order_release);
      r = o.size <= tuning.minPart ? putWhole(st, o, name) : multipart(st, o, name);
      uploading_.store(false, std::memory_order_release);
    }
  }
  std::string_view object = std::string_view(o.key).substr(cfg_.Prefix.size());
  if (!r) {
    if (r.error().Is(ErrCanceled)) return r;
    {
      std::lock_guard lock(mu_);
      ++metrics_.FailedUploads;
    }
    env_.Log->Warn("off-site upload mislukt", {{"archive", object}, {"err", r.error()}});
    return r;
  }
  Time t = now();
  {
    std::lock_guard lock(mu_);
    metrics_.LastUpload = t;
  }
  env_.Log->Info(
      "off-site kopie geüpload",
      {{"archive", object}, {"bytes", o.size}, {"duration", millis(env_.Env->Steady() - started)}});
  return {};
}

Result<void> Uploader::putWhole(std::stop_token st, const Object& o, std::string_view name) {
  FileRange body{o.fd, 0, o.size, "", o.age};
  Result<std::string> digest = hashRange(body);
  if (!digest) return Fail(digest.error());
  body.sha256 = HexLower(*digest);
  TB_TRY(retry<void>(st, name, 0, [&] { return client.PutObject(st, o.key, body, o.lockUntil); }));
  Add(current_.DoneBytes, o.size);
  std::lock_guard lock(mu_);
  metrics_.UploadedBytes += o.size;
  return {};
}

Result<void> Uploader::multipart(std::stop_token st, const Object& o, std::string_view name) {
  const int64_t size = o.size;
  const int64_t partSize = PartSize(size, tuning.minPart);
  const int64_t count = (size + partSize - 1) / partSize;

  Result<std::string> id =
      retry<std::string>(st, name, 0, [&] { return client.CreateUpload(st, o.key, o.lockUntil); });
  if (!id) return Fail(id.error());

  // The parts run on their own threads under a stop source of their own, so
  // that the first part given up ends the others at once.
  std::vector<PartInfo> parts(static_cast<std::size_t>(count));
  std::optional<Error> failed;
  {
    std::mutex failMu;
    std::stop_source partsStop;
    std::stop_callback link(st, [&] { partsStop.request_stop(); });
    std::atomic<int64_t> next{0};
    auto worker = [&] {
      std::stop_token pst = partsStop.get_token();
      for (;;) {
        int64_t i = next++;
        if (i >= count || pst.stop_requested()) return;
        int64_t offset = i * partSize;
        int64_t length = std::min(partSize, size - offset);
        int number = static_cast<int>(i + 1);
        Result<std::string> etag;
        std::string checksum;
        try {
          // Hashed before it is sent: the signature covers the payload
          // hash. An encrypted part is computed twice from the archive, and
          // again on a retry, always to the same bytes.
          FileRange body{o.fd, offset, length, "", o.age};
          Result<std::string> digest = hashRange(body);
          if (!digest) {
            etag = Fail(digest.error());
          } else {
            body.sha256 = HexLower(*digest);
            checksum = Base64(*digest);
            etag = retry<std::string>(pst, name, number, [&] {
              return client.UploadPart(pst, o.key, *id, number, body);
            });
          }
        } catch (...) {
          etag = Fail(transfer::CaughtError());
        }
        if (!etag) {
          std::lock_guard lock(failMu);
          if (!failed) failed = etag.error();
          partsStop.request_stop();
          return;
        }
        parts[static_cast<std::size_t>(i)] =
            PartInfo{number, std::move(*etag), std::move(checksum)};
        Add(current_.DoneBytes, length);
        std::lock_guard lock(mu_);
        metrics_.UploadedBytes += length;
      }
    };
    std::vector<std::jthread> threads;
    int64_t n = std::min<int64_t>(std::max(tuning.parallel, 1), count);
    for (int64_t i = 0; i < n; ++i) threads.emplace_back(worker);
  }  // joined

  Result<void> r;
  if (st.stop_requested()) {
    // As at a kill: the next start aborts what is left.
    return Fail(ErrCanceled);
  }
  if (failed) {
    r = Fail(*failed);
  } else {
    r = retry<void>(st, name, 0, [&] { return client.CompleteUpload(st, o.key, *id, parts); });
  }
  if (!r && !st.stop_requested()) {
    // No orphaned parts: they cost the owner of the bucket money and are
    // in no listing of objects.
    if (Result<void> a = client.AbortUpload(st, o.key, *id); !a) {
      env_.Log->Warn("off-site upload afbreken mislukt", {{"archive", name}, {"err", a.error()}});
      abortLater(o.key, *id);
    }
  }
  return r;
}

void Uploader::abortLater(std::string key, std::string uploadID) {
  pendingAborts_.push_back(UploadInfo{std::move(key), std::move(uploadID)});
}

Result<int> Uploader::AbortUnfinished(std::stop_token st) {
  std::vector<UploadInfo> found;
  TB_TRY(client.ListUploads(st, cfg_.Prefix, [&](UploadInfo u) {
    if (!u.Key.starts_with(cfg_.Prefix)) return;
    if (!NameTime(std::string_view(u.Key).substr(cfg_.Prefix.size()))) return;
    found.push_back(std::move(u));
  }));
  int n = 0;
  for (const UploadInfo& u : found) {
    TB_TRY(client.AbortUpload(st, u.Key, u.UploadID));
    env_.Log->Info("off-site onvoltooide upload afgebroken",
                   {{"archive", u.Key.substr(cfg_.Prefix.size())}, {"upload", u.UploadID}});
    ++n;
  }
  return n;
}

Result<std::map<std::string, Uploader::Copy>> Uploader::listRemote(std::stop_token st) {
  std::map<std::string, Copy> remote;
  auto named = [&](const std::string& key) -> Copy* {
    if (!key.starts_with(cfg_.Prefix)) return nullptr;
    std::string name = key.substr(cfg_.Prefix.size());
    std::optional<Time> at = NameTime(name);
    if (!at) return nullptr;
    Copy& c = remote[name];
    c.at = *at;
    return &c;
  };
  Result<void> listed;
  if (cfg_.ObjectLockDays > 0) {
    // The versions, not the objects: a delete marker hides a locked
    // version from the plain listing, and only by its id does it go.
    listed = client.ListVersions(st, cfg_.Prefix, [&](VersionInfo v) {
      Copy* c = named(v.Key);
      if (c == nullptr) return;
      if (v.IsLatest && !v.DeleteMarker) {
        c->visible = true;
        c->size = v.Size;
      }
      c->versions.push_back(std::move(v));
    });
  } else {
    listed = client.ListObjects(st, cfg_.Prefix, [&](ObjectInfo o) {
      if (Copy* c = named(o.Key)) {
        c->visible = true;
        c->size = o.Size;
      }
    });
  }
  if (!listed) return Fail(listed.error());
  return remote;
}

void Uploader::publish(const std::map<std::string, Copy>& remote) {
  std::set<std::string_view> archives;
  int64_t bytes = 0;
  Time oldest;
  for (const auto& [name, c] : remote) {
    if (!c.visible) continue;
    archives.insert(archiveOf(name));
    bytes += std::max<int64_t>(c.size, 0);
    if (oldest.IsZero() || c.at < oldest) oldest = c.at;
  }
  std::lock_guard lock(mu_);
  metrics_.RemoteArchives = static_cast<int64_t>(archives.size());
  metrics_.RemoteBytes = bytes;
  metrics_.OldestRemote = oldest;
}

Result<bool> Uploader::prune(std::stop_token st, const std::string& name, const Copy& c) {
  const std::string key = cfg_.Prefix + name;
  if (cfg_.ObjectLockDays <= 0) {
    TB_TRY(client.DeleteObject(st, key));
    return true;
  }
  if (lockRefused_.contains(name)) return false;
  // The versions first and the markers after them, so that nothing of the
  // archive is hidden while some of it stays.
  const Time t = now();
  std::vector<const VersionInfo*> order;
  for (const VersionInfo& v : c.versions) {
    if (v.DeleteMarker) continue;
    if (!v.LastModified.IsZero() && t < v.LastModified + days(cfg_.ObjectLockDays) + kClockSkew) {
      return false;  // not due yet: later
    }
    order.push_back(&v);
  }
  for (const VersionInfo& v : c.versions) {
    if (v.DeleteMarker) order.push_back(&v);
  }
  for (const VersionInfo* v : order) {
    Result<void> d = client.DeleteVersion(st, key, v->VersionID);
    if (d) continue;
    const S3Error* s3 = d.error().As<S3Error>();
    if (s3 == nullptr || s3->Status != 403 || KeyRefused(d.error())) return Fail(d.error());
    // Locked longer than its date says (a clock ahead of the storage's, a
    // lock set by hand): asked again at the next start, not every pass.
    lockRefused_.insert(name);
    {
      std::lock_guard lock(mu_);
      ++metrics_.FailedDeletions;
    }
    env_.Log->Warn("off-site versie nog vastgezet",
                   {{"archive", name}, {"version", v->VersionID}, {"err", d.error()}});
    return false;
  }
  return true;
}

Result<void> Uploader::Reconcile(std::stop_token st) {
  // Aborts that failed before: the storage may be back.
  for (auto it = pendingAborts_.begin(); it != pendingAborts_.end();) {
    if (Result<void> a = client.AbortUpload(st, it->Key, it->UploadID); !a) {
      if (a.error().Is(ErrCanceled)) return a;
      ++it;
    } else {
      it = pendingAborts_.erase(it);
    }
  }

  Result<std::map<std::string, Copy>> listed = listRemote(st);
  if (!listed) {
    if (!listed.error().Is(ErrCanceled)) {
      env_.Log->Warn("off-site lijst mislukt", {{"err", listed.error()}});
    }
    return Fail(listed.error());
  }
  std::map<std::string, Copy>& remote = *listed;
  publish(remote);

  int64_t retention = retentionDays();
  std::optional<Time> cutoff;
  if (retention > 0) cutoff = now() - days(retention);

  Result<void> result;
  archive::Store store;
  store.Dir = env_.ArchiveDir;
  Result<std::vector<archive::Archive>> local = store.List();
  if (!local) {
    env_.Log->Warn("off-site lijst mislukt", {{"err", local.error()}});
    result = Fail(local.error());
  } else {
    for (const archive::Archive& a : *local) {
      std::optional<Time> at = NameTime(a.Name);
      if (!at || (cutoff && *at < *cutoff)) continue;
      if (env_.MayUpload && !env_.MayUpload(a.Name)) continue;
      // Either form counts, whichever is written now: switching encryption
      // on or off sends nothing again.
      auto plain = remote.find(a.Name);
      auto sealed = remote.find(a.Name + std::string(kEncryptedSuffix));
      if ((plain != remote.end() && plain->second.visible && plain->second.size == a.Size) ||
          (sealed != remote.end() && sealed->second.visible &&
           age::CouldBeEncryptionOf(sealed->second.size, a.Size))) {
        continue;
      }
      Result<std::filesystem::path> path = store.Path(a.Name);
      if (!path) continue;  // pruned meanwhile
      Fd fd(::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
      if (fd.get() < 0) continue;
      struct stat sb {};
      if (::fstat(fd.get(), &sb) != 0) continue;
      if (Result<void> up = Upload(st, a.Name, fd.get()); !up) {
        // The storage is failing; the next pass tries the rest.
        result = up;
        break;
      }
      std::string name = a.Name;
      int64_t size = sb.st_size;
      if (!recipients_.empty()) {
        name += kEncryptedSuffix;
        size = age::EncryptedSize(size, static_cast<int64_t>(recipients_.size()));
      }
      Copy& c = remote[name];
      c.size = size;
      c.at = *at;
      c.visible = true;
    }
  }
  publish(remote);
  if (st.stop_requested()) return Fail(ErrCanceled);

  if (cutoff && !remote.empty()) {
    // The newest archive in the bucket stays whatever its age: after a
    // pairing with wipe it is the last copy of the old instance's data. Of
    // what is there: a name with nothing but delete markers is none.
    std::optional<std::pair<Time, std::string_view>> newest;
    for (const auto& [name, c] : remote) {
      bool there = c.visible || std::ranges::any_of(c.versions, [](const VersionInfo& v) {
                     return !v.DeleteMarker;
                   });
      std::pair<Time, std::string_view> key{c.at, archiveOf(name)};
      if (there && (!newest || *newest < key)) newest = key;
    }
    for (auto it = remote.begin(); it != remote.end();) {
      if ((newest && archiveOf(it->first) == newest->second) || !(it->second.at < *cutoff)) {
        ++it;
        continue;
      }
      Result<bool> gone = prune(st, it->first, it->second);
      if (!gone) {
        if (gone.error().Is(ErrCanceled)) return Fail(gone.error());
        {
          std::lock_guard lock(mu_);
          ++metrics_.FailedDeletions;
        }
        env_.Log->Warn("off-site verwijderen mislukt",
                       {{"archive", it->first}, {"err", gone.error()}});
        if (result) result = Fail(gone.error());
        break;
      }
      if (!*gone) {
        ++it;
        continue;
      }
      env_.Log->Info("off-site kopie verwijderd", {{"archive", it->first}});
      it = remote.erase(it);
    }
    publish(remote);
  }
  return result;
}

}  // namespace tb::offsite
