#pragma once

// The local copy of the instance's data and its index, kept in step with the
// instance's manifest.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "base/duration.h"
#include "base/error.h"
#include "base/log.h"
#include "env/real.h"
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
  Duration Downloads;   // the lanes: comparing with the local files, downloading
  Duration Deletions;   // removing what the instance no longer lists
  Duration Walk;        // removing local files without an entry, and empty directories
  Duration IndexWrite;  // the last save of the index, with its flush
};

// Logical path to the manifest entry the local file was downloaded from.
using IndexMap = std::map<std::string, protocol::Entry>;

// How many downloads may pass between two saves of the index during a sync.
inline constexpr int kCheckpointEvery = 200;
// How many downloads of one sync may run at once.
inline constexpr int kMaxTransfers = 4;

class Mirror {
 public:
  std::filesystem::path Dir;    // <data>/mirror
  std::filesystem::path Index;  // <data>/mirror.index.json
  // Where a sync reports what it can't return: an index it could not read
  // (and so ignores) and a failed save after a failed download. None when
  // null.
  Logger* Log = nullptr;
  // Flushes Dir's file system before every save of the index and admits
  // every write below Dir. Never null.
  tb::Env* Env = &env::Real();

  // Brings Dir in line with the instance's manifest. Up to kMaxTransfers
  // downloads run at once, each over a kept-alive connection of r, each
  // verified and moved into place on its own; a path is never fetched twice
  // at once. The index is saved every kCheckpointEvery downloads and at the
  // end, each time after everything written below Dir has reached stable
  // storage, so that it never vouches for a file a power cut could still
  // take; no download starts past a checkpoint before it is saved, and a
  // failed save ends the sync with its error.
  //
  // After a failed download no new one starts; those running finish and
  // are indexed. The error is that of the earliest failure in manifest
  // order ("<path>: <cause>"), and the counters are those of the manifest
  // up to that entry, as if the downloads had run one at a time.
  //
  // With times, the duration of each step is written there as it ends.
  std::pair<Stats, Result<void>> Sync(std::stop_token st, const Remote& r,
                                      SyncTimes* times = nullptr) const;

  // A missing index file is an empty index. On a decoding failure the
  // entries decoded so far come with the error, which names the file.
  std::pair<IndexMap, Result<void>> LoadIndex() const;
  // Whether the index loads and lists nothing: one that cannot be read or
  // decoded is not empty.
  bool Empty() const;
  int64_t Size() const;
  // Removes Dir and the index file.
  Result<void> Wipe() const;
  // Builds the index from the local files and saves it once they are on
  // stable storage.
  Result<void> RebuildIndex() const;

  // Saves the index once it and everything written below Dir are on stable
  // storage: writes it beside its place, flushes Dir's file system (and the
  // index itself if it lies on another), then moves it into place.
  Result<void> checkpoint(const IndexMap& idx) const;
  void warn(std::string_view msg, const Error& err) const;
  std::filesystem::path real(std::string_view logical) const;
};

// Whether the local copy of new_ (indexed as old, localSize bytes long on
// disk) needs no download.
bool same(const protocol::Entry& old, const protocol::Entry& new_, int64_t localSize);
// Removes every empty directory below r (not r itself).
void removeEmptyDirs(const std::filesystem::path& r);

}  // namespace tb::mirror
