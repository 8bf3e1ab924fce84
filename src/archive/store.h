#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive.h"
#include "base/env.h"
#include "base/error.h"
#include "base/meter.h"
#include "base/time.h"

namespace tb::archive {

// One archive as listed; also a JSON object of the admin API.
struct Archive {
  std::string Name;
  Time CreatedAt;  // the file's modification time, UTC
  int64_t Size = 0;

  bool operator==(const Archive&) const = default;
};

// {"name":..,"created_at":RFC 3339,"size":..}: all three keys always, in
// this order (so only an ordered_json takes an Archive).
void to_json(nlohmann::ordered_json& j, const Archive& a);

// Whether name is an archive name: tessik-YYYYMMDD-HHMMSS[-N].tar.gz with
// ASCII digits and a counter of one to three digits. Nothing else in the
// directory is ever listed, counted or removed.
bool ValidName(std::string_view name);

// Bytes free for the caller on the volume that holds dir.
Result<uint64_t> FreeBytes(const std::filesystem::path& dir);

// The directory of archives. It holds no state: every call reads the
// directory afresh. Create, Prune, Delete and DeleteAll must not run
// concurrently (the caller serialises them); List and Path only read.
struct Store {
  std::filesystem::path Dir;
  // Answers the free-space query and admits the writes of new archives
  // when set (the service's environment); null: the system's answer, every
  // write admitted.
  tb::Env* Env = nullptr;
  // When set, the archives for which it holds are protected: Create and
  // Prune never remove them, whatever room or age asks for. Delete and
  // DeleteAll do not ask it; their callers decide.
  std::function<bool(const Archive&)> Protected;
  // When set, the newest listed archive for which it holds (the newest
  // that was read back sound) is protected as well, so that pruning never
  // leaves only archives that are damaged or not yet proven.
  std::function<bool(const Archive&)> Proven;
  // When set, Create counts its writing there: the tar bytes fed to the
  // compression in DoneBytes, the archive bytes written in MovedBytes. The
  // caller resets it and sets what it expects.
  Meter* Progress = nullptr;

  // The archives, newest first; equal times with the greater name first. A
  // missing directory lists nothing.
  Result<std::vector<Archive>> List() const;

  // The full path of an archive that List would list: a regular file, no
  // link followed.
  Result<std::filesystem::path> Path(std::string_view name) const;

  Result<void> Delete(std::string_view name) const;

  // Removes every listed archive, newest first; stops at the first error.
  Result<void> DeleteAll() const;

  // Writes a new archive of src named after `at` (in UTC), after making room
  // for expected + minimum bytes by removing the oldest archives that are
  // not protected, all of them if need be. When even that could not make
  // enough room (free space plus the sizes of those archives fall short),
  // nothing is removed and the disk-space error "te weinig schijfruimte voor
  // een archief (N MB nodig)" is returned; it does not tell the free space,
  // since the paired instance reads it back in the status. The names of the
  // removed archives are appended to `removed` on every way out, in the
  // order of removal. opt goes to the writer (its Fed is taken by
  // Progress); a failure of its callbacks abandons the file, which is then
  // never listed. With sha256, the SHA-256 of the file's bytes as written
  // is left there in lower-case hex.
  Result<Archive> Create(const std::filesystem::path& src, Time at, uint64_t expected,
                         uint64_t minimum, std::vector<std::string>& removed, WriteOptions opt = {},
                         std::string* sha256 = nullptr) const;

  // Removes archives older than `days` days before now (never the newest;
  // days <= 0 turns this off), then the oldest ones while free space is below
  // minimum (never the last one). Protected archives stay in both steps. The
  // removed names are appended to `removed`, also when an error ends the
  // pruning.
  Result<void> Prune(Time now, int days, uint64_t minimum, std::vector<std::string>& removed) const;

 private:
  Result<uint64_t> free() const;
  // Whether a is protected, with the newest proven archive of the listing
  // it comes from (see newestProven).
  bool isProtected(const Archive& a, const std::string* proven) const;
  // The name of the newest proven archive of list (newest first), if any.
  std::optional<std::string> newestProven(const std::vector<Archive>& list) const;
  // Removes the oldest archive that is not protected and not among the
  // newest `keep`; its name, or nullopt when nothing was removed.
  Result<std::optional<std::string>> removeOldest(std::size_t keep) const;
};

}  // namespace tb::archive
