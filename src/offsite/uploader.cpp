#include "offsite/uploader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>
#include <map>

#include "archive/store.h"
#include "base/hash.h"
#include "base/io.h"

namespace tb::offsite {

namespace {

using Clock = std::chrono::steady_clock;

// The storage accepts at most this many parts in one upload.
constexpr int64_t kMaxParts = 10000;
// Hashing reads a part in pieces of this size.
constexpr std::size_t kHashBuffer = 1 << 20;

int digits(std::string_view s) {
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

// The exception being handled, as an error. Only inside a catch block.
Error thrown() {
  try {
    throw;
  } catch (const std::exception& ex) {
    return Error(std::string("onverwachte fout: ") + ex.what());
  } catch (...) {
    return Error("onverwachte fout");
  }
}

// The SHA-256 of length bytes of fd from offset, read with pread.
Result<std::string> hashRange(int fd, int64_t offset, int64_t length) {
  Sha256 h;
  std::string buf(static_cast<std::size_t>(std::min<int64_t>(length, kHashBuffer)), '\0');
  int64_t done = 0;
  while (done < length) {
    std::size_t want = static_cast<std::size_t>(
        std::min<int64_t>(length - done, static_cast<int64_t>(buf.size())));
    ssize_t n = ::pread(fd, buf.data(), want, offset + done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("read", "", errno));
    }
    if (n == 0) return Fail("archief is korter dan bij het begin van de upload");
    h.Update(buf.data(), static_cast<std::size_t>(n));
    done += n;
  }
  return h.HexDigest();
}

Result<void> realSleep(std::stop_token st, Duration d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, st, d, [] { return false; });
  if (st.stop_requested()) return Fail(ErrCanceled);
  return {};
}

Duration millis(Duration d) {
  return std::chrono::round<std::chrono::milliseconds>(d);
}

}  // namespace

std::optional<Time> NameTime(std::string_view name) {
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

Result<std::unique_ptr<Uploader>> Uploader::New(const Settings& s, Env env) {
  TB_TRY(Validate(s.Cfg));
  Result<Client> c = Client::New(s);
  if (!c) return Fail(c.error());
  std::unique_ptr<Uploader> u(new Uploader());
  u->cfg_ = s.Cfg;
  u->env_ = std::move(env);
  u->client = std::move(*c);
  return u;
}

Uploader::~Uploader() {
  Stop();
}

Time Uploader::now() const {
  return env_.Now ? env_.Now() : Time::Now();
}

Result<void> Uploader::sleep(std::stop_token st, Duration d) const {
  return env_.Sleep ? env_.Sleep(std::move(st), d) : realSleep(std::move(st), d);
}

int64_t Uploader::retentionDays() const {
  if (cfg_.RetentionDays != 0) return cfg_.RetentionDays;
  return env_.LocalRetentionDays ? env_.LocalRetentionDays() : 0;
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
    return;
  }
  // The first retry at the next cycle of the archive loop, then with a
  // doubling pause: a storage that stays down is not asked every minute.
  ++failedPasses_;
  Duration pause = tuning.retryFirst;
  for (int i = 1; i < failedPasses_ && pause < tuning.retryMax; ++i) pause *= 2;
  retryPending_ = true;
  nextRetry_ = t + std::min(pause, tuning.retryMax);
}

void Uploader::work(std::stop_token st) {
  // What a killed run left: parts that nothing will ever complete.
  if (Result<int> n = AbortUnfinished(st); !n && !n.error().Is(ErrCanceled)) {
    env_.Log->Warn("off-site onvoltooide uploads opruimen mislukt", {{"err", n.error()}});
  }
  passDone(Reconcile(st));
  for (;;) {
    std::vector<Job> jobs;
    bool pass = false;
    {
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
    Result<void> uploaded;
    for (Job& j : jobs) {
      Result<void> r = Upload(st, j.name, j.fd.get());
      j.fd.reset();
      if (!r && uploaded) uploaded = r;
    }
    if (uploaded) {
      // After each upload the bucket is listed, pruned and brought up to
      // date. A failed upload leaves that to the next cycle's pass, which
      // tries it again from the directory.
      if (!jobs.empty() || pass) passDone(Reconcile(st));
    } else {
      passDone(uploaded);
    }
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
    TB_TRY(sleep(st, pause));
    pause *= 2;
  }
}

Result<void> Uploader::Upload(std::stop_token st, std::string_view name, int fd) {
  auto started = Clock::now();
  struct stat sb {};
  Result<void> r;
  int64_t size = 0;
  if (::fstat(fd, &sb) != 0) {
    r = Fail(SysError("stat", std::string(name), errno));
  } else {
    size = sb.st_size;
    std::string key = cfg_.Prefix + std::string(name);
    r = size <= tuning.minPart ? putWhole(st, key, name, fd, size)
                               : multipart(st, key, name, fd, size);
  }
  if (!r) {
    if (r.error().Is(ErrCanceled)) return r;
    {
      std::lock_guard lock(mu_);
      ++metrics_.FailedUploads;
    }
    env_.Log->Warn("off-site upload mislukt", {{"archive", name}, {"err", r.error()}});
    return r;
  }
  Time t = now();
  {
    std::lock_guard lock(mu_);
    metrics_.LastUpload = t;
  }
  env_.Log->Info(
      "off-site kopie geüpload",
      {{"archive", name}, {"bytes", size}, {"duration", millis(Clock::now() - started)}});
  return {};
}

Result<void> Uploader::putWhole(std::stop_token st, const std::string& key, std::string_view name,
                                int fd, int64_t size) {
  Result<std::string> hash = hashRange(fd, 0, size);
  if (!hash) return Fail(hash.error());
  FileRange body{fd, 0, size, std::move(*hash)};
  TB_TRY(retry<void>(st, name, 0, [&] { return client.PutObject(st, key, body); }));
  std::lock_guard lock(mu_);
  metrics_.UploadedBytes += size;
  return {};
}

Result<void> Uploader::multipart(std::stop_token st, const std::string& key, std::string_view name,
                                 int fd, int64_t size) {
  const int64_t partSize = PartSize(size, tuning.minPart);
  const int64_t count = (size + partSize - 1) / partSize;

  Result<std::string> id =
      retry<std::string>(st, name, 0, [&] { return client.CreateUpload(st, key); });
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
        try {
          // Hashed before it is sent: the signature covers the payload hash.
          Result<std::string> hash = hashRange(fd, offset, length);
          if (!hash) {
            etag = Fail(hash.error());
          } else {
            FileRange body{fd, offset, length, std::move(*hash)};
            etag = retry<std::string>(
                pst, name, number, [&] { return client.UploadPart(pst, key, *id, number, body); });
          }
        } catch (...) {
          etag = Fail(thrown());
        }
        if (!etag) {
          std::lock_guard lock(failMu);
          if (!failed) failed = etag.error();
          partsStop.request_stop();
          return;
        }
        parts[static_cast<std::size_t>(i)] = PartInfo{number, std::move(*etag)};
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
    r = retry<void>(st, name, 0, [&] { return client.CompleteUpload(st, key, *id, parts); });
  }
  if (!r && !st.stop_requested()) {
    // No orphaned parts: they cost the owner of the bucket money and are
    // in no listing of objects.
    if (Result<void> a = client.AbortUpload(st, key, *id); !a) {
      env_.Log->Warn("off-site upload afbreken mislukt", {{"archive", name}, {"err", a.error()}});
      abortLater(key, *id);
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

  struct Remote {
    int64_t size;
    Time at;
  };
  std::map<std::string, Remote> remote;  // by archive name
  Result<void> listed = client.ListObjects(st, cfg_.Prefix, [&](ObjectInfo o) {
    if (!o.Key.starts_with(cfg_.Prefix)) return;
    std::string name = o.Key.substr(cfg_.Prefix.size());
    if (std::optional<Time> at = NameTime(name)) remote[name] = Remote{o.Size, *at};
  });
  if (!listed) {
    if (!listed.error().Is(ErrCanceled)) {
      env_.Log->Warn("off-site lijst mislukt", {{"err", listed.error()}});
    }
    return listed;
  }
  auto publish = [&] {
    int64_t bytes = 0;
    for (const auto& [name, r] : remote) bytes += std::max<int64_t>(r.size, 0);
    std::lock_guard lock(mu_);
    metrics_.RemoteArchives = static_cast<int64_t>(remote.size());
    metrics_.RemoteBytes = bytes;
  };
  publish();

  int64_t days = retentionDays();
  std::optional<Time> cutoff;
  // Beyond some two hundred years the span would not fit in nanoseconds.
  if (days > 0) cutoff = now() - std::chrono::hours(24) * std::min<int64_t>(days, 73000);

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
      if (auto it = remote.find(a.Name); it != remote.end() && it->second.size == a.Size) continue;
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
      remote[a.Name] = Remote{sb.st_size, *at};
    }
  }
  publish();
  if (st.stop_requested()) return Fail(ErrCanceled);

  if (cutoff && !remote.empty()) {
    // The newest archive in the bucket stays whatever its age: after a
    // pairing with wipe it is the last copy of the old instance's data.
    auto newest = std::max_element(remote.begin(), remote.end(), [](const auto& a, const auto& b) {
      return a.second.at != b.second.at ? a.second.at < b.second.at : a.first < b.first;
    });
    std::string keep = newest->first;
    for (auto it = remote.begin(); it != remote.end();) {
      if (it->first == keep || !(it->second.at < *cutoff)) {
        ++it;
        continue;
      }
      if (Result<void> d = client.DeleteObject(st, cfg_.Prefix + it->first); !d) {
        if (d.error().Is(ErrCanceled)) return d;
        {
          std::lock_guard lock(mu_);
          ++metrics_.FailedDeletions;
        }
        env_.Log->Warn("off-site verwijderen mislukt",
                       {{"archive", it->first}, {"err", d.error()}});
        if (result) result = d;
        break;
      }
      env_.Log->Info("off-site kopie verwijderd", {{"archive", it->first}});
      it = remote.erase(it);
    }
    publish();
  }
  return result;
}

}  // namespace tb::offsite
