// Rolling the instance back to an archive, and the start's repair of a
// rollback that a killed process left half done.
//
// The directories in the data directory during a rollback: the archive is
// unpacked into mirror.rollback; mirror moves to mirror.old and
// mirror.rollback takes its place; the index is rebuilt and the mirror
// pushed. Before mirror moves, the bytes of its index are kept in
// mirror.old.index.json (0600, on stable storage), so that whenever
// mirror.old exists, the previous mirror and its index can both go back:
// after a failed push, and at the next start when the process was killed.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "archive/archive.h"
#include "archive/scrub.h"
#include "base/fd.h"
#include "base/file.h"
#include "base/log.h"
#include "server/compat.h"
#include "server/server.h"

namespace tb::server {

namespace {

namespace fs = std::filesystem;

// "archief <name> is beschadigd", wrapping archive::ErrDamaged.
Error damagedArchive(std::string_view name) {
  return Error::WithCause("archief " + std::string(name) + " is beschadigd", archive::ErrDamaged);
}

struct Layout {
  explicit Layout(const fs::path& d)
      : dir(d),
        mirror(d / "mirror"),
        index(d / "mirror.index.json"),
        work(d / "mirror.rollback"),
        old(d / "mirror.old"),
        oldIndex(d / "mirror.old.index.json") {}
  fs::path dir, mirror, index, work, old, oldIndex;
};

// What lstat says of p: no entry, a directory, or something else.
enum class Kind { None, Dir, Other };
Kind kindOf(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return errno == ENOENT ? Kind::None : Kind::Other;
  return S_ISDIR(st.st_mode) ? Kind::Dir : Kind::Other;
}

// Removes p and, for a directory, everything below it; a link is removed,
// never followed. What cannot be removed stays.
void removeQuietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

Result<void> move(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Fail(SysError("rename", from.native() + " " + to.native(), errno));
  }
  return {};
}

// The whole content of a file of the data directory; a link there is an
// error, never someone else's file.
Result<std::string> readNoFollow(const fs::path& p) {
  Fd fd(::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return Fail(SysError("open", p.native(), errno));
  std::string out;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SysError("read", p.native(), errno));
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Keeps the index of the mirror at dir in l.oldIndex, on stable storage:
// the bytes of index as they are, or, when there are none to read (no
// index, or one that cannot be read), an index built from the files at dir,
// so that what goes back later always describes what goes back. The live
// index is not touched.
Result<void> keepIndex(const Layout& l, const fs::path& dir, const fs::path& index, Env& env) {
  if (Result<std::string> bytes = readNoFollow(index)) {
    TB_TRY(WriteFileAtomic(l.oldIndex, *bytes, 0600, &env));
  } else {
    mirror::Mirror m;
    m.Env = &env;
    m.Dir = dir;
    m.Index = l.oldIndex;
    TB_TRY(m.RebuildIndex());
  }
  return SyncDir(l.dir);
}

// Puts the previous mirror (l.old) and its kept index (l.oldIndex) back.
// The index goes first, so that whenever mirror.old is gone the index
// describes the mirror; each step can be repeated after a crash.
Result<void> putBack(const Layout& l, Env& env) {
  Result<std::string> bytes = readNoFollow(l.oldIndex);
  if (!bytes) return Fail(bytes.error());
  TB_TRY(WriteFileAtomic(l.index, *bytes, 0600, &env));
  env.KillPoint("undo-index");
  if (kindOf(l.mirror) != Kind::None) {
    removeQuietly(l.work);
    TB_TRY(move(l.mirror, l.work));
  }
  env.KillPoint("undo-aside");
  TB_TRY(move(l.old, l.mirror));
  TB_TRY(SyncDir(l.dir));
  env.KillPoint("undone");
  (void)::unlink(l.oldIndex.c_str());
  removeQuietly(l.work);
  return {};
}

}  // namespace

Result<void> Server::repairCutRollback(const fs::path& dataDir, Logger& log, Env& env) {
  Layout l(dataDir);
  if (kindOf(l.old) != Kind::Dir) {
    // Leftovers of a rollback that got no further than unpacking, or that
    // had already put everything in place: only space.
    (void)::unlink(l.oldIndex.c_str());
    removeQuietly(l.work);
    return {};
  }
  // Written before mirror.old ever exists; missing only when someone
  // removed it, and then an index of the old files is built.
  if (kindOf(l.oldIndex) == Kind::None) TB_TRY(keepIndex(l, l.old, l.oldIndex, env));
  if (Result<void> r = putBack(l, env); !r) return Fail("vorige kopie terugzetten", r.error());
  log.Warn("onderbroken rollback ongedaan gemaakt: vorige kopie en index teruggezet",
           {{"dir", l.mirror.native()}});
  return {};
}

RollbackStatus Server::RollbackProgress() const {
  MutexLock lock(mu_);
  return rollback_;
}

void Server::setRollback(std::string state, std::string archive, std::string err, Time at) {
  MutexLock lock(mu_);
  rollback_ = RollbackStatus{std::move(state), std::move(archive), std::move(err), at};
}

Result<void> Server::StartRollback(std::string_view name) {
  TB_TRY(archives_.Path(name));
  if (std::optional<archive::CheckRecord> c = checks_->Get(name); c && c->Damaged) {
    return Fail(damagedArchive(name));
  }
  if (!PairingState().Connected()) return Fail(ErrNotPaired);
  if (auto [verdict, peer] = Compat(); !verdict.empty() && verdict != protocol::kCompatOK) {
    return Fail(Error::WithCause(ErrIncompatible.Message() + ": " + CompatMessage(verdict, peer),
                                 ErrIncompatible));
  }
  std::string archive(name);
  {
    MutexLock lock(mu_);
    if (rollback_.State == "running") return Fail(ErrRollbackRunning);
    rollback_ = RollbackStatus{"running", archive, "", Now()};
  }
  log_->Warn("rollback gestart", {{"archive", archive}});
  {
    MutexLock lock(rollbackTaskMu_);
    // The previous task has set its record but may still be tidying up; the
    // new one waits for it before it waits for the work lock.
    rollbackTask_ =
        std::jthread([this, archive, prev = std::move(rollbackTask_)](std::stop_token own) mutable {
          if (prev.joinable()) prev.join();
          if (Result<void> r = Rollback(own, archive); !r) {
            log_->Error("rollback mislukt", {{"archive", archive}, {"err", r.error()}});
          }
        });
  }
  return {};
}

Result<void> Server::Rollback(std::stop_token st, std::string_view name) {
  const std::string archive(name);
  auto fail = [&](const Error& e) -> Result<void> {
    setRollback("failed", archive, e.Message(), Now());
    return Fail(e);
  };
  if (!work_.TryLock(st)) return fail(ErrCanceled);
  Locked<WorkLock> work(work_, std::adopt_lock);
  detail::Running run(activity(WorkKind::Rollback), Now());
  run.Step(PushStep::Checking);
  State s = PairingState();
  if (!s.Connected()) return fail(ErrNotPaired);
  if (Result<void> r = checkCompat(st, remote(s.TessikURL, s.Key)); !r) return fail(r.error());
  Result<fs::path> path = archives_.Path(archive);
  if (!path) return fail(path.error());
  // Marked damaged since the start was accepted.
  std::optional<archive::CheckRecord> check = checks_->Get(archive);
  if (check && check->Damaged) return fail(damagedArchive(archive));

  const Layout l(dataDir_);
  removeQuietly(l.work);
  removeQuietly(l.old);
  (void)::unlink(l.oldIndex.c_str());
  run.Step(PushStep::Unpacking);
  // With a recorded digest the unpacking also hashes the file, so that an
  // archive changed on the disk is found before anything is swapped.
  if (Result<void> r = archive::Extract(*path, l.work, env_, check ? check->Sha256 : ""); !r) {
    removeQuietly(l.work);
    if (r.error().Is(archive::ErrDamaged)) {
      recordDamage(archive, check, r.error().Message());
      return fail(Error::Wrap("uitpakken", archive::ErrDamaged));
    }
    return fail(Error::Wrap("uitpakken", r.error()));
  }
  env_->KillPoint("extracted");
  if (Result<void> r = keepIndex(l, l.mirror, l.index, *env_); !r) {
    removeQuietly(l.work);
    (void)::unlink(l.oldIndex.c_str());
    return fail(r.error());
  }
  env_->KillPoint("index-kept");

  // A mirror that was never synced moves aside as an empty directory, so
  // that mirror.old always stands for the previous mirror from here on.
  Result<void> aside = MakeDirs(l.mirror, 0750);
  if (aside) aside = move(l.mirror, l.old);
  if (!aside) {
    removeQuietly(l.work);
    (void)::unlink(l.oldIndex.c_str());
    return fail(aside.error());
  }
  env_->KillPoint("old-aside");

  // From here on every failure puts the previous mirror and its index back,
  // so that they describe the same files again. Should that fail too, the
  // next start finds mirror.old and does it.
  auto undo = [&](const Error& e) -> Result<void> {
    if (Result<void> r = putBack(l, *env_); !r) {
      log_->Warn("vorige kopie terugzetten mislukt", {{"err", r.error()}});
    }
    return fail(e);
  };
  Result<void> swapped = move(l.work, l.mirror);
  if (swapped) swapped = SyncDir(l.dir);
  if (!swapped) return undo(swapped.error());
  env_->KillPoint("swapped");

  run.Step(PushStep::Indexing);
  if (Result<void> r = mirror_.RebuildIndex(); !r) return undo(r.error());
  env_->KillPoint("indexed");
  if (Result<void> r = sendMirror(st, remote(s.TessikURL, s.Key), archive, run); !r) {
    return undo(r.error());
  }

  // Renamed before it is removed: a process killed during the removal must
  // not leave a partial mirror.old for the next start to put back.
  if (Result<void> r = move(l.old, l.work); !r) {
    // Without its kept index, what survives of mirror.old is indexed afresh
    // at the next start: still a mirror and an index that agree.
    (void)::unlink(l.oldIndex.c_str());
    removeQuietly(l.old);
  }
  // Before the rollback is reported done: a power cut must not bring
  // mirror.old back for the next start to put in place of the archive.
  if (Result<void> r = SyncDir(l.dir); !r) {
    log_->Warn("rollback: map niet op schijf vastgelegd", {{"err", r.error()}});
  }
  env_->KillPoint("retired");
  (void)::unlink(l.oldIndex.c_str());
  removeQuietly(l.work);
  log_->Warn("rollback klaar", {{"archive", archive}});
  Kick();
  return {};
}

}  // namespace tb::server
