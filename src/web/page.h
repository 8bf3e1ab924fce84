#pragma once

// The data of the overview page and how it becomes the template's view.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/checks.h"
#include "archive/store.h"
#include "offsite/uploader.h"
#include "server/api.h"
#include "server/history.h"
#include "server/progress.h"
#include "server/status.h"
#include "web/sessions.h"
#include "web/templates.h"

namespace tb::web {

struct PageData {
  std::string CSRF;  // the session's form token, in every form
  // The flash taken from the session for this view, with its section and
  // the typed values of a form that failed.
  web::Flash Flash;
  server::Status Status;
  server::ConfigView Config;
  std::vector<archive::Archive> Archives;  // newest first; empty when the listing failed
  // What the checks found of each archive; an archive without a record
  // was never checked.
  std::map<std::string, archive::CheckRecord, std::less<>> Checks;
  std::vector<server::Action> Actions;      // the action table in its order
  std::optional<uint64_t> FreeBytes;        // free space of the archives' volume; unknown: nullopt
  std::optional<offsite::Metrics> Offsite;  // set when the copies go off-site
  std::string Version;

  Time LastSyncOK;           // end of the last successful sync; zero: none known
  uint64_t MinFree = 0;      // min_free_mb in bytes
  Time NextArchive;          // when the archive loop makes the next one; zero: unknown
  int64_t ArchiveBytes = 0;  // the archives' sizes added up
  std::array<server::WorkProgress, server::kWorkKinds> Work;  // what runs now
  std::vector<server::HistoryEntry> History;                  // for the charts; the overview only

  // The follow view (/voortgang): the overview and the running work, no
  // forms. Follow names the kind that was started ("" for none);
  // SyncsBefore is the count of sync attempts before a sync was asked for,
  // so that one that has not begun yet still counts as coming.
  bool Follow = false;
  std::string FollowKind;
  int64_t SyncsBefore = -1;
};

// A rollback state of the status ("idle", "running", "done", "failed") as
// the page says it; the API keeps the English values.
std::string RollbackStateText(std::string_view state);

// Whether the follow view still has something to wait for: work that runs,
// a rollback that waits for the work lock, or an asked-for sync that has
// not been attempted yet.
bool WorkPending(const PageData& d);

// The view of "index.html": byte counts through HumanBytes, instants
// through When, archive names percent-encoded where they stand in a path.
View IndexView(const PageData& d);

}  // namespace tb::web
