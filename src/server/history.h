#pragma once

// What the service has done, kept for people to look at: history.jsonl in
// the data directory, one JSON object per line for every sync attempt and
// every archive run, appended as they end. It vouches for nothing: a line
// that cannot be written is logged and the work it describes stands; a
// damaged line is skipped when the file is read.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/time.h"

namespace tb::server {

inline constexpr std::string_view kHistoryFile = "history.jsonl";
// How long lines are kept, and how many sync lines at most (a sync can run
// every minute; archives come far fewer).
inline constexpr Duration kHistoryKeep = std::chrono::hours(24 * 90);
inline constexpr std::size_t kHistoryMaxSyncs = 10000;

// One finished run:
// {"when":"<RFC 3339>","kind":"sync","ms":1200,"files":3,"bytes":4096,"outcome":"ok"}
// with "error" after "outcome" for a failed one ("outcome":"failed").
struct HistoryEntry {
  Time When;          // the end of the run
  std::string Kind;   // "sync" or "archive"
  Duration Took{};    // how long it ran
  int64_t Files = 0;  // sync: files downloaded; archive: files in the mirror
  int64_t Bytes = 0;  // sync: bytes fetched; archive: the archive's size
  bool OK = false;
  std::string Error;  // when it failed
};

std::string HistoryLine(const HistoryEntry& e);  // without the line break
// nullopt for a line that is not an entry (damaged, cut off, unknown kind).
std::optional<HistoryEntry> ParseHistoryLine(std::string_view line);

class History {
 public:
  // file: <data>/history.jsonl; log may be null.
  History(std::filesystem::path file, Logger* log) : file_(std::move(file)), log_(log) {}

  // Appends the entry. At most once a day (the first time after a start
  // too) the file is compacted afterwards: lines older than kHistoryKeep go,
  // and sync lines beyond the newest kHistoryMaxSyncs, written to a
  // temporary file that is renamed over it. Failures are logged, never
  // returned: they must not fail the work.
  void Append(const HistoryEntry& e, Time now) EXCLUDES(mu_);

  // The entries of the last kHistoryKeep before now, oldest first; damaged
  // lines are skipped, and a file that cannot be read reads as empty.
  std::vector<HistoryEntry> Read(Time now) const EXCLUDES(mu_);

 private:
  std::vector<HistoryEntry> readLocked(Time now) const REQUIRES(mu_);
  void compactLocked(Time now) REQUIRES(mu_);

  const std::filesystem::path file_;
  Logger* const log_;
  mutable Mutex mu_;  // one writer at a time; a leaf lock
  Time lastCompact_ GUARDED_BY(mu_);
};

}  // namespace tb::server
