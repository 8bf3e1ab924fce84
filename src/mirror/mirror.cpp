#include "mirror/mirror.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <limits>
#include <optional>
#include <unordered_map>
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

// The size of the regular file (not a link) at the logical path, if one is
// there.
std::optional<int64_t> localFileSize(const fs::path& dir, std::string_view logical) {
  auto p = openParent(dir, logical, false);
  if (!p) return std::nullopt;
  struct stat st {};
  if (::fstatat(p->dir.get(), p->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  return static_cast<int64_t>(st.st_size);
}

// Brings everything written on the file system that holds dir to stable
// storage: the downloaded files, their renames and the directories made for
// them. One call per checkpoint costs far less than a flush of every file
// and of every changed directory. A missing dir holds nothing to flush.
Result<void> flushFileSystem(const fs::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0 && errno == ENOENT) return {};
  if (fd.get() < 0) return Fail(SysError("open", dir.native(), errno));
  if (::syncfs(fd.get()) != 0) return Fail(SysError("sync", dir.native(), errno));
  return {};
}

void removeLocal(const fs::path& dir, std::string_view logical) {
  auto p = openParent(dir, logical, false);
  if (p) (void)::unlinkat(p->dir.get(), p->name.c_str(), 0);
}

// Every entry below root, parents before children, without following
// symbolic links; directories that cannot be read are passed over.
void walk(const fs::path& root, const std::function<void(const fs::path&, bool isDir)>& fn) {
  std::error_code ec;
  std::vector<fs::path> dirs;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    auto st = it->symlink_status(sec);
    if (sec) continue;
    bool isDir = fs::is_directory(st);
    fn(it->path(), isDir);
    if (isDir) dirs.push_back(it->path());
  }
  for (const auto& d : dirs) walk(d, fn);
}

// Writes into the temporary file while hashing and counting.
class HashingFile : public Writer {
 public:
  HashingFile(int fd, std::string name) : out_(fd, std::move(name)) {}
  Result<void> Write(std::string_view data) override {
    TB_TRY(out_.Write(data));
    hash_.Update(data);
    return {};
  }
  std::string HexDigest() { return hash_.HexDigest(); }

 private:
  FdWriter out_;
  Sha256 hash_;
};

struct timespec MillisToTimespec(int64_t ms) {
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
  // The index may only vouch for files that are on stable storage.
  auto flushed = Flush ? Flush(Dir) : flushFileSystem(Dir);
  if (!flushed) return Fail("mirror-index opslaan", flushed.error());
  if (auto saved = saveIndex(idx); !saved) return Fail("mirror-index opslaan", saved.error());
  return {};
}

void Mirror::warn(std::string_view msg, const Error& err) const {
  if (Log != nullptr) Log->Warn(msg, {{"err", err}});
}

Result<void> Mirror::saveIndex(const IndexMap& idx) const {
  // Written member by member: the keys are already in byte order, and each
  // value keeps the key order of an entry.
  std::string out = "{";
  for (const auto& [path, e] : idx) {
    if (out.size() > 1) out += ',';
    out += JsonCompact(nlohmann::json(path));
    out += ':';
    out += JsonCompact(protocol::ToJson(e));
  }
  out += '}';
  return WriteFileAtomic(Index, out, 0600);
}

bool Mirror::Empty() const {
  auto [idx, err] = LoadIndex();
  return !err || idx.empty();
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

Result<int64_t> Mirror::download(std::stop_token st, const Remote& r, const fs::path& tmp,
                                 const Entry& e) const {
  auto rnd = RandomHex(8);
  if (!rnd) return Fail(rnd.error());
  fs::path tmpPath = tmp / ("dl-" + *rnd);
  Fd fd(::open(tmpPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) return Fail(SysError("open", tmpPath.string(), errno));
  // Whatever happens below, no temporary file stays behind.
  struct Cleanup {
    const fs::path& p;
    ~Cleanup() { (void)::unlink(p.c_str()); }
  } cleanup{tmpPath};

  HashingFile out(fd.get(), tmpPath.string());
  auto n = r.Fetch(st, e.Path, out);
  if (!n) return Fail(n.error());
  if (!e.SHA256.empty() && e.SHA256 != out.HexDigest()) return Fail("sha256 klopt niet");

  // Mode and time go on before the rename, so that the flush before the next
  // checkpoint covers them with the content. Failures here are no error.
  mode_t mode = e.Mode & 0777;
  if (mode == 0) mode = 0640;
  (void)::fchmod(fd.get(), mode | 0600);
  struct timespec ts[2] = {MillisToTimespec(e.MTime), MillisToTimespec(e.MTime)};
  (void)::futimens(fd.get(), ts);
  if (::close(fd.release()) != 0) return Fail(SysError("close", tmpPath.string(), errno));

  auto parent = openParent(Dir, e.Path, true);
  if (!parent) return Fail(parent.error());
  if (::renameat(AT_FDCWD, tmpPath.c_str(), parent->dir.get(), parent->name.c_str()) != 0) {
    int err = errno;
    // A directory where the instance now has a file: it goes, so that the
    // sync does not stop here on every run.
    if ((err != EISDIR && err != ENOTEMPTY && err != EEXIST) ||
        !removeTree(parent->dir.get(), parent->name) ||
        ::renameat(AT_FDCWD, tmpPath.c_str(), parent->dir.get(), parent->name.c_str()) != 0) {
      return Fail(SysError("rename", real(e.Path).string(), err));
    }
  }
  return *n;
}

std::pair<Stats, Result<void>> Mirror::Sync(std::stop_token st, const Remote& r) const {
  auto man = r.Manifest(st);
  if (!man) return {Stats{}, Fail(man.error())};
  // A damaged index only costs downloads: none of it is trusted, not even
  // the entries decoded before the damage.
  auto [idx, loaded] = LoadIndex();
  if (!loaded) {
    warn("mirror-index onleesbaar, alle bestanden worden opnieuw opgehaald", loaded.error());
    idx.clear();
  }
  if (auto d = MakeDirs(Dir, 0750); !d) return {Stats{}, Fail(d.error())};
  fs::path tmp = Dir.parent_path() / "tmp";
  if (auto d = MakeDirs(tmp, 0750); !d) return {Stats{}, Fail(d.error())};

  Stats s;
  std::unordered_map<std::string, bool> seen;
  int sinceSave = 0;
  for (const Entry& e : man->Files) {
    auto path = protocol::CleanLogical(e.Path);
    if (!path) continue;
    seen[*path] = true;
    ++s.Files;
    if (auto it = idx.find(*path); it != idx.end()) {
      auto size = localFileSize(Dir, *path);
      if (size && same(it->second, e, *size)) continue;
    }
    auto n = download(st, r, tmp, e);
    if (!n) {
      if (n.error().Is(ErrFileGone)) {
        ++s.Skipped;
        seen[*path] = false;
        continue;
      }
      // The work so far is kept for the next sync; the download's error is
      // what the caller gets, so a failed save can only be logged.
      if (auto saved = checkpoint(idx); !saved) warn("mirror-index niet opgeslagen", saved.error());
      return {s, Fail(*path, n.error())};
    }
    idx[*path] = e;
    ++s.Downloaded;
    s.Bytes += *n;
    if (++sinceSave == kCheckpointEvery) {
      // Downloading on would only add work that can't be recorded.
      if (auto saved = checkpoint(idx); !saved) return {s, Fail(saved.error())};
      sinceSave = 0;
    }
  }

  for (auto it = idx.begin(); it != idx.end();) {
    if (auto sv = seen.find(it->first); sv != seen.end() && sv->second) {
      ++it;
      continue;
    }
    removeLocal(Dir, it->first);
    it = idx.erase(it);
    ++s.Deleted;
  }

  // Whatever is in the directory without an index entry goes, including
  // files at paths that would never be accepted.
  std::vector<fs::path> strays;
  walk(Dir, [&](const fs::path& p, bool isDir) {
    if (!isDir && !idx.contains(p.lexically_relative(Dir).generic_string())) strays.push_back(p);
  });
  for (const auto& p : strays) (void)::unlink(p.c_str());
  removeEmptyDirs(Dir);

  return {s, checkpoint(idx)};
}

void removeEmptyDirs(const fs::path& r) {
  std::vector<fs::path> dirs;
  walk(r, [&](const fs::path& p, bool isDir) {
    if (isDir) dirs.push_back(p);
  });
  std::stable_sort(dirs.begin(), dirs.end(), [](const fs::path& a, const fs::path& b) {
    return a.native().size() > b.native().size();
  });
  for (const auto& d : dirs) (void)::rmdir(d.c_str());
}

}  // namespace tb::mirror
