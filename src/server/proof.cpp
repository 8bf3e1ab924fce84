// The service's proof that what it keeps is what it read: the mirror
// compared with its index while an archive or a restore push reads it, and
// every new archive read back from the disk.

#include <algorithm>
#include <memory>
#include <utility>

#include "archive/archive.h"
#include "base/log.h"
#include "mirror/index.h"
#include "server/mirrorcheck.h"
#include "server/server.h"

namespace tb::server {

Result<std::unique_ptr<detail::MirrorCheck>> Server::checkMirror(bool keep) const {
  Result<mirror::IndexFile> index = mirror::ReadIndex(mirror_.Index);
  if (!index) return Fail(index.error());
  return std::make_unique<detail::MirrorCheck>(std::move(index->entries), *log_, keep);
}

void Server::repairMirror(const detail::MirrorCheck& check) {
  std::vector<mirror::Amendment> changes = check.Amendments();
  if (Result<void> r = mirror_.Amend(changes); !r) {
    // The damage stays found: the next run finds it again.
    log_->Warn("kopie herstellen mislukt", {{"err", r.error()}});
  }
  if (check.Damaged() == 0) return;
  mirrorDamaged_.fetch_add(check.Damaged(), std::memory_order_relaxed);
  Kick();
}

bool Server::proven(std::string_view name) const {
  std::optional<archive::CheckRecord> r = checks_->Get(name);
  return r && !r->CheckedAt.IsZero() && !r->Damaged;
}

bool Server::mayUpload(std::string_view name) const {
  std::optional<archive::CheckRecord> r = checks_->Get(name);
  return !r || (!r->CheckedAt.IsZero() && !r->Damaged);
}

Result<void> Server::proveArchive(const archive::Archive& a, const std::string& sha256,
                                  const archive::MemberList* members, Time previous,
                                  std::stop_token st) {
  env_->TamperPoint("archived", archives_.Dir / a.Name);
  Result<std::filesystem::path> path = archives_.Path(a.Name);
  if (!path) return Fail(path.error());  // deleted meanwhile: nothing to prove
  Result<std::string> difference = archive::ReadBack(*path, sha256, members, st);
  if (!difference) {
    log_->Warn("archief teruglezen mislukt", {{"archive", a.Name}, {"err", difference.error()}});
    return Fail(difference.error());
  }
  if (difference->empty()) {
    if (Result<void> put = checks_->Put(a.Name, {sha256, Now(), false, ""}); !put) {
      // The record stays in memory; only a restart forgets it.
      log_->Warn("archiefcontrole niet opgeslagen", {{"archive", a.Name}, {"err", put.error()}});
    }
    return {};
  }
  recordDamage(a.Name, archive::CheckRecord{sha256, {}, false, ""}, *difference);
  std::string err = "archief beschadigd: " + a.Name + ": " + *difference;
  {
    MutexLock lock(mu_);
    archiveErr_ = err;
    // The damaged archive does not count as the last one, so that the next
    // cycle writes a sound one; unless a newer archive came meanwhile.
    if (lastArchive_ == a.CreatedAt) lastArchive_ = previous;
  }
  return Fail(err);
}

void Server::proveLeftOver(std::stop_token st) {
  Result<std::vector<archive::Archive>> list = archives_.List();
  if (!list) return;
  for (const archive::Archive& a : *list) {
    std::optional<archive::CheckRecord> r = checks_->Get(a.Name);
    if (!r || !r->CheckedAt.IsZero() || r->Damaged || r->Sha256.empty()) continue;
    // The newest archive that is not damaged stands in for a damaged one as
    // the last archive.
    Time previous;
    for (const archive::Archive& b : *list) {
      std::optional<archive::CheckRecord> rb = checks_->Get(b.Name);
      if (b.Name != a.Name && b.CreatedAt < a.CreatedAt && !(rb && rb->Damaged)) {
        previous = b.CreatedAt;
        break;
      }
    }
    if (Result<void> p = proveArchive(a, r->Sha256, nullptr, previous, st); !p) {
      if (st.stop_requested()) return;
      continue;
    }
    Locked<WorkLock> work(work_);
    offsiteSubmit(a);
  }
}

}  // namespace tb::server
