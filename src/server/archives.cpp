// The service's side of the archives: the loop that writes and prunes them,
// and the archive actions.

#include <algorithm>
#include <chrono>
#include <limits>

#include "server/server.h"

namespace tb::server {

namespace {

using namespace std::chrono_literals;

int retentionDays(const config::Config& c) {
  return static_cast<int>(std::clamp<int64_t>(c.RetentionDays, 0, std::numeric_limits<int>::max()));
}

// The uncompressed size of the mirror as its index records it.
uint64_t indexedBytes(const mirror::IndexMap& idx) {
  uint64_t sum = 0;
  for (const auto& [path, e] : idx) {
    uint64_t size = e.Size > 0 ? static_cast<uint64_t>(e.Size) : 0;
    if (__builtin_add_overflow(sum, size, &sum)) return std::numeric_limits<uint64_t>::max();
  }
  return sum;
}

std::string nameOf(const Input& in) {
  auto it = in.find("name");
  return it == in.end() ? std::string() : it->second;
}

}  // namespace

void Server::archiveLoop(std::stop_token st) {
  for (;;) {
    Timer->Sleep(st, tick(), nullptr);
    if (st.stop_requested()) return;
    bool due;
    {
      std::lock_guard lock(mu_);
      due = now() - lastArchive_ >= cfg_.ArchiveInterval && !lastSync_.IsZero() &&
            lastSyncErr_.empty();
    }
    // lastArchive moves only on success, so a failed archive is tried again
    // every cycle while it is due.
    if (due) {
      if (Result<archive::Archive> a = ArchiveNow(); !a) {
        Log->Warn("archief mislukt", {{"err", a.error()}});
      }
    }
    if (Result<std::vector<std::string>> p = Prune(); !p) {
      Log->Warn("opruimen mislukt", {{"err", p.error()}});
    }
    if (offsite_) offsite_->Cycle();
  }
}

Duration Server::tick() const {
  return std::clamp<Duration>(cfg().ArchiveInterval / 4, 100ms, 60s);
}

uint64_t Server::minFree() const {
  int64_t mb = cfg().MinFreeMB;
  if (mb <= 0) return 0;
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() >> 20;
  if (mb > kLimit) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(mb) << 20;
}

Result<archive::Archive> Server::ArchiveNow() {
  std::unique_lock<WorkLock> work = work_.acquire();
  auto [idx, loaded] = mirror_.LoadIndex();
  if (!loaded || idx.empty()) return Fail(errEmptyMirror);
  Time at = now();
  std::vector<std::string> removed;
  Result<archive::Archive> a =
      archives_.Create(mirror_.Dir, at, indexedBytes(idx), minFree(), removed);
  {
    std::lock_guard lock(mu_);
    if (a) {
      archiveErr_.clear();
      lastArchive_ = at;
    } else {
      archiveErr_ = a.error().Message();
    }
  }
  for (const std::string& name : removed) {
    Log->Info("archief verwijderd: schijf vol", {{"archive", name}});
  }
  if (!a) return Fail(a.error());
  Log->Info("archief gemaakt", {{"archive", a->Name}, {"bytes", a->Size}});
  offsiteSubmit(*a);

  std::vector<std::string> pruned;
  Result<void> r = archives_.Prune(at, retentionDays(cfg()), minFree(), pruned);
  // Names removed before a failure are logged too.
  for (const std::string& name : pruned) Log->Info("archief verwijderd", {{"archive", name}});
  if (!r) {
    // The archive stands; the failure is reported by the pruning that
    // follows in the loop's cycle.
  }
  return a;
}

Result<std::vector<std::string>> Server::Prune() {
  std::unique_lock<WorkLock> work = work_.acquire();
  std::vector<std::string> removed;
  Result<void> r = archives_.Prune(now(), retentionDays(cfg()), minFree(), removed);
  for (const std::string& name : removed) Log->Info("archief verwijderd", {{"archive", name}});
  if (!r) return Fail(r.error());
  return removed;
}

Reply Server::actArchive() {
  Result<archive::Archive> a = ArchiveNow();
  if (!a) return Reply::Err(409, a.error().Message());
  return Reply::JSON(201, nlohmann::ordered_json(*a));
}

Reply Server::actPrune() {
  Result<std::vector<std::string>> removed = Prune();
  if (!removed) return Reply::Err(500, removed.error().Message());
  return Reply::JSON(200, {{"removed", *removed}});
}

// No lock: archives come and go by atomic renames and removals.
Reply Server::actArchives() {
  Result<std::vector<archive::Archive>> list = archives_.List();
  if (!list) return Reply::Err(500, list.error().Message());
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const archive::Archive& a : *list) out.push_back(a);
  return Reply::JSON(200, {{"archives", std::move(out)}});
}

Reply Server::actArchiveDownload(const Input& in) {
  std::string name = nameOf(in);
  Result<std::filesystem::path> path = archives_.Path(name);
  if (!path) return Reply::Err(404, path.error().Message());
  return Reply::File(FileResult{std::move(*path), std::move(name)});
}

Reply Server::actArchiveDelete(const Input& in) {
  std::string name = nameOf(in);
  if (!archive::ValidName(name)) return Reply::Err(400, "ongeldige archiefnaam");
  {
    std::unique_lock<WorkLock> work = work_.acquire();
    if (Result<void> r = archives_.Delete(name); !r) return Reply::Err(404, r.error().Message());
  }
  Log->Info("archief verwijderd met de hand", {{"archive", name}});
  return Reply::JSON(200, {{"deleted", name}});
}

}  // namespace tb::server
