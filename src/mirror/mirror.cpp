#include "mirror/mirror.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/beneath.h"
#include "base/fd.h"
#include "base/file.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/text.h"

namespace tb::mirror {

namespace fs = std::filesystem;
using protocol::Entry;
using protocol::EntryList;
using Record = EntryList::Record;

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
// is not costs more than the look. The two texts grow and shrink in place,
// so that a file costs no allocation. Returns whether the directory may be
// empty now; one that cannot be read is passed over (and counts as maybe
// empty: only the removal finds out). Failed removals are ignored.
bool prune(std::string& path, std::string& rel,
           const std::function<bool(std::string_view rel)>& keep) {
  const std::size_t pathLen = path.size(), relLen = rel.size();
  auto below = [&](std::string_view name) {
    rel.resize(relLen);
    if (relLen > 0) rel += '/';
    rel += name;
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return true;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return true;
  }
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
      continue;
    }
    below(name);
    if (!keep(rel) && ::unlinkat(::dirfd(d), de->d_name, 0) == 0) --left;
  }
  ::closedir(d);
  for (const auto& name : dirs) {
    path.resize(pathLen);
    path += '/';
    path += name;
    const std::size_t childLen = path.size();
    below(name);
    bool empty = prune(path, rel, keep);
    path.resize(childLen);
    if (empty && ::rmdir(path.c_str()) == 0) --left;
  }
  path.resize(pathLen);
  rel.resize(relLen);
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
                         const Record& e, Spool& spool) {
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
  Announced body(spool, e.size, e.digest != EntryList::Digest::None);
  auto n = r.Fetch(st, e.Path(), body);
  auto digest = spool.End(n.has_value());
  if (!n) return Fail(n.error());
  if (!digest) return Fail(digest.error());
  // With a digest the instance vouches for the content, so a body that
  // ends early is a broken transfer even when the digest was made for it.
  // Without one, what arrived (shorter or, within the bound, longer) is
  // kept, and the index records its size.
  if (e.digest != EntryList::Digest::None && *n < e.size) {
    return Fail(fmt::format("Tessik stuurt minder dan de aangekondigde {} bytes", e.size));
  }
  if (e.digest != EntryList::Digest::None && e.Sha256() != *digest) {
    return Fail("sha256 klopt niet");
  }

  // Mode and time go on before the rename, so that the flush before the next
  // checkpoint covers them with the content. Failures here are no error.
  // Nobody but the owner may write a file of the copy: whatever another
  // local user changed in it would go back to the instance with a rollback.
  // The index keeps the mode the instance gave.
  mode_t mode = e.mode & 0777;
  if (mode == 0) mode = 0640;
  (void)::fchmod(fd.get(), (mode | 0600) & ~mode_t{022});
  struct timespec ts[2] = {millisToTimespec(e.mtime), millisToTimespec(e.mtime)};
  (void)::futimens(fd.get(), ts);
  if (::close(fd.release()) != 0) return Fail(SysError("close", tmpPath.string(), errno));

  auto parent = openParent(m.Dir, e.Path(), true);
  if (!parent) return Fail(parent.error());
  if (::renameat(AT_FDCWD, tmpPath.c_str(), parent->dir.get(), parent->name.c_str()) != 0) {
    int err = errno;
    // A directory where the instance now has a file: it goes, so that the
    // sync does not stop here on every run.
    if ((err != EISDIR && err != ENOTEMPTY && err != EEXIST) ||
        !removeTree(parent->dir.get(), parent->name) ||
        ::renameat(AT_FDCWD, tmpPath.c_str(), parent->dir.get(), parent->name.c_str()) != 0) {
      return Fail(SysError("rename", m.real(e.Path()).string(), err));
    }
  }
  cleanup.moved = true;
  return *n;
}

constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

// What the look before the downloads decided about a manifest entry.
enum class Step : uint8_t {
  Refused,  // a path that is not accepted: passed over
  Same,     // the local file is what the index vouches for
  Fetch,    // to be downloaded
  Again,    // a path listed before: compared once the earlier entry is done
};

// One sync's view of the manifest against the index. Every accepted path is
// a slot, in ascending byte order; a slot knows the index entry and the
// manifest entries of its path. Nothing is copied from either list.
class Plan {
 public:
  Plan(EntryList& manifest, const EntryList& index) : files(manifest), old(index) {}

  // In manifest order. A download sets its record's size to the bytes it
  // received, under the lock of the downloads.
  EntryList& files;
  const EntryList& old;  // the index: sorted, each path once

  std::vector<Step> step;        // per manifest position
  std::vector<uint32_t> slotOf;  // per position: the slot of its path, or kNone
  std::vector<uint32_t> first;   // per slot: the first position with its path
  std::vector<uint32_t> oldOf;   // per slot: its index entry, or kNone
  // Per slot: the position last downloaded for it, or kNone. Written by the
  // lanes and read by a save at the same time, which takes either value:
  // both describe a file that is in place.
  std::unique_ptr<std::atomic<uint32_t>[]> stored;
  // Per slot: the instance no longer had the file at its last turn.
  std::vector<uint8_t> gone;

  std::size_t refused = 0;
  std::string firstRefused;  // cut short for the log
  // An accepted path that the manifest also uses as a directory (a file a
  // and a file a/b). Such a manifest cannot be copied as it is: whichever
  // came last would take the other's place on every sync, and the index
  // would vouch for a file that is not there.
  std::optional<std::string> fileAndDir;

  std::size_t slots() const { return first.size(); }
  std::string_view path(uint32_t slot) const { return files[first[slot]].Path(); }

  // Sorts the accepted paths into slots and matches them with the index.
  void Survey() {
    constexpr std::size_t kShown = 200;
    const std::size_t n = files.size();
    step.assign(n, Step::Fetch);
    slotOf.assign(n, kNone);
    for (std::size_t pos = 0; pos < n; ++pos) {
      if (protocol::IsLogical(files[pos].Path())) continue;
      step[pos] = Step::Refused;
      if (refused++ == 0) firstRefused = std::string(files[pos].Path().substr(0, kShown));
    }
    // A peer sends its list sorted as a rule; then the order is the list's.
    std::vector<uint32_t> order;
    bool inOrder = files.SortedUnique();
    if (!inOrder) order = files.Order();
    for (std::size_t k = 0; k < n; ++k) {
      auto pos = static_cast<uint32_t>(inOrder ? k : order[k]);
      if (step[pos] == Step::Refused) continue;
      if (first.empty() || path(static_cast<uint32_t>(first.size() - 1)) != files[pos].Path()) {
        first.push_back(pos);
      } else {
        step[pos] = Step::Again;
      }
      slotOf[pos] = static_cast<uint32_t>(first.size() - 1);
    }
    order = {};
    oldOf.assign(slots(), kNone);
    gone.assign(slots(), 0);
    stored = std::make_unique<std::atomic<uint32_t>[]>(slots());
    for (std::size_t s = 0; s < slots(); ++s) stored[s].store(kNone, std::memory_order_relaxed);
    std::size_t i = 0;
    for (uint32_t s = 0; s < slots(); ++s) {
      while (i < old.size() && old[i].Path() < path(s)) ++i;
      if (i < old.size() && old[i].Path() == path(s)) oldOf[s] = static_cast<uint32_t>(i);
    }
    // A path's descendants follow it in byte order, after the paths that
    // continue it with a byte below '/'; only a path that the next one
    // continues needs the search.
    for (uint32_t s = 0; s + 1 < slots() && !fileAndDir; ++s) {
      std::string_view p = path(s);
      if (!path(s + 1).starts_with(p)) continue;
      uint32_t lo = s + 1, hi = static_cast<uint32_t>(slots());
      while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        if (beforeChildren(path(mid), p)) {
          lo = mid + 1;
        } else {
          hi = mid;
        }
      }
      if (lo < slots() && path(lo).size() > p.size() && path(lo).starts_with(p) &&
          path(lo)[p.size()] == '/') {
        fileAndDir = std::string(p);
      }
    }
  }

  // Decides Same or Fetch for the first entry of every path that the index
  // knows, with a status query of its local file, on lanes of their own:
  // at a million files the queries are most of a sync with nothing to do.
  void Compare(const fs::path& dir) {
    std::atomic<std::size_t> next{0};
    auto lane = [&] {
      constexpr std::size_t kChunk = 512;
      LocalSizes sizes(dir);
      for (;;) {
        std::size_t from = next.fetch_add(kChunk);
        if (from >= files.size()) return;
        std::size_t to = std::min(files.size(), from + kChunk);
        for (std::size_t pos = from; pos < to; ++pos) {
          if (step[pos] != Step::Fetch || oldOf[slotOf[pos]] == kNone) continue;
          const Record& e = files[pos];
          auto size = sizes.Of(e.Path());
          if (size && same(old[oldOf[slotOf[pos]]], e, *size)) step[pos] = Step::Same;
        }
      }
    };
    // Whatever a lane left undecided stays Fetch: a download too many at
    // worst.
    auto guarded = [&] {
      try {
        lane();
      } catch (const std::exception&) {
      }
    };
    std::vector<std::jthread> others;
    for (int i = 1; i < kMaxTransfers; ++i) {
      try {
        others.emplace_back(guarded);
      } catch (const std::exception&) {
        break;
      }
    }
    guarded();
  }

  // The entry that stands for a slot now: the last download, else the
  // index entry; null for neither.
  const Record* current(uint32_t slot) const {
    uint32_t pos = stored[slot].load(std::memory_order_acquire);
    if (pos != kNone) return &files[pos];
    return oldOf[slot] != kNone ? &old[oldOf[slot]] : nullptr;
  }

  // Whether a slot's path leaves the index at the end of the sync.
  bool leaves(uint32_t slot) const { return gone[slot] != 0 && current(slot) != nullptr; }

  // The index entries that the end of the sync removes.
  int64_t Deletions() const {
    int64_t n = static_cast<int64_t>(old.size());
    for (uint32_t s = 0; s < slots(); ++s) {
      if (oldOf[s] != kNone) --n;
      if (leaves(s)) ++n;
    }
    return n;
  }

  // Calls each(path, entry or null) for the paths of the index and of the
  // manifest in byte order; entry is what stands for the path now (null:
  // the path never had a file).
  template <class F>
  Result<void> Each(F each) const {
    std::size_t i = 0;
    for (uint32_t s = 0; s <= slots(); ++s) {
      std::string_view p = s < slots() ? path(s) : std::string_view();
      for (; i < old.size() && (s == slots() || old[i].Path() < p); ++i) {
        TB_TRY(each(old[i].Path(), &old[i], kNone));
      }
      if (s == slots()) break;
      if (i < old.size() && old[i].Path() == p) ++i;
      TB_TRY(each(p, current(s), s));
    }
    return {};
  }

  // Writes the index: as it stands during the sync, or with final the
  // entries gone at the instance left out.
  Result<void> Write(IndexWriter& w, bool final) const {
    return Each([&](std::string_view p, const Record* e, uint32_t slot) -> Result<void> {
      if (e == nullptr) return {};
      if (final && (slot == kNone || leaves(slot))) return {};
      return w.Add(p, *e);
    });
  }

  // Whether the walk keeps a local file: a path of the manifest that stays
  // in the index. The walk asks directory by directory, so the slots of
  // the last directory are remembered.
  bool Keeps(std::string_view rel) {
    std::size_t slash = rel.rfind('/');
    std::string_view dir = slash == std::string_view::npos ? "" : rel.substr(0, slash + 1);
    if (dir != keptDir_) {
      keptDir_ = dir;
      keptLo_ = lowerBound(0, slots(), [&](std::string_view q) { return q < dir; });
      keptHi_ =
          lowerBound(keptLo_, slots(), [&](std::string_view q) { return q.starts_with(dir); });
    }
    uint32_t at = lowerBound(keptLo_, keptHi_, [&](std::string_view q) { return q < rel; });
    if (at >= keptHi_ || path(at) != rel) return false;
    return !leaves(at) && current(at) != nullptr;
  }

 private:
  // Whether q sorts before every path below p ("p/...").
  static bool beforeChildren(std::string_view q, std::string_view p) {
    std::string_view head = q.substr(0, p.size());
    if (head != p) return head < p;
    return q.size() == p.size() || q[p.size()] < '/';
  }

  // The first slot in [lo, hi) whose path does not satisfy pred (which
  // holds for a prefix of the range).
  template <class Pred>
  uint32_t lowerBound(uint32_t lo, uint32_t hi, Pred pred) const {
    while (lo < hi) {
      uint32_t mid = lo + (hi - lo) / 2;
      if (pred(path(mid))) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  }

  std::string keptDir_ = "\n";  // no directory
  uint32_t keptLo_ = 0, keptHi_ = 0;
};

// The download part of one sync. kMaxTransfers lanes (the calling thread
// and a thread each for the others) take the entries to download in
// manifest order under one lock, each over a connection of its own (Remote
// gives each concurrent request its own handle) and with a Spool of its
// own. A lane hands nothing to another, so that a small file costs no
// switch between threads.
class Downloads {
 public:
  Downloads(const Mirror& m, std::stop_token st, const Remote& r, fs::path tmp, Plan& plan)
      : m_(m), st_(std::move(st)), r_(r), tmp_(std::move(tmp)), plan_(plan), pacer_(m.now()) {
    for (std::size_t pos = 0; pos < plan.files.size(); ++pos) {
      if (plan.step[pos] == Step::Fetch || plan.step[pos] == Step::Again) {
        todo_.push_back(static_cast<uint32_t>(pos));
      }
    }
  }

  // Runs the lanes; returns once every download has ended.
  void Run() {
    if (todo_.empty()) return;
    {
      std::vector<std::jthread> others;
      for (int i = 1; i < kMaxTransfers && static_cast<std::size_t>(i) < todo_.size(); ++i) {
        try {
          others.emplace_back([this] { guarded(); });
        } catch (const std::exception&) {
          break;  // fewer lanes do the same work
        }
      }
      guarded();
    }  // joined
  }

  // After Run: the sync's error, a failed save (or a fault of a lane) or
  // the earliest failed download in manifest order, and the counters.
  std::optional<Error> fatal;
  std::optional<std::pair<uint32_t, Error>> failed;  // the position and its error

  // The counters of the downloads at positions before end.
  Stats Before(uint32_t end) const {
    Stats s;
    for (const auto& o : outcomes_) {
      if (o.pos >= end) continue;
      if (o.bytes >= 0) {
        ++s.Downloaded;
        s.Bytes += o.bytes;
      } else {
        ++s.Skipped;
      }
    }
    return s;
  }
  // The position after the last one a lane took.
  uint32_t Taken() const { return next_ == 0 ? 0 : todo_[next_ - 1] + 1; }

 private:
  struct Outcome {
    uint32_t pos;
    int64_t bytes;  // -1: gone at the instance
  };

  bool stopped() const { return fatal || failed; }

  // No exception leaves a lane: it ends the sync like a failed save.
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
    while (!stopped() && next_ < todo_.size()) {
      uint32_t pos = todo_[next_++];
      uint32_t slot = plan_.slotOf[pos];
      const Record& e = plan_.files[pos];
      // A path listed twice is looked at again only once the lane that has
      // it is done with it, so that it is never fetched twice at once.
      changed_.wait(lock, [&] { return stopped() || !claimed_.contains(slot); });
      if (stopped()) break;
      claimed_.insert(slot);
      plan_.gone[slot] = 0;
      bool fetch = true;
      if (plan_.step[pos] == Step::Again) {
        const Record* cur = plan_.current(slot);
        lock.unlock();
        auto size = cur != nullptr ? sizes.Of(e.Path()) : std::nullopt;
        fetch = !(size && same(*cur, e, *size));
        lock.lock();
      }
      if (fetch) {
        // No download starts while a save is due: the index lags behind
        // the directory by no more than the pacing allows, and a save
        // finds no download running.
        for (;;) {
          if (stopped()) break;
          if (saving_) {
            changed_.wait(lock);
            continue;
          }
          if (!pacer_.Due(m_.now(), sinceSave_ + running_)) break;
          if (running_ > 0) {
            changed_.wait(lock);
            continue;
          }
          save(lock);
        }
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
          settle(pos, slot, got);
          if (running_ == 0 && !stopped() && !saving_ && pacer_.Due(m_.now(), sinceSave_)) {
            save(lock);
          }
        }
      }
      passed(e);
      claimed_.erase(slot);
      changed_.notify_all();
    }
  }

  // Saves the index while no download runs. Called and left with mu_ held.
  void save(std::unique_lock<std::mutex>& lock) {
    saving_ = true;
    auto start = m_.now();
    lock.unlock();
    auto saved = m_.checkpoint([&](IndexWriter& w) { return plan_.Write(w, false); });
    auto end = m_.now();
    lock.lock();
    saving_ = false;
    if (saved) {
      sinceSave_ = 0;
      pacer_.Saved(start, end);
    } else if (!fatal) {
      fatal = saved.error();
    }
    changed_.notify_all();
  }

  // Books the outcome of the download of entry pos.
  void settle(uint32_t pos, uint32_t slot, const Result<int64_t>& got) {
    if (got) {
      // Received bytes, not the announcement: a body of another size
      // without a digest was kept as it came, and the index says so.
      plan_.files[pos].size = *got;
      plan_.stored[slot].store(pos, std::memory_order_release);
      outcomes_.push_back({pos, *got});
      ++sinceSave_;
      if (m_.Progress != nullptr) Add(m_.Progress->MovedBytes, *got);
    } else if (got.error().Is(ErrFileGone)) {
      plan_.gone[slot] = 1;
      outcomes_.push_back({pos, -1});
    } else if (!failed || pos < failed->first) {
      failed.emplace(pos, Error::Wrap(plan_.files[pos].Path(), got.error()));
    }
  }

  // An entry is behind the sync: compared, and fetched if it changed.
  void passed(const Record& e) {
    if (m_.Progress == nullptr) return;
    Add(m_.Progress->DoneFiles, 1);
    Add(m_.Progress->DoneBytes, std::max<int64_t>(e.size, 0));
  }

  const Mirror& m_;
  const std::stop_token st_;
  const Remote& r_;
  const fs::path tmp_;
  Plan& plan_;
  std::vector<uint32_t> todo_;  // the positions to download or look at again

  // Guards everything below, the public fields and the slots' gone flags.
  std::mutex mu_;
  std::condition_variable changed_;       // a lane let go of a path, a download or save ended
  std::size_t next_ = 0;                  // the next entry of todo_ to take
  std::unordered_set<uint32_t> claimed_;  // slots a lane is comparing or downloading
  std::vector<Outcome> outcomes_;
  int running_ = 0;      // downloads
  int sinceSave_ = 0;    // successful downloads since the last save
  bool saving_ = false;  // a save is being taken
  SavePacer pacer_;
};

}  // namespace

namespace detail {

// The index file's totals, shared by the copies of a Mirror, with what the
// file looked like when they were taken.
struct SummaryCell {
  struct Seen {
    bool present = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec mtime {};
    struct timespec ctime {};
    bool operator==(const Seen& o) const {
      return present == o.present && dev == o.dev && ino == o.ino && size == o.size &&
             mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
             ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
    }
  };
  static Seen look(const fs::path& index) {
    Seen s;
    struct stat st {};
    if (::lstat(index.c_str(), &st) != 0) return s;
    s.present = true;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.size = st.st_size;
    s.mtime = st.st_mtim;
    s.ctime = st.st_ctim;
    return s;
  }

  Mutex mu;
  std::optional<Seen> seen GUARDED_BY(mu);
  std::optional<Result<IndexSummary>> value GUARDED_BY(mu);
};

}  // namespace detail

nlohmann::ordered_json ToJson(const Stats& s) {
  nlohmann::ordered_json j;
  j["files"] = s.Files;
  j["downloaded"] = s.Downloaded;
  j["bytes"] = s.Bytes;
  j["deleted"] = s.Deleted;
  j["skipped"] = s.Skipped;
  return j;
}

bool same(const Record& old, const Record& new_, int64_t localSize) {
  // A local file of another size is not what the index vouches for, whatever
  // the rest says: a power cut can leave a file short at its final name.
  if (localSize != new_.size) return false;
  if (old.Path() == kDatabase || new_.Path() == kDatabase) {
    // The database is rewritten with fresh times all the time; only its
    // content counts, and without a digest it cannot be trusted.
    return old.SameDigest(new_) && old.size == new_.size;
  }
  return old.size == new_.size && old.mtime == new_.mtime;
}

bool SavePacer::Due(Clock::time_point now, int waiting) const {
  if (waiting <= 0) return false;
  Duration since = now - lastEnd_;
  if (since >= kSaveAtLeastEvery) return true;
  return waiting >= kCheckpointEvery && since >= lastTook_ * kSavePauseFactor;
}

void SavePacer::Saved(Clock::time_point start, Clock::time_point end) {
  lastTook_ = end - start;
  lastEnd_ = end;
}

Mirror::Mirror() : summary_(std::make_shared<detail::SummaryCell>()) {}

Mirror::Mirror(fs::path dir, fs::path index)
    : Dir(std::move(dir)),
      Index(std::move(index)),
      summary_(std::make_shared<detail::SummaryCell>()) {}

fs::path Mirror::real(std::string_view logical) const {
  return Dir / fs::path(logical);
}

std::chrono::steady_clock::time_point Mirror::now() const {
  return Env->Steady();
}

std::pair<IndexMap, Result<void>> Mirror::LoadIndex() const {
  IndexMap idx;
  IndexFile partial;
  Result<IndexFile> f = ReadIndex(Index, &partial);
  const EntryList& entries = f ? f->entries : partial.entries;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    protocol::Entry e = entries.Get(i);
    std::string key = e.Path;
    idx.insert_or_assign(std::move(key), std::move(e));
  }
  if (!f) return {std::move(idx), Fail(f.error())};
  return {std::move(idx), {}};
}

Result<IndexSummary> Mirror::Summary() const {
  auto seen = detail::SummaryCell::look(Index);
  {
    MutexLock lock(summary_->mu);
    if (summary_->seen == seen && summary_->value) return *summary_->value;
  }
  // Read without the lock: a status must not wait for another reading.
  Result<IndexSummary> sum = SummarizeIndex(Index);
  MutexLock lock(summary_->mu);
  summary_->seen = seen;
  summary_->value = sum;
  return sum;
}

bool Mirror::Empty() const {
  Result<IndexSummary> s = Summary();
  return s && s->Entries == 0;
}

int64_t Mirror::Size() const {
  Result<IndexSummary> s = Summary();
  return s ? s->Bytes : 0;
}

Result<void> Mirror::checkpoint(const std::function<Result<void>(IndexWriter&)>& fill) const {
  // The index may only vouch for files that are on stable storage. It is
  // written beside its place first, so that one flush brings both the files
  // and the index there, and moved into place after it.
  std::string tmp = Index.native() + ".tmp";
  auto failed = [&](const Error& e) {
    (void)::unlink(tmp.c_str());
    return Fail("mirror-index opslaan", e);
  };
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return Fail("mirror-index opslaan", SysError("open", tmp, errno));
  // A stale temporary file may have other permissions; set them exactly.
  if (::fchmod(fd.get(), 0600) != 0) return failed(SysError("chmod", tmp, errno));
  IndexWriter w(fd.get(), tmp, Env);
  if (auto r = fill(w); !r) return failed(r.error());
  if (auto r = w.Finish(); !r) return failed(r.error());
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
  {
    // The totals of what is in place now, without reading it again.
    auto seen = detail::SummaryCell::look(Index);
    MutexLock lock(summary_->mu);
    summary_->seen = seen;
    summary_->value = w.Totals();
  }
  // The rename itself on stable storage: deletions follow a saved index,
  // and a power cut must not bring back an older index that still lists
  // what they removed.
  if (Result<void> r = SyncDir(Index.parent_path()); !r) {
    return Fail("mirror-index opslaan", r.error());
  }
  return {};
}

Result<void> Mirror::saveIndex(const EntryList& sorted) const {
  return checkpoint([&](IndexWriter& w) -> Result<void> {
    for (std::size_t i = 0; i < sorted.size(); ++i) TB_TRY(w.Add(sorted[i].Path(), sorted[i]));
    return {};
  });
}

void Mirror::warn(std::string_view msg, const Error& err) const {
  if (Log != nullptr) Log->Warn(msg, {{"err", err}});
}

Result<void> Mirror::Wipe() const {
  std::error_code ec;
  fs::remove_all(Dir, ec);
  if (ec) return Fail(SysError("remove", Dir.string(), ec.value()));
  if (::unlink(Index.c_str()) != 0 && errno != ENOENT) {
    return Fail(SysError("remove", Index.string(), errno));
  }
  MutexLock lock(summary_->mu);
  summary_->seen = detail::SummaryCell::Seen{};
  summary_->value = IndexSummary{};
  return {};
}

Result<void> Mirror::Amend(const std::vector<Amendment>& changes) const {
  if (changes.empty()) return {};
  Result<IndexFile> idx = ReadIndex(Index);
  if (!idx) return Fail(idx.error());
  EntryList& entries = idx->entries;
  std::vector<bool> dropped(entries.size(), false);
  for (const Amendment& c : changes) {
    std::optional<std::size_t> at = FindPath(entries, c.Path);
    if (!at) continue;
    if (c.Sha256) {
      EntryList::Record& r = entries[*at];
      r.digest = EntryList::Digest::Bytes;
      r.sha256 = *c.Sha256;
    } else {
      // The file goes before the index that no longer vouches for it is
      // saved; a crash between the two leaves an entry without its file,
      // which the next sync fetches.
      removeLocal(Dir, c.Path);
      dropped[*at] = true;
    }
  }
  return checkpoint([&](IndexWriter& w) -> Result<void> {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (!dropped[i]) TB_TRY(w.Add(entries[i].Path(), entries[i]));
    }
    return {};
  });
}

Result<void> Mirror::RebuildIndex() const {
  EntryList found;
  std::optional<Error> failure;
  std::error_code ec;
  fs::recursive_directory_iterator it(Dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    auto st = it->symlink_status(ec);
    if (ec) break;
    if (!fs::is_regular_file(st)) continue;
    std::string rel = it->path().lexically_relative(Dir).generic_string();
    if (!protocol::IsLogical(rel)) continue;
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) != 0) {
      failure = SysError("stat", it->path().string(), errno);
      break;
    }
    std::string digest;
    if (rel == kDatabase) {
      auto d = FileSha256Hex(it->path());
      if (!d) {
        failure = d.error();
        break;
      }
      digest = std::move(*d);
    }
    Result<void> added = found.Add(rel, info.st_size, Time::FromTimespec(info.st_mtim).UnixMillis(),
                                   info.st_mode & 0777, digest);
    if (!added) {
      failure = added.error();
      break;
    }
  }
  if (ec) failure = SysError("walk", Dir.string(), ec.value());
  if (failure && !IsNotExist(*failure)) return Fail(*failure);
  std::vector<uint32_t> order = found.Order();
  return checkpoint([&](IndexWriter& w) -> Result<void> {
    for (uint32_t i : order) TB_TRY(w.Add(found[i].Path(), found[i]));
    return {};
  });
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

  if (Progress != nullptr) Progress->Reset();
  auto man = r.Manifest(st);
  lap(&SyncTimes::Manifest);
  if (!man) return {Stats{}, Fail(man.error())};
  // A damaged index only costs downloads: none of it is trusted, not even
  // the entries decoded before the damage.
  IndexFile idx;
  bool loaded = true;
  if (Result<IndexFile> f = ReadIndex(Index); f) {
    idx = std::move(*f);
  } else {
    warn("mirror-index onleesbaar, alle bestanden worden opnieuw opgehaald", f.error());
    loaded = false;
  }
  lap(&SyncTimes::IndexRead);

  Plan plan(man->Files, idx.entries);
  plan.Survey();
  lap(&SyncTimes::Survey);
  if (plan.fileAndDir) {
    return {Stats{}, Fail(fmt::format("manifest van Tessik ongeldig: {} is zowel bestand als map",
                                      Quote(*plan.fileAndDir)))};
  }
  if (plan.refused > 0 && Log != nullptr) {
    // Skipped, as always; said once per sync, so that a peer that lists
    // paths outside its data can be seen without flooding the log.
    Log->Warn("manifest: paden geweigerd",
              {{"count", static_cast<uint64_t>(plan.refused)}, {"first", plan.firstRefused}});
  }
  if (auto d = MakeDirs(Dir, 0750); !d) return {Stats{}, Fail(d.error())};
  fs::path tmp = Dir.parent_path() / "tmp";
  if (auto d = MakeDirs(tmp, 0750); !d) return {Stats{}, Fail(d.error())};

  plan.Compare(Dir);
  lap(&SyncTimes::Compare);
  if (Progress != nullptr) {
    // The whole manifest by its announced sizes; what the comparison found
    // unchanged, and what the copy refuses, is done already.
    int64_t files = 0, bytes = 0, doneFiles = 0, doneBytes = 0;
    for (std::size_t pos = 0; pos < plan.files.size(); ++pos) {
      // The peer's sizes are not checked here: a sum past the range stops at its end.
      int64_t size = std::max<int64_t>(plan.files[pos].size, 0);
      ++files;
      if (__builtin_add_overflow(bytes, size, &bytes)) bytes = std::numeric_limits<int64_t>::max();
      if (plan.step[pos] != Step::Fetch && plan.step[pos] != Step::Again) {
        ++doneFiles;
        if (__builtin_add_overflow(doneBytes, size, &doneBytes)) {
          doneBytes = std::numeric_limits<int64_t>::max();
        }
      }
    }
    Progress->ExpectedBytes.store(bytes, std::memory_order_relaxed);
    Progress->ExpectedFiles.store(files, std::memory_order_relaxed);
    Add(Progress->DoneFiles, doneFiles);
    Add(Progress->DoneBytes, doneBytes);
  }
  Downloads dl(*this, st, r, tmp, plan);
  dl.Run();
  lap(&SyncTimes::Downloads);

  // The accepted entries of the manifest up to a position.
  auto filesBefore = [&](uint32_t end) {
    int64_t n = 0;
    for (uint32_t pos = 0; pos < end; ++pos) n += plan.step[pos] != Step::Refused ? 1 : 0;
    return n;
  };
  if (dl.fatal) {
    Stats s = dl.Before(kNone);
    s.Files = filesBefore(dl.Taken());
    return {s, Fail(*dl.fatal)};
  }
  if (dl.failed) {
    // The work so far is kept for the next sync; the download's error is
    // what the caller gets, so a failed save can only be logged.
    auto saved = checkpoint([&](IndexWriter& w) { return plan.Write(w, false); });
    if (!saved) warn("mirror-index niet opgeslagen", saved.error());
    lap(&SyncTimes::IndexWrite);
    Stats s = dl.Before(dl.failed->first);
    s.Files = filesBefore(dl.failed->first + 1);
    // Downloads that other lanes finished after the failure are stored and
    // indexed all the same; no later sync fetches them again, so this one
    // counts them.
    Stats all = dl.Before(kNone);
    s.Downloaded = all.Downloaded;
    s.Bytes = all.Bytes;
    return {s, Fail(dl.failed->second)};
  }

  Stats s = dl.Before(kNone);
  s.Files = filesBefore(static_cast<uint32_t>(man->Files.size()));
  s.Deleted = plan.Deletions();
  // What the instance no longer has leaves the index first and the disk
  // after: an index that cannot be saved (a full disk) would otherwise go
  // on vouching for files that are gone. Until the save, nothing is lost;
  // after it, a file left over is one without an entry, which the walk of
  // the next sync removes. An index read without fault that nothing
  // changed would be written again byte for byte: it stays as it is.
  bool unchanged = loaded && !idx.missing && idx.ordered && s.Downloaded == 0 && s.Skipped == 0 &&
                   s.Deleted == 0;
  if (!unchanged) {
    auto saved = checkpoint([&](IndexWriter& w) { return plan.Write(w, true); });
    lap(&SyncTimes::IndexWrite);
    if (!saved) {
      s.Deleted = 0;
      return {s, std::move(saved)};
    }
  }
  if (s.Deleted > 0) {
    (void)plan.Each([&](std::string_view p, const Record* e, uint32_t slot) -> Result<void> {
      if (e != nullptr && (slot == kNone || plan.leaves(slot))) removeLocal(Dir, p);
      return {};
    });
  }
  lap(&SyncTimes::Deletions);

  // Whatever is in the directory without an index entry goes, including
  // files at paths that would never be accepted, and so do the directories
  // left empty.
  std::string path = Dir.native(), rel;
  (void)prune(path, rel, [&](std::string_view p) { return plan.Keeps(p); });
  lap(&SyncTimes::Walk);
  return {s, {}};
}

void removeEmptyDirs(const fs::path& r) {
  std::string path = r.native(), rel;
  (void)prune(path, rel, [](std::string_view) { return true; });
}

}  // namespace tb::mirror
