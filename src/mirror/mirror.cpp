#include "mirror/mirror.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/beneath.h"
#include "base/fd.h"
#include "base/file.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/text.h"

namespace tb::mirror {

namespace fs = std::filesystem;
using protocol::Entry;

namespace {

constexpr std::string_view kDatabase = "state/tessik.db";

// The directory that holds a logical path below dir, reached without
// following a link. With create, missing directories are made and a link or
// a file standing where a directory belongs is replaced by one: this program
// never puts links into the mirror, and a file there is one the instance has
// since replaced by a directory (it can't have both), so the copy follows
// the instance instead of stopping here on every later sync. Index keys are
// read back from a file, so a path with an empty, "." or ".." component is
// refused here too.
Result<ParentBeneath> openParent(const fs::path& dir, std::string_view logical, bool create) {
  return OpenParentBeneath(dir, logical, create ? Descend::Replace : Descend::Existing);
}

// Removes the entry name in the directory dirfd and, if it is a directory,
// everything below it, never following a symbolic link.
bool removeTree(int dirfd, const std::string& name) {
  if (::unlinkat(dirfd, name.c_str(), 0) == 0) return true;
  if (errno != EISDIR && errno != EPERM) return false;
  int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return false;
  }
  std::vector<std::string> names;
  while (struct dirent* de = ::readdir(d)) {
    std::string_view n = de->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  bool ok = true;
  for (const auto& n : names) ok = removeTree(::dirfd(d), n) && ok;
  ::closedir(d);
  return ok && ::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0;
}

// The sizes of the regular files (not links) at logical paths below dir,
// for one lane of a sync. The folder of the last path stays open, so that
// the paths after it in the same folder (the manifest is sorted, so they
// come together) cost one look each instead of the way down. Nothing but
// the sync's own downloads changes the copy while it runs; a folder that a
// download replaced only makes a look fail, which counts as changed, and
// the download then finds its own way down.
class LocalSizes {
 public:
  explicit LocalSizes(const fs::path& dir) : dir_(dir) {}

  // The size, or nothing when there is no regular file.
  std::optional<int64_t> Of(std::string_view logical) {
    std::size_t slash = logical.rfind('/');
    std::string_view parent = slash == std::string_view::npos ? "" : logical.substr(0, slash);
    std::string name(slash == std::string_view::npos ? logical : logical.substr(slash + 1));
    if (!folder_ || parent != parentPath_) {
      folder_.reset();
      auto p = openParent(dir_, logical, false);
      if (!p) return std::nullopt;
      folder_ = std::move(p->dir);
      parentPath_ = parent;
      name = std::move(p->name);
    }
    struct stat st {};
    if (name.empty() || name == "." || name == ".." ||
        ::fstatat(folder_->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode)) {
      return std::nullopt;
    }
    return static_cast<int64_t>(st.st_size);
  }

 private:
  const fs::path& dir_;
  std::optional<Fd> folder_;  // the folder of parentPath_ below dir_
  std::string parentPath_;
};

void removeLocal(const fs::path& dir, std::string_view logical) {
  auto p = openParent(dir, logical, false);
  if (p) (void)::unlinkat(p->dir.get(), p->name.c_str(), 0);
}

// Below the directory at path (rel: its logical path, "" for the top),
// removes every file that keep refuses, then every directory that is left
// empty, children before their parents, without following a symbolic link.
// One pass with the types that the directory listing gives, so that a tree
// of many files costs a read of each directory, not a look at each file,
// and only directories that came out empty are asked to go: asking one that
// is not costs more than the look. Returns whether the directory may be
// empty now; one that cannot be read is passed over (and counts as maybe
// empty: only the removal finds out). Failed removals are ignored.
bool prune(const std::string& path, const std::string& rel,
           const std::function<bool(const std::string& rel)>& keep) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return true;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return true;
  }
  auto below = [&](std::string_view name) {
    return rel.empty() ? std::string(name) : rel + '/' + std::string(name);
  };
  std::size_t left = 0;
  std::vector<std::string> dirs;
  while (struct dirent* de = ::readdir(d)) {
    std::string_view name = de->d_name;
    if (name == "." || name == "..") continue;
    ++left;
    bool isDir = de->d_type == DT_DIR;
    if (de->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      isDir = S_ISDIR(st.st_mode);
    }
    if (isDir) {
      dirs.emplace_back(name);
    } else if (!keep(below(name)) && ::unlinkat(::dirfd(d), de->d_name, 0) == 0) {
      --left;
    }
  }
  ::closedir(d);
  for (const auto& name : dirs) {
    std::string child = path + '/' + name;
    if (prune(child, below(name), keep) && ::rmdir(child.c_str()) == 0) --left;
  }
  return left == 0;
}

// Writes and hashes the bytes of one download at a time on a thread of its
// own, so that the transfer receives the next bytes while the last ones are
// written and hashed. A file that fits into one buffer is written and hashed
// by the caller at End instead: handing it over would cost more than it
// saves. The buffers are few and fixed; a transfer that outruns the disk
// waits for a free one, which the stall limit does not count.
class Spool final : public Writer {
 public:
  static constexpr std::size_t kBufferSize = 256 * 1024;
  static constexpr std::size_t kBuffers = 4;
  // Large files are handed to the kernel's writeback in steps of this size
  // while they arrive, so that the flush before the next index checkpoint
  // finds little left to write.
  static constexpr uint64_t kWritebackStep = 8 << 20;

  Spool() = default;
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;
  ~Spool() override = default;  // thread_, the last member, is joined first

  // Starts a file. fd stays the caller's and open until End has returned;
  // env admits its writes.
  void Begin(int fd, std::string name, Env* env) {
    fd_ = fd;
    name_ = std::move(name);
    env_ = env;
    hash_ = std::make_unique<Sha256>();
    written_ = 0;
    pushed_ = 0;
    handed_ = false;
  }

  Result<void> Write(std::string_view data) override {
    while (!data.empty()) {
      if (!cur_.data) TB_TRY(take());
      std::size_t n = std::min(data.size(), kBufferSize - cur_.len);
      std::memcpy(cur_.data.get() + cur_.len, data.data(), n);
      cur_.len += n;
      data.remove_prefix(n);
      if (cur_.len == kBufferSize) TB_TRY(hand());
    }
    return {};
  }

  // Ends the file. With keep, the rest is written and the lower-case hex
  // SHA-256 of all of it returned, or the first write failure; without,
  // whatever waits is dropped. Either way the thread has let go of the file
  // when this returns.
  Result<std::string> End(bool keep) {
    std::optional<Error> err;
    if (keep && !handed_) {
      if (cur_.data && cur_.len > 0) {
        if (auto r = put(cur_); !r) err = r.error();
      }
      release(std::move(cur_));
    } else {
      if (keep && cur_.data && cur_.len > 0) {
        (void)hand();  // a failure is the file's failure, found below
      } else if (cur_.data) {
        release(std::move(cur_));
      }
      std::unique_lock lock(mu_);
      if (!keep) {
        while (!full_.empty()) {
          free_.push_back(std::move(full_.front()));
          full_.pop_front();
        }
      }
      cv_.wait(lock, [&] { return full_.empty() && !busy_; });
      err = std::exchange(failed_, std::nullopt);
    }
    fd_ = -1;
    if (err) return Fail(*err);
    return hash_->HexDigest();
  }

 private:
  struct Buffer {
    std::unique_ptr<char[]> data;
    std::size_t len = 0;
  };

  // A free buffer for cur_: a returned one, a new one while there are fewer
  // than kBuffers, or else the next one the thread returns.
  Result<void> take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !free_.empty() || allocated_ < kBuffers || failed_; });
    if (failed_) return Fail(*failed_);
    if (!free_.empty()) {
      cur_ = std::move(free_.back());
      free_.pop_back();
    } else {
      cur_.data.reset(new char[kBufferSize]);
      ++allocated_;
    }
    cur_.len = 0;
    return {};
  }

  void release(Buffer b) {
    if (!b.data) return;
    b.len = 0;
    std::lock_guard lock(mu_);
    free_.push_back(std::move(b));
  }

  // Passes cur_ to the thread, which is started on first use.
  Result<void> hand() {
    {
      std::lock_guard lock(mu_);
      if (failed_) {
        cur_.len = 0;
        free_.push_back(std::move(cur_));
        return Fail(*failed_);
      }
      full_.push_back(std::move(cur_));
    }
    handed_ = true;
    if (!thread_.joinable()) {
      try {
        thread_ = std::jthread([this](std::stop_token st) { run(st); });
      } catch (const std::exception&) {
        // Without a thread the caller writes the queue itself.
        std::lock_guard lock(mu_);
        while (!full_.empty()) {
          Buffer b = std::move(full_.front());
          full_.pop_front();
          if (!failed_) {
            if (auto r = put(b); !r) failed_ = r.error();
          }
          b.len = 0;
          free_.push_back(std::move(b));
        }
        if (failed_) return Fail(*failed_);
        return {};
      }
    }
    cv_.notify_all();
    return {};
  }

  void run(std::stop_token st) {
    for (;;) {
      Buffer b;
      bool skip;
      {
        std::unique_lock lock(mu_);
        if (!cv_.wait(lock, st, [&] { return !full_.empty(); })) return;
        b = std::move(full_.front());
        full_.pop_front();
        busy_ = true;
        skip = failed_.has_value();
      }
      std::optional<Error> err;
      if (!skip) {
        if (auto r = put(b); !r) err = r.error();
      }
      b.len = 0;
      {
        std::lock_guard lock(mu_);
        if (err && !failed_) failed_ = std::move(err);
        free_.push_back(std::move(b));
        busy_ = false;
      }
      cv_.notify_all();
    }
  }

  // Writes and hashes one buffer of the current file.
  Result<void> put(const Buffer& b) {
    std::string_view data(b.data.get(), b.len);
    TB_TRY(FdWriter(fd_, name_, env_).Write(data));
    hash_->Update(data);
    written_ += b.len;
    if (written_ - pushed_ >= kWritebackStep) {
      // A head start only: the flush before the checkpoint still decides,
      // so a failure here is no error.
      (void)::sync_file_range(fd_, static_cast<off_t>(pushed_),
                              static_cast<off_t>(written_ - pushed_), SYNC_FILE_RANGE_WRITE);
      pushed_ = written_;
    }
    return {};
  }

  // The current file; used by the thread while it holds buffers of it and
  // by the caller otherwise (the hand-over through mu_ orders the two).
  int fd_ = -1;
  std::string name_;
  Env* env_ = nullptr;
  std::unique_ptr<Sha256> hash_;
  uint64_t written_ = 0, pushed_ = 0;
  Buffer cur_;           // being filled by the caller
  bool handed_ = false;  // a buffer of this file went to the thread

  std::mutex mu_;
  std::condition_variable_any cv_;  // buffers queued or returned, the thread idle
  std::deque<Buffer> full_;         // waiting for the thread; mu_
  std::vector<Buffer> free_;        // mu_
  std::size_t allocated_ = 0;       // mu_
  bool busy_ = false;               // the thread holds a buffer; mu_
  std::optional<Error> failed_;     // the file's first write failure; mu_
  std::jthread thread_;
};

// Hands the body of one download on while it stays within its bound. With a
// digest the instance vouches for the file, so the bound is the size that
// the manifest announced: an instance that sends more is not telling the
// truth, and the download ends at the first byte too many, before the
// excess reaches the disk. Without a digest the file may have grown since
// the manifest was made (a live file), so some more is taken (the index
// records what arrived); the bound still keeps an endless body from filling
// the disk.
class Announced final : public Writer {
 public:
  Announced(Writer& to, int64_t size, bool exact)
      : to_(to), size_(size), left_(bound(size, exact)) {}
  Result<void> Write(std::string_view data) override {
    if (data.size() > left_) {
      return Fail(fmt::format("Tessik stuurt meer dan de aangekondigde {} bytes", size_));
    }
    left_ -= data.size();
    return to_.Write(data);
  }

 private:
  static uint64_t bound(int64_t size, bool exact) {
    constexpr uint64_t kGrowth = uint64_t{64} << 20;
    auto announced = static_cast<uint64_t>(std::max<int64_t>(size, 0));
    if (exact) return announced;
    // At most 2^63 - 1 plus a tenth of it: no overflow.
    return announced + std::max(kGrowth, announced / 10);
  }

  Writer& to_;
  int64_t size_;
  uint64_t left_;
};

struct timespec millisToTimespec(int64_t ms) {
  int64_t sec = ms / 1000, rem = ms % 1000;
  if (rem < 0) {
    rem += 1000;
    --sec;
  }
  struct timespec ts {};
  ts.tv_sec = static_cast<time_t>(sec);
  ts.tv_nsec = static_cast<long>(rem * 1000000);
  return ts;
}

// Downloads e into a fresh file in tmp and moves it into place below dir.
// Returns the number of bytes received.
Result<int64_t> download(const Mirror& m, std::stop_token st, const Remote& r, const fs::path& tmp,
                         const Entry& e, Spool& spool) {
  auto rnd = RandomHex(8);
  if (!rnd) return Fail(rnd.error());
  fs::path tmpPath = tmp / ("dl-" + *rnd);
  Fd fd(::open(tmpPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) return Fail(SysError("open", tmpPath.string(), errno));
  // Whatever happens below, no temporary file stays behind.
  struct Cleanup {
    const fs::path& p;
    bool moved = false;
    ~Cleanup() {
      if (!moved) (void)::unlink(p.c_str());
    }
  } cleanup{tmpPath};

  spool.Begin(fd.get(), tmpPath.string(), m.Env);
  Announced body(spool, e.Size, !e.SHA256.empty());
  auto n = r.Fetch(st, e.Path, body);
  auto digest = spool.End(n.has_value());
  if (!n) return Fail(n.error());
  if (!digest) return Fail(digest.error());
  // With a digest the instance vouches for the content, so a body that
  // ends early is a broken transfer even when the digest was made for it.
  // Without one, what arrived (shorter or, within the bound, longer) is
  // kept, and the index records its size.
  if (!e.SHA256.empty() && *n < e.Size) {
    return Fail(fmt::format("Tessik stuurt minder dan de aangekondigde {} bytes", e.Size));
  }
  if (!e.SHA256.empty() && e.SHA256 != *digest) return Fail("sha256 klopt niet");

  // Mode and time go on before the rename, so that the flush before the next
  // checkpoint covers them with the content. Failures here are no error.
  // Nobody but the owner may write a file of the copy: whatever another
  // local user changed in it would go back to the instance with a rollback.
  // The index keeps the mode the instance gave.
  mode_t mode = e.Mode & 0777;
  if (mode == 0) mode = 0640;
  (void)::fchmod(fd.get(), (mode | 0600) & ~mode_t{022});
  struct timespec ts[2] = {millisToTimespec(e.MTime), millisToTimespec(e.MTime)};
  (void)::futimens(fd.get(), ts);
  if (::close(fd.release()) != 0) return Fail(SysError("close", tmpPath.string(), errno));

  auto parent = openParent(m.Dir, e.Path, true);
  if (!parent) return Fail(parent.error());
  if (::renameat(AT_FDCWD, tmpPath.c_str(), parent->dir.get(), parent->name.c_str()) != 0) {
    int err = errno;
    // A directory where the instance now has a file: it goes, so that the
    // sync does not stop here on every run.
    if ((err != EISDIR && err != ENOTEMPTY && err != EEXIST) ||
        !removeTree(parent->dir.get(), parent->name) ||
        ::renameat(AT_FDCWD, tmpPath.c_str(), parent->dir.get(), parent->name.c_str()) != 0) {
      return Fail(SysError("rename", m.real(e.Path).string(), err));
    }
  }
  cleanup.moved = true;
  return *n;
}

// Whether the JSON writer puts s between quotes as it is: printable ASCII
// without a character that it escapes.
bool plainJson(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  });
}

// The index file's content: one compact JSON object, written member by
// member because the keys are already in byte order and each value keeps
// the key order of an entry. It is written at every checkpoint while the
// downloads wait, so the usual entry (plain paths and digest) is spelt out
// here directly, the same text the JSON writer gives it; any other goes
// through the writer.
std::string encodeIndex(const IndexMap& idx) {
  std::string out = "{";
  for (const auto& [path, e] : idx) {
    if (out.size() > 1) out += ',';
    if (!plainJson(path) || !plainJson(e.Path) || !plainJson(e.SHA256)) {
      out += JsonCompact(nlohmann::json(path));
      out += ':';
      out += JsonCompact(protocol::ToJson(e));
      continue;
    }
    fmt::format_to(std::back_inserter(out), R"("{}":{{"path":"{}","size":{},"mtime":{},"mode":{})",
                   path, e.Path, e.Size, e.MTime, e.Mode);
    if (!e.SHA256.empty()) fmt::format_to(std::back_inserter(out), R"(,"sha256":"{}")", e.SHA256);
    out += '}';
  }
  out += '}';
  return out;
}

// What a look over the manifest finds before anything changes.
struct Survey {
  std::size_t refused = 0;   // entries whose path is not accepted
  std::string firstRefused;  // the first of them, cut short for the log
  // An accepted path that the manifest also uses as a directory (a file a
  // and a file a/b). Such a manifest cannot be copied as it is: whichever
  // came last would take the other's place on every sync, and the index
  // would vouch for a file that is not there.
  std::optional<std::string> fileAndDir;
};

Survey survey(const std::vector<Entry>& files) {
  constexpr std::size_t kShown = 200;
  Survey s;
  std::unordered_set<std::string_view> accepted;
  accepted.reserve(files.size());
  for (const Entry& e : files) {
    if (protocol::CleanLogical(e.Path)) {
      accepted.insert(e.Path);
    } else if (s.refused++ == 0) {
      s.firstRefused = e.Path.substr(0, kShown);
    }
  }
  for (const Entry& e : files) {
    if (!accepted.contains(e.Path)) continue;
    std::string_view p = e.Path;
    for (std::size_t slash = p.find('/'); slash != std::string_view::npos;
         slash = p.find('/', slash + 1)) {
      if (accepted.contains(p.substr(0, slash))) {
        s.fileAndDir = std::string(p.substr(0, slash));
        return s;
      }
    }
  }
  return s;
}

void add(Stats& to, const Stats& d) {
  to.Files += d.Files;
  to.Downloaded += d.Downloaded;
  to.Bytes += d.Bytes;
  to.Deleted += d.Deleted;
  to.Skipped += d.Skipped;
}

// The download part of one sync. kMaxTransfers lanes (the calling thread
// and a thread each for the others) take the manifest's entries in order
// under one lock, compare them and download what changed, each lane over
// a connection of its own (Remote gives each concurrent request its own
// handle) and with a Spool of its own. A lane hands nothing to another, so
// that a small file costs no switch between threads.
class Downloads {
 public:
  Downloads(const Mirror& m, std::stop_token st, const Remote& r, fs::path tmp,
            const std::vector<Entry>& files, IndexMap& idx)
      : m_(m), st_(std::move(st)), r_(r), tmp_(std::move(tmp)), files_(files), idx_(idx) {}

  // Runs the lanes; returns once every download has ended.
  void Run() {
    {
      std::vector<std::jthread> others;
      for (int i = 1; i < kMaxTransfers; ++i) {
        try {
          others.emplace_back([this] { guarded(); });
        } catch (const std::exception&) {
          break;  // fewer lanes do the same work
        }
      }
      guarded();
    }  // joined
  }

  // After Run. Counters and paths seen (true: keep; false: gone at the
  // instance), and the sync's error: a failed checkpoint (or a fault of a
  // lane), or the earliest failed download in manifest order with the
  // counters up to it (stats holds every download that was stored).
  Stats stats;
  std::unordered_map<std::string, bool> seen;
  std::optional<Error> fatal;
  std::map<std::size_t, Error> failed;  // by manifest position
  std::map<std::size_t, Stats> upTo;    // see lane

 private:
  bool stopped() const { return fatal || !failed.empty(); }

  // No exception leaves a lane: it ends the sync like a failed checkpoint.
  void guarded() {
    try {
      lane();
    } catch (const std::exception& ex) {
      std::lock_guard lock(mu_);
      if (!fatal) fatal = Error(std::string("onverwachte fout: ") + ex.what());
      changed_.notify_all();
    }
  }

  void lane() {
    Spool spool;
    LocalSizes sizes(m_.Dir);
    std::unique_lock lock(mu_);
    while (!stopped() && next_ < files_.size()) {
      std::size_t seq = next_++;
      const Entry& e = files_[seq];
      auto path = protocol::CleanLogical(e.Path);
      if (!path) continue;
      ++stats.Files;
      // The counters of the manifest up to and including this entry; later
      // entries never add to them, downloads before it do as they end.
      upTo[seq] = stats;
      // A path listed twice is looked at again only once the lane that has
      // it is done with it, so that it is never fetched twice at once.
      changed_.wait(lock, [&] { return stopped() || !claimed_.contains(*path); });
      if (stopped()) break;
      claimed_.insert(*path);
      seen[*path] = true;
      std::optional<Entry> old;
      if (auto it = idx_.find(*path); it != idx_.end()) old = it->second;
      lock.unlock();
      bool unchanged = false;
      if (old) {
        auto size = sizes.Of(*path);
        unchanged = size && same(*old, e, *size);
      }
      lock.lock();
      if (!unchanged) {
        // Together with the running downloads, those since the last save
        // never pass a checkpoint: the index never lags more than that
        // behind the directory, and a checkpoint finds no download running.
        changed_.wait(lock, [&] {
          return stopped() || (!saving_ && sinceSave_ + running_ < kCheckpointEvery);
        });
        if (!stopped()) {
          ++running_;
          lock.unlock();
          Result<int64_t> got = Fail(ErrCanceled);
          try {
            got = download(m_, st_, r_, tmp_, e, spool);
          } catch (const std::exception& ex) {
            got = Fail(std::string("onverwachte fout: ") + ex.what());
          }
          lock.lock();
          --running_;
          settle(seq, *path, e, got);
          if (sinceSave_ == kCheckpointEvery && running_ == 0 && !stopped()) {
            // Downloading on would only add work that can't be recorded.
            saving_ = true;
            lock.unlock();
            auto saved = m_.checkpoint(idx_);
            lock.lock();
            saving_ = false;
            if (saved) {
              sinceSave_ = 0;
            } else {
              fatal = saved.error();
            }
          }
        }
      }
      if (!failed.contains(seq)) upTo.erase(seq);
      claimed_.erase(*path);
      changed_.notify_all();
    }
  }

  // Books the outcome of the download of entry seq.
  void settle(std::size_t seq, const std::string& path, const Entry& e,
              const Result<int64_t>& got) {
    Stats d;
    if (got) {
      // Received bytes, not the announcement: a body of another size
      // without a digest was kept as it came.
      Entry kept = e;
      kept.Size = *got;
      idx_[path] = std::move(kept);
      d.Downloaded = 1;
      d.Bytes = *got;
      ++sinceSave_;
    } else if (got.error().Is(ErrFileGone)) {
      d.Skipped = 1;
      seen[path] = false;
    } else {
      failed.emplace(seq, Error::Wrap(path, got.error()));
    }
    add(stats, d);
    for (auto it = upTo.upper_bound(seq); it != upTo.end(); ++it) add(it->second, d);
  }

  const Mirror& m_;
  const std::stop_token st_;
  const Remote& r_;
  const fs::path tmp_;
  const std::vector<Entry>& files_;

  // Guards everything below and the public fields; a checkpoint reads idx_
  // without it, while saving_ keeps every download (and so every change to
  // idx_) from starting.
  std::mutex mu_;
  std::condition_variable changed_;  // a lane let go of a path, a download or checkpoint ended
  IndexMap& idx_;
  std::size_t next_ = 0;           // the next manifest position to take
  std::set<std::string> claimed_;  // paths a lane is comparing or downloading
  int running_ = 0;                // downloads
  int sinceSave_ = 0;              // successful downloads since the last save
  bool saving_ = false;            // a checkpoint is being taken
};

}  // namespace

nlohmann::ordered_json ToJson(const Stats& s) {
  nlohmann::ordered_json j;
  j["files"] = s.Files;
  j["downloaded"] = s.Downloaded;
  j["bytes"] = s.Bytes;
  j["deleted"] = s.Deleted;
  j["skipped"] = s.Skipped;
  return j;
}

bool same(const Entry& old, const Entry& new_, int64_t localSize) {
  // A local file of another size is not what the index vouches for, whatever
  // the rest says: a power cut can leave a file short at its final name.
  if (localSize != new_.Size) return false;
  if (old.Path == kDatabase || new_.Path == kDatabase) {
    // The database is rewritten with fresh times all the time; only its
    // content counts, and without a digest it cannot be trusted.
    return !old.SHA256.empty() && old.SHA256 == new_.SHA256 && old.Size == new_.Size;
  }
  return old.Size == new_.Size && old.MTime == new_.MTime;
}

fs::path Mirror::real(std::string_view logical) const {
  return Dir / fs::path(logical);
}

std::pair<IndexMap, Result<void>> Mirror::LoadIndex() const {
  IndexMap idx;
  auto data = ReadFile(Index);
  if (!data) {
    if (IsNotExist(data.error())) return {std::move(idx), {}};
    return {std::move(idx), Fail(data.error())};
  }
  const std::string& name = Index.native();
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(*data);
  } catch (const nlohmann::json::parse_error& ex) {
    return {std::move(idx), Fail(fmt::format("{}: ongeldige JSON bij byte {}", name, ex.byte))};
  } catch (const nlohmann::json::exception&) {
    return {std::move(idx), Fail(name + ": ongeldige JSON")};
  }
  if (!j.is_object()) return {std::move(idx), Fail(name + ": geen JSON-object")};
  for (const auto& [k, v] : j.items()) {
    auto e = protocol::EntryFromJson(v);
    if (!e) return {std::move(idx), Fail(name + ": " + Quote(k), e.error())};
    idx.emplace(k, std::move(*e));
  }
  return {std::move(idx), {}};
}

Result<void> Mirror::checkpoint(const IndexMap& idx) const {
  // The index may only vouch for files that are on stable storage. It is
  // written beside its place first, so that one flush brings both the files
  // and the index there, and moved into place after it.
  std::string tmp = Index.native() + ".tmp";
  auto failed = [&](const Error& e) {
    (void)::unlink(tmp.c_str());
    return Fail("mirror-index opslaan", e);
  };
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.get() < 0) return Fail("mirror-index opslaan", SysError("open", tmp, errno));
  // A stale temporary file may have other permissions; set them exactly.
  if (::fchmod(fd.get(), 0600) != 0) return failed(SysError("chmod", tmp, errno));
  if (auto w = FdWriter(fd.get(), tmp, Env).Write(encodeIndex(idx)); !w) return failed(w.error());
  // The flush of Dir's file system covers the index only where both share
  // one (and Dir exists).
  struct stat dirSt {
  }, indexSt{};
  bool shared = ::stat(Dir.c_str(), &dirSt) == 0 && ::fstat(fd.get(), &indexSt) == 0 &&
                dirSt.st_dev == indexSt.st_dev;
  if (!shared && ::fsync(fd.get()) != 0) return failed(SysError("sync", tmp, errno));
  if (::close(fd.release()) != 0) return failed(SysError("close", tmp, errno));
  auto flushed = Env->Flush(Dir);
  if (!flushed) return failed(flushed.error());
  if (::rename(tmp.c_str(), Index.c_str()) != 0) {
    return failed(SysError("rename", tmp + " " + Index.native(), errno));
  }
  // The rename itself on stable storage: deletions follow a saved index,
  // and a power cut must not bring back an older index that still lists
  // what they removed.
  if (Result<void> r = SyncDir(Index.parent_path()); !r) {
    return Fail("mirror-index opslaan", r.error());
  }
  return {};
}

void Mirror::warn(std::string_view msg, const Error& err) const {
  if (Log != nullptr) Log->Warn(msg, {{"err", err}});
}

bool Mirror::Empty() const {
  auto [idx, err] = LoadIndex();
  return err && idx.empty();
}

int64_t Mirror::Size() const {
  // The sizes are the instance's word; a sum beyond the 64-bit range stops
  // at its end instead of overflowing.
  int64_t n = 0;
  for (const auto& [p, e] : LoadIndex().first) {
    if (__builtin_add_overflow(n, e.Size, &n)) {
      n = e.Size > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
  }
  return n;
}

Result<void> Mirror::Wipe() const {
  std::error_code ec;
  fs::remove_all(Dir, ec);
  if (ec) return Fail(SysError("remove", Dir.string(), ec.value()));
  if (::unlink(Index.c_str()) != 0 && errno != ENOENT) {
    return Fail(SysError("remove", Index.string(), errno));
  }
  return {};
}

Result<void> Mirror::RebuildIndex() const {
  IndexMap idx;
  std::optional<Error> failure;
  std::error_code ec;
  fs::recursive_directory_iterator it(Dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    auto st = it->symlink_status(ec);
    if (ec) break;
    if (!fs::is_regular_file(st)) continue;
    std::string rel = it->path().lexically_relative(Dir).generic_string();
    if (!protocol::CleanLogical(rel)) continue;
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) != 0) {
      failure = SysError("stat", it->path().string(), errno);
      break;
    }
    Entry e;
    e.Path = rel;
    e.Size = info.st_size;
    e.MTime = Time::FromTimespec(info.st_mtim).UnixMillis();
    e.Mode = info.st_mode & 0777;
    if (rel == kDatabase) {
      auto d = FileSha256Hex(it->path());
      if (!d) {
        failure = d.error();
        break;
      }
      e.SHA256 = *d;
    }
    idx.emplace(rel, std::move(e));
  }
  if (ec) failure = SysError("walk", Dir.string(), ec.value());
  if (failure && !IsNotExist(*failure)) return Fail(*failure);
  return checkpoint(idx);
}

std::pair<Stats, Result<void>> Mirror::Sync(std::stop_token st, const Remote& r,
                                            SyncTimes* times) const {
  // Each step's duration goes to its field of times, when there is one.
  auto mark = std::chrono::steady_clock::now();
  auto lap = [&](Duration SyncTimes::*step) {
    if (times == nullptr) return;
    auto now = std::chrono::steady_clock::now();
    times->*step = now - mark;
    mark = now;
  };

  auto man = r.Manifest(st);
  lap(&SyncTimes::Manifest);
  if (!man) return {Stats{}, Fail(man.error())};
  Survey looked = survey(man->Files);
  if (looked.fileAndDir) {
    return {Stats{}, Fail(fmt::format("manifest van Tessik ongeldig: {} is zowel bestand als map",
                                      Quote(*looked.fileAndDir)))};
  }
  if (looked.refused > 0 && Log != nullptr) {
    // Skipped, as always; said once per sync, so that a peer that lists
    // paths outside its data can be seen without flooding the log.
    Log->Warn("manifest: paden geweigerd",
              {{"count", static_cast<uint64_t>(looked.refused)}, {"first", looked.firstRefused}});
  }
  // A damaged index only costs downloads: none of it is trusted, not even
  // the entries decoded before the damage.
  auto [idx, loaded] = LoadIndex();
  if (!loaded) {
    warn("mirror-index onleesbaar, alle bestanden worden opnieuw opgehaald", loaded.error());
    idx.clear();
  }
  lap(&SyncTimes::IndexRead);
  if (auto d = MakeDirs(Dir, 0750); !d) return {Stats{}, Fail(d.error())};
  fs::path tmp = Dir.parent_path() / "tmp";
  if (auto d = MakeDirs(tmp, 0750); !d) return {Stats{}, Fail(d.error())};

  Downloads dl(*this, st, r, tmp, man->Files, idx);
  dl.Run();
  lap(&SyncTimes::Downloads);
  Stats s = dl.stats;
  auto& seen = dl.seen;
  if (dl.fatal) return {s, Fail(*dl.fatal)};
  if (!dl.failed.empty()) {
    // The work so far is kept for the next sync; the download's error is
    // what the caller gets, so a failed save can only be logged.
    if (auto saved = checkpoint(idx); !saved) warn("mirror-index niet opgeslagen", saved.error());
    lap(&SyncTimes::IndexWrite);
    auto first = dl.failed.begin();
    auto counted = dl.upTo.find(first->first);
    Stats reached = counted != dl.upTo.end() ? counted->second : s;
    // Downloads that other lanes finished after the failure are stored and
    // indexed all the same; no later sync fetches them again, so this one
    // counts them.
    reached.Downloaded = s.Downloaded;
    reached.Bytes = s.Bytes;
    return {reached, Fail(first->second)};
  }

  // What the instance no longer has leaves the index first and the disk
  // after: an index that cannot be saved (a full disk) would otherwise go
  // on vouching for files that are gone. Until the save, nothing is lost;
  // after it, a file left over is one without an entry, which the walk of
  // the next sync removes.
  std::vector<std::string> gone;
  for (auto it = idx.begin(); it != idx.end();) {
    if (auto sv = seen.find(it->first); sv != seen.end() && sv->second) {
      ++it;
      continue;
    }
    gone.push_back(it->first);
    it = idx.erase(it);
  }
  auto saved = checkpoint(idx);
  lap(&SyncTimes::IndexWrite);
  if (!saved) return {s, std::move(saved)};
  for (const std::string& path : gone) removeLocal(Dir, path);
  s.Deleted += static_cast<int64_t>(gone.size());
  lap(&SyncTimes::Deletions);

  // Whatever is in the directory without an index entry goes, including
  // files at paths that would never be accepted, and so do the directories
  // left empty.
  (void)prune(Dir.native(), "", [&](const std::string& rel) { return idx.contains(rel); });
  lap(&SyncTimes::Walk);
  return {s, {}};
}

void removeEmptyDirs(const fs::path& r) {
  (void)prune(r.native(), "", [](const std::string&) { return true; });
}

}  // namespace tb::mirror
