#pragma once

// The local copy of the instance's data and its index, kept in step with the
// instance's manifest.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/log.h"
#include "base/meter.h"
#include "env/real.h"
#include "mirror/index.h"
#include "mirror/remote.h"
#include "protocol/protocol.h"

namespace tb::mirror {

// The counters of one sync.
struct Stats {
  int64_t Files = 0;       // manifest entries whose path was accepted
  int64_t Downloaded = 0;  // files downloaded and stored
  int64_t Bytes = 0;       // bytes received for them
  int64_t Deleted = 0;     // index entries removed with their local file
  int64_t Skipped = 0;     // files the instance no longer had when asked
  bool operator==(const Stats&) const = default;
};
// {"files":..,"downloaded":..,"bytes":..,"deleted":..,"skipped":..}
nlohmann::ordered_json ToJson(const Stats& s);

// Where the time of one sync went, on the steady clock; for measurements.
// A step that did not run stays zero.
struct SyncTimes {
  Duration Manifest;    // the request for the manifest, until it was decoded
  Duration IndexRead;   // loading the index
  Duration Survey;      // checking the manifest's paths and matching them with the index
  Duration Compare;     // a status query of each local file that the index vouches for
  Duration Downloads;   // the lanes: downloading what changed
  Duration Deletions;   // removing what the instance no longer lists
  Duration Walk;        // removing local files without an entry, and empty directories
  Duration IndexWrite;  // the last save of the index, with its flush
};

// Logical path to the manifest entry the local file was downloaded from.
using IndexMap = std::map<std::string, protocol::Entry>;

// During a sync the index is saved once this many downloads wait to be
// recorded and ten times the previous save's duration has passed since it
// ended: at a million files a save writes 200 MB, and saving after every
// 200 downloads would write bytes that grow with the square of the files.
// Whatever the count, downloads wait no longer than kSaveAtLeastEvery to be
// recorded.
inline constexpr int kCheckpointEvery = 200;
inline constexpr int kSavePauseFactor = 10;
inline constexpr Duration kSaveAtLeastEvery = std::chrono::seconds(60);
// How many downloads of one sync may run at once.
inline constexpr int kMaxTransfers = 4;

// When a sync saves the index: the rule above on the times it is given.
class SavePacer {
 public:
  using Clock = std::chrono::steady_clock;
  explicit SavePacer(Clock::time_point start) : lastEnd_(start) {}
  // Whether a save is due at now with waiting downloads recorded since the
  // last one.
  bool Due(Clock::time_point now, int waiting) const;
  // A save ran from start to end.
  void Saved(Clock::time_point start, Clock::time_point end);

 private:
  Clock::time_point lastEnd_;
  Duration lastTook_{0};
};

// A change to one index entry after the files were read whole (by an
// archive run): the digest found for an entry that had none, or, without
// one, the entry dropped together with its local file because the file was
// found to differ from what the entry records.
struct Amendment {
  std::string Path;
  std::optional<std::array<uint8_t, 32>> Sha256;
};

namespace detail {
struct SummaryCell;
}

class Mirror {
 public:
  Mirror();
  Mirror(std::filesystem::path dir, std::filesystem::path index);

  std::filesystem::path Dir;    // <data>/mirror
  std::filesystem::path Index;  // <data>/mirror.index.json
  // Where a sync reports what it can't return: an index it could not read
  // (and so ignores) and a failed save after a failed download. None when
  // null.
  Logger* Log = nullptr;
  // When set, a sync shows how far it has come there: the manifest's
  // entries and their announced sizes as expected, an entry as done once it
  // was compared and, when it changed, its download ended; the bytes
  // received in MovedBytes. Sync resets it first.
  Meter* Progress = nullptr;
  // Flushes Dir's file system before every save of the index, admits every
  // write below Dir and gives the steady clock that paces a sync's saves.
  // Never null.
  tb::Env* Env = &env::Real();

  // Brings Dir in line with the instance's manifest. Up to kMaxTransfers
  // downloads run at once, each over a kept-alive connection of r, each
  // verified and moved into place on its own; a path is never fetched twice
  // at once. The index is saved as kCheckpointEvery says and at the end,
  // each time after everything written below Dir has reached stable
  // storage, so that it never vouches for a file a power cut could still
  // take; no download starts while a save is due, and a failed save ends
  // the sync with its error. A sync that downloaded, skipped and deleted
  // nothing leaves an index file that it read without fault as it is.
  //
  // After a failed download no new one starts; those running finish and
  // are indexed. The error is that of the earliest failure in manifest
  // order ("<path>: <cause>"), and the counters are those of the manifest
  // up to that entry, as if the downloads had run one at a time.
  //
  // With times, the duration of each step is written there as it ends.
  std::pair<Stats, Result<void>> Sync(std::stop_token st, const Remote& r,
                                      SyncTimes* times = nullptr) const;

  // The whole index as a map. A missing index file is an empty index. On a
  // decoding failure the entries decoded so far come with the error, which
  // names the file.
  std::pair<IndexMap, Result<void>> LoadIndex() const;

  // The totals of the index file, kept in memory: read from the file when
  // it is first asked for (the service asks at its start), then taken from
  // every save of this Mirror or a copy of it. A file that changed in
  // another way is read again. A missing file is the empty summary; an
  // unreadable or damaged one gives the error that reading it gives.
  Result<IndexSummary> Summary() const;
  // Whether the index reads and lists nothing: one that cannot be read or
  // decoded is not empty.
  bool Empty() const;
  // The sum of the entries' sizes; 0 for an index that cannot be read.
  int64_t Size() const;

  // Applies changes (in any order, each path once) to the index and saves
  // it, and with it the totals, once; a dropped entry's file is removed
  // first, so the next sync fetches it again. Paths without an entry are
  // passed over; no change saves nothing.
  Result<void> Amend(const std::vector<Amendment>& changes) const;

  // Removes Dir and the index file.
  Result<void> Wipe() const;
  // Builds the index from the local files and saves it once they are on
  // stable storage.
  Result<void> RebuildIndex() const;

  // Saves entries (sorted by path, each once) as the index once everything
  // written below Dir is on stable storage.
  Result<void> saveIndex(const protocol::EntryList& sorted) const;
  // Saves the index that fill writes once it and everything written below
  // Dir are on stable storage: writes it beside its place, flushes Dir's
  // file system (and the index itself if it lies on another), then moves
  // it into place and takes its totals as the summary.
  Result<void> checkpoint(const std::function<Result<void>(IndexWriter&)>& fill) const;
  void warn(std::string_view msg, const Error& err) const;
  std::filesystem::path real(std::string_view logical) const;
  std::chrono::steady_clock::time_point now() const;

 private:
  std::shared_ptr<detail::SummaryCell> summary_;
};

// Whether the local copy of new_ (indexed as old, localSize bytes long on
// disk) needs no download.
bool same(const protocol::EntryList::Record& old, const protocol::EntryList::Record& new_,
          int64_t localSize);
// Removes every empty directory below r (not r itself).
void removeEmptyDirs(const std::filesystem::path& r);

}  // namespace tb::mirror
