#pragma once

// The service's figures for monitoring: GET /metrics in the Prometheus text
// format (version 0.0.4). A scrape reads what a status request reads (one
// listing of the archive directory, one reading of the mirror index, the
// in-memory records under mu) plus one free-space query, so it costs no
// more than a status request.
//
// Who may read them: the admin token, a web session, or the read-only
// metrics token from metrics.token in the metrics directory (the packaged
// service's own, set-group-ID, with a group of its own; else the data
// directory). That file is readable by the directory's group (0640), so
// that a monitoring user in that group can scrape without holding the
// admin token and without any right in the data directory.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/time.h"
#include "mirror/mirror.h"
#include "offsite/uploader.h"
#include "server/progress.h"

namespace tb::server {

inline constexpr std::string_view kMetricsTokenFile = "metrics.token";
// The prefix of every metrics token this service creates; another than the
// admin token's, so that the two are told apart at a glance.
inline constexpr std::string_view MetricsTokenPrefix = "tbm_";

// The reply's Content-Type.
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// Everything one scrape shows, gathered by Server::Metrics.
struct MetricsFacts {
  std::string Version;  // ProgramVersion
  Time Started;         // when the service object was made
  bool Paired = false;
  Time LastSyncOK;      // end of the last successful sync since start; zero: none
  Time LastSyncFailed;  // end of the last failed sync since start; zero: none
  int64_t Syncs = 0;    // sync attempts since start
  int64_t Notifies = 0;
  mirror::Stats LastStats;    // the last sync attempt's counters
  int64_t MirrorFiles = 0;    // entries of the mirror index
  int64_t MirrorBytes = 0;    // their sizes added up, as the status has it
  int64_t Archives = 0;       // archives listed
  int64_t ArchiveBytes = 0;   // their sizes added up
  Time LastArchive;           // as the status has it; zero: none known
  int64_t MirrorDamaged = 0;  // mirror files found differing from the index since start
  bool ArchiveFailed = false;
  Time LastVerified;                  // when the newest archive was last found sound; zero: never
  int64_t ArchivesVerified = 0;       // archives found sound within kCheckValidity
  int64_t ArchivesDamaged = 0;        // archives marked damaged
  std::optional<uint64_t> FreeBytes;  // nullopt when the query failed
  std::string Rollback = "idle";      // the rollback record's state
  std::string Compat;                 // "" while the peer's versions are unknown
  std::optional<offsite::Metrics> Offsite;    // only with off-site copies
  std::array<WorkProgress, kWorkKinds> Work;  // running work; idle kinds all 0
};

// The metrics as text: every sample after its "# HELP" (Dutch) and "# TYPE"
// lines. Times are Unix seconds with their fraction, 0 for an unset time.
// The rollback state is one sample per state with 1 at the current one;
// peer compatibility is left out while the peer's versions are unknown, the
// free space when its query failed, the off-site figures without off-site
// copies and the remote ones until the bucket was listed. Running work is
// one sample per kind (sync, archive, rollback, restore, and offsite with
// off-site copies), 0 when that kind is idle.
std::string WriteMetrics(const MetricsFacts& f);

}  // namespace tb::server
