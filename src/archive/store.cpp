#include "archive/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <memory>

#include "archive/archive.h"
#include "base/file.h"
#include "base/io.h"
#include "diskusage/usage.h"

namespace tb::archive {

namespace {

constexpr std::string_view kPrefix = "tessik-";
constexpr std::string_view kSuffix = ".tar.gz";
// The largest counter that ValidName admits.
constexpr int kMaxCounter = 999;

bool allDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The creation time of a listed archive: its modification time.
Time createdAt(const struct stat& st) {
  return Time::FromTimespec(st.st_mtim);
}

// Whether the entry name of the directory dirfd is an archive file: only a
// regular file counts, and a link is never followed, so that a directory or
// a link that merely carries an archive's name is neither listed nor handed
// out.
bool archiveFile(int dirfd, const char* name, struct stat& st) {
  return ::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

uint64_t saturatingAdd(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

uint64_t toUnsigned(int64_t n) {
  return n > 0 ? static_cast<uint64_t>(n) : 0;
}

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

}  // namespace

void to_json(nlohmann::ordered_json& j, const Archive& a) {
  j = nlohmann::ordered_json::object();
  j["name"] = a.Name;
  j["created_at"] = FormatRFC3339(a.CreatedAt);
  j["size"] = a.Size;
}

bool ValidName(std::string_view name) {
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return false;
  std::string_view mid = name.substr(kPrefix.size());
  if (mid.size() < kSuffix.size()) return false;
  mid.remove_suffix(kSuffix.size());
  // YYYYMMDD-HHMMSS, then optionally -N with one to three digits.
  if (mid.size() < 15 || mid[8] != '-' || !allDigits(mid.substr(0, 8)) ||
      !allDigits(mid.substr(9, 6))) {
    return false;
  }
  std::string_view rest = mid.substr(15);
  if (rest.empty()) return true;
  return rest.size() >= 2 && rest.size() <= 4 && rest[0] == '-' && allDigits(rest.substr(1));
}

Result<uint64_t> FreeBytes(const std::filesystem::path& dir) {
  return diskusage::Usage(dir);
}

bool Store::isProtected(const Archive& a, const std::string* proven) const {
  return (Protected && Protected(a)) || (proven != nullptr && a.Name == *proven);
}

std::optional<std::string> Store::newestProven(const std::vector<Archive>& list) const {
  if (!Proven) return std::nullopt;
  for (const Archive& a : list) {
    if (Proven(a)) return a.Name;
  }
  return std::nullopt;
}

Result<uint64_t> Store::free() const {
  if (Env != nullptr) return Env->FreeBytes(Dir);
  return FreeBytes(Dir);
}

Result<std::vector<Archive>> Store::List() const {
  std::vector<Archive> out;
  std::unique_ptr<DIR, DirCloser> d(::opendir(Dir.c_str()));
  if (!d) {
    int err = errno;
    if (err == ENOENT) return out;
    return Fail(SysError("open", Dir.native(), err));
  }
  for (;;) {
    errno = 0;
    struct dirent* ent = ::readdir(d.get());
    if (ent == nullptr) {
      if (errno != 0) return Fail(SysError("read", Dir.native(), errno));
      break;
    }
    std::string_view name(ent->d_name);
    if (!ValidName(name)) continue;
    struct stat st {};
    // An unreadable entry is passed over like one that is no archive.
    if (!archiveFile(::dirfd(d.get()), ent->d_name, st)) continue;
    out.push_back(Archive{std::string(name), createdAt(st), static_cast<int64_t>(st.st_size)});
  }
  std::sort(out.begin(), out.end(), [](const Archive& a, const Archive& b) {
    if (a.CreatedAt != b.CreatedAt) return a.CreatedAt > b.CreatedAt;
    return a.Name > b.Name;
  });
  return out;
}

Result<std::filesystem::path> Store::Path(std::string_view name) const {
  if (!ValidName(name)) return Fail("ongeldige archiefnaam");
  std::filesystem::path p = Dir / std::string(name);
  struct stat st {};
  if (!archiveFile(AT_FDCWD, p.c_str(), st)) {
    return Fail(fmt::format("archief {} bestaat niet", name));
  }
  return p;
}

Result<void> Store::Delete(std::string_view name) const {
  auto p = Path(name);
  if (!p) return Fail(p.error());
  if (::unlink(p->c_str()) != 0) return Fail(SysError("remove", p->native(), errno));
  return {};
}

Result<void> Store::DeleteAll() const {
  auto list = List();
  if (!list) return Fail(list.error());
  for (const Archive& a : *list) {
    std::filesystem::path p = Dir / a.Name;
    if (::unlink(p.c_str()) != 0) return Fail(SysError("remove", p.native(), errno));
  }
  return {};
}

Result<std::optional<std::string>> Store::removeOldest(std::size_t keep) const {
  auto list = List();
  if (!list) return Fail(list.error());
  if (list->size() <= keep) return std::optional<std::string>();
  // The newest `keep` stay whatever the others are: a protected older one
  // must not turn the newest into the oldest that may go.
  auto last = list->rend() - static_cast<std::ptrdiff_t>(keep);
  std::optional<std::string> proven = newestProven(*list);
  auto it = std::find_if(list->rbegin(), last, [&](const Archive& a) {
    return !isProtected(a, proven ? &*proven : nullptr);
  });
  if (it == last) return std::optional<std::string>();
  const Archive& oldest = *it;
  std::filesystem::path p = Dir / oldest.Name;
  if (::unlink(p.c_str()) != 0) return Fail(SysError("remove", p.native(), errno));
  return std::optional<std::string>(oldest.Name);
}

Result<Archive> Store::Create(const std::filesystem::path& src, Time at, uint64_t expected,
                              uint64_t minimum, std::vector<std::string>& removed, WriteOptions opt,
                              std::string* sha256) const {
  TB_TRY(MakeDirs(Dir, 0750));

  // Make room, even at the cost of every older archive: the new one takes
  // their place. A failed query means writing without a check.
  uint64_t need = saturatingAdd(expected, minimum);
  auto tooLittle = [&] {
    return Fail(fmt::format("te weinig schijfruimte voor een archief ({} MB nodig)", need >> 20));
  };
  if (auto freeNow = free(); freeNow && *freeNow < need) {
    // Removing archives that can never make enough room would lose every
    // backup for nothing; then none is touched. Protected ones never make
    // room, so they do not count.
    auto list = List();
    if (!list) return Fail(list.error());
    uint64_t reachable = *freeNow;
    std::optional<std::string> proven = newestProven(*list);
    for (const Archive& a : *list) {
      if (!isProtected(a, proven ? &*proven : nullptr))
        reachable = saturatingAdd(reachable, toUnsigned(a.Size));
    }
    if (reachable < need) return tooLittle();
  }
  for (;;) {
    auto freeNow = free();
    if (!freeNow || *freeNow >= need) break;
    auto gone = removeOldest(0);
    if (!gone) return Fail(gone.error());
    if (!*gone) return tooLittle();
    removed.push_back(**gone);
  }

  CivilTime c = ToCivil(at);
  if (c.year < 0 || c.year > 9999) {
    return Fail("tijdstip buiten het bereik van een archiefnaam: " + FormatRFC3339(at));
  }
  std::string stem = fmt::format("tessik-{:04}{:02}{:02}-{:02}{:02}{:02}", c.year, c.month, c.day,
                                 c.hour, c.minute, c.second);
  std::string name;
  for (int counter = 0;; ++counter) {
    if (counter > kMaxCounter) {
      return Fail(fmt::format("geen vrije archiefnaam voor {}: volgnummers tot en met {} bezet",
                              stem, kMaxCounter));
    }
    std::string candidate =
        counter == 0 ? stem + std::string(kSuffix) : fmt::format("{}-{}{}", stem, counter, kSuffix);
    struct stat st {};
    std::filesystem::path p = Dir / candidate;
    if (::lstat(p.c_str(), &st) == 0) continue;
    if (errno != ENOENT) return Fail(SysError("stat", p.native(), errno));
    name = std::move(candidate);
    break;
  }

  std::filesystem::path final = Dir / name;
  std::filesystem::path tmp = Dir / ("." + name + ".partial");
  int raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (raw < 0) return Fail(SysError("open", tmp.native(), errno));
  auto abandon = [&](const Error& e) {
    if (raw >= 0) ::close(raw);
    ::unlink(tmp.c_str());
    return Fail(e);
  };
  // A leftover temporary file keeps its old permissions through O_TRUNC.
  if (::fchmod(raw, 0640) != 0) return abandon(SysError("chmod", tmp.native(), errno));
  FdWriter file(raw, tmp.native(), Env);
  HashingWriter hashed(file);
  Writer& out = sha256 != nullptr ? static_cast<Writer&>(hashed) : file;
  Result<void> written;
  if (Progress == nullptr) {
    written = WriteTarGz(out, src, opt);
  } else {
    CountingWriter w(out, Progress->MovedBytes);
    opt.Fed = &Progress->DoneBytes;
    written = WriteTarGz(w, src, opt);
  }
  if (!written) return abandon(written.error());
  if (sha256 != nullptr) *sha256 = hashed.HexDigest();
  // The time is set before the flush so that it is durable too; the size
  // comes from the still-open file, so no query can fail after the rename.
  struct timespec times[2] = {at.ToTimespec(), at.ToTimespec()};
  (void)::futimens(raw, times);
  if (::fsync(raw) != 0) return abandon(SysError("sync", tmp.native(), errno));
  struct stat st {};
  if (::fstat(raw, &st) != 0) return abandon(SysError("stat", tmp.native(), errno));
  int closing = raw;
  raw = -1;
  if (::close(closing) != 0) return abandon(SysError("close", tmp.native(), errno));
  if (::rename(tmp.c_str(), final.c_str()) != 0) {
    return abandon(SysError("rename", tmp.native() + " " + final.native(), errno));
  }
  TB_TRY(SyncDir(Dir));
  return Archive{name, at, static_cast<int64_t>(st.st_size)};
}

Result<void> Store::Prune(Time now, int days, uint64_t minimum,
                          std::vector<std::string>& removed) const {
  auto list = List();
  if (!list) return Fail(list.error());

  if (days > 0 && list->size() > 1) {
    using namespace std::chrono_literals;
    constexpr int64_t kMaxDays = std::numeric_limits<int64_t>::max() / (24 * 3600 * 1000000000LL);
    // A retention beyond the representable range keeps everything.
    Time cutoff = days > kMaxDays ? Time() : now - Duration(24h) * days;
    std::optional<std::string> proven = newestProven(*list);
    for (std::size_t i = 1; i < list->size(); ++i) {
      const Archive& a = (*list)[i];
      if (!(a.CreatedAt < cutoff) || isProtected(a, proven ? &*proven : nullptr)) continue;
      std::filesystem::path p = Dir / a.Name;
      if (::unlink(p.c_str()) != 0) return Fail(SysError("remove", p.native(), errno));
      removed.push_back(a.Name);
    }
  }

  for (;;) {
    auto freeNow = free();
    if (!freeNow || *freeNow >= minimum) break;
    auto gone = removeOldest(1);
    if (!gone) return Fail(gone.error());
    if (!*gone) break;
    removed.push_back(**gone);
  }
  return {};
}

}  // namespace tb::archive
