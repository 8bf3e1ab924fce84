#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/time.h"

namespace tb::archive {

// The book's file name in the data directory.
inline constexpr std::string_view kCheckBookFile = "archive-checks.json";

// What is known of one archive file's integrity.
struct CheckRecord {
  // The SHA-256 of the archive file's bytes (lower-case hex), as computed
  // while it was written or at its first check; empty when not known.
  std::string Sha256;
  // When the file was last read whole and compared; zero: never.
  Time CheckedAt;
  // Whether that reading found the file differing from what was written.
  bool Damaged = false;
  // The first difference found, for the log and the page; empty when sound.
  std::string Detail;

  bool operator==(const CheckRecord&) const = default;
};

// The records of archive checks, kept in one file of the data directory
// (archive-checks.json). Nothing else reads that file: a missing or damaged
// file means that no archive was ever checked, so a loss costs only a
// repeated check. Safe for concurrent use; every change is written whole
// (0600) before the call returns.
class CheckBook {
 public:
  // Reads the file at `file` now; a missing, unreadable or damaged file
  // gives an empty book. Writes go through env when given (see FdWriter).
  CheckBook(std::filesystem::path file, tb::Env* env = nullptr);

  std::optional<CheckRecord> Get(std::string_view name) const EXCLUDES(mu_);

  // Replaces the record of `name` and writes the file. The record stays in
  // memory when writing fails.
  Result<void> Put(std::string_view name, CheckRecord rec) EXCLUDES(mu_);

  // Drops the records of archives not in `existing` and writes the file
  // when something was dropped.
  Result<void> Keep(const std::vector<std::string>& existing) EXCLUDES(mu_);

  // All records by archive name.
  std::map<std::string, CheckRecord, std::less<>> All() const EXCLUDES(mu_);

 private:
  Result<void> save() const REQUIRES(mu_);

  const std::filesystem::path file_;
  tb::Env* const env_;
  mutable Mutex mu_;
  std::map<std::string, CheckRecord, std::less<>> records_ GUARDED_BY(mu_);
};

// The text of the file for `records`, and its reading back (nullopt for
// anything that is not such a text). Exposed for tests.
std::string FormatCheckBook(const std::map<std::string, CheckRecord, std::less<>>& records);
std::optional<std::map<std::string, CheckRecord, std::less<>>> ParseCheckBook(
    std::string_view text);

}  // namespace tb::archive
