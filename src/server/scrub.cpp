// The scrub of the stored archives: one archive per cycle of the archive
// loop is read back whole, on a task of its own that gives way to all
// other work, and what it finds goes into the book of archive checks.

#include "archive/scrub.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/fd.h"
#include "base/log.h"
#include "server/server.h"

namespace tb::server {

namespace {

std::vector<std::string> namesOf(const std::vector<archive::Archive>& list) {
  std::vector<std::string> names;
  names.reserve(list.size());
  for (const archive::Archive& a : list) names.push_back(a.Name);
  return names;
}

}  // namespace

void Server::startScrub() {
  if (scrubRunning_.load()) return;
  if (scrubTask_.joinable()) scrubTask_.join();  // has ended: only its end is left
  scrubRunning_.store(true);
  try {
    scrubTask_ = std::jthread([this](std::stop_token own) {
      // A week's pass over every archive must not slow the syncs, the
      // archive runs or the peer on the same disk.
      archive::IdleIOPriority();
      if (Result<std::string> r = ScrubOnce(own); !r && !r.error().Is(ErrCanceled)) {
        log_->Warn("archief controleren mislukt", {{"err", r.error()}});
      }
      scrubRunning_.store(false);
    });
  } catch (const std::system_error& e) {
    // No thread to be had now: the next cycle tries again.
    scrubRunning_.store(false);
    log_->Warn("archief controleren mislukt", {{"err", Error(e.what())}});
  }
}

void Server::recordDamage(std::string_view name, const std::optional<archive::CheckRecord>& rec,
                          std::string detail) {
  archive::CheckRecord damaged;
  if (rec) damaged.Sha256 = rec->Sha256;
  damaged.CheckedAt = Now();
  damaged.Damaged = true;
  damaged.Detail = detail;
  log_->Error("archief beschadigd", {{"archive", name}, {"detail", detail}});
  if (Result<void> r = checks_->Put(name, std::move(damaged)); !r) {
    log_->Warn("archiefcontrole niet opgeslagen", {{"archive", name}, {"err", r.error()}});
  }
}

void Server::tidyChecks() {
  std::stop_source notWaiting;
  notWaiting.request_stop();
  if (!work_.TryLock(notWaiting.get_token())) return;
  Locked<WorkLock> work(work_, std::adopt_lock);
  Result<std::vector<archive::Archive>> list = archives_.List();
  if (!list) return;
  if (Result<void> r = checks_->Keep(namesOf(*list)); !r) {
    log_->Warn("archiefcontroles niet opgeslagen", {{"err", r.error()}});
  }
}

Result<std::string> Server::ScrubOnce(std::stop_token st) {
  tidyChecks();
  Result<std::vector<archive::Archive>> list = archives_.List();
  if (!list) return Fail(list.error());

  // The archive whose check is oldest, never-checked ones first; among
  // equals the oldest archive. The list is newest first.
  const Time now = Now();
  const auto records = checks_->All();
  const archive::Archive* pick = nullptr;
  Time pickChecked;
  for (std::size_t i = 0; i < list->size(); ++i) {
    const archive::Archive& a = (*list)[i];
    auto it = records.find(a.Name);
    Time checked;
    if (it != records.end()) {
      const archive::CheckRecord& rec = it->second;
      if (rec.Damaged) continue;
      bool readBackPending = !rec.Sha256.empty() && rec.CheckedAt.IsZero();
      if (i == 0 && readBackPending) continue;
      checked = rec.CheckedAt;
    }
    if (!checked.IsZero() && now - checked <= kCheckValidity) continue;
    if (pick == nullptr || checked <= pickChecked) {
      pick = &a;
      pickChecked = checked;
    }
  }
  if (pick == nullptr) return std::string();
  const std::string name = pick->Name;
  std::optional<archive::CheckRecord> rec = checks_->Get(name);
  std::string want = rec ? rec->Sha256 : "";

  Result<std::filesystem::path> path = archives_.Path(name);
  if (!path) return std::string();  // gone since the listing
  Fd fd(::open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::string();
    return Fail(SysError("open", path->native(), errno));
  }
  // Gives way to every operation under the work lock, and reads on from
  // the same offset once it is free. The wait is the lock's own, not a
  // pause on the clock: it ends the moment the lock is let go.
  auto pause = [&](uint64_t) -> Result<void> {
    if (!work_.WaitFree(st)) return Fail(ErrCanceled);
    return {};
  };
  Result<archive::ScrubResult> found = archive::ScrubFile(fd.get(), path->native(), want, pause);
  if (!found) return Fail(found.error());

  // Removed while it was read: its record goes with it rather than coming
  // back for a file that is no more.
  if (!archives_.Path(name)) {
    tidyChecks();
    return name;
  }
  if (!found->Damage.empty()) {
    recordDamage(name, rec, found->Damage);
    return name;
  }
  archive::CheckRecord passed;
  passed.Sha256 = want.empty() ? found->Sha256 : want;
  passed.CheckedAt = Now();
  if (Result<void> r = checks_->Put(name, std::move(passed)); !r) {
    log_->Warn("archiefcontrole niet opgeslagen", {{"archive", name}, {"err", r.error()}});
  }
  log_->Info("archief gecontroleerd", {{"archive", name}});
  return name;
}

}  // namespace tb::server
