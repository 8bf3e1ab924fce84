#pragma once

// Internal to src/server: the mark of a restore of a new instance whose
// push has not been confirmed. The pairing with the new instance is stored
// before the push; while the mark names that instance, it may hold half of
// the data or none, and the mirror is the only full copy: syncs leave it
// alone until a restore has gone through.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "server/state.h"

namespace tb::server::detail {

inline constexpr std::string_view kPendingRestoreFile = "restore.pending";

// "terugzetten naar de nieuwe Tessik niet afgerond; ...": the refusal of a
// sync while a restore is pending for the paired instance.
extern const Error ErrRestorePending;

struct PendingRestore {
  std::string InstanceID;        // instance_id: the instance being restored; "" when unreadable
  std::string PreviousInstance;  // previous_instance: whose data the mirror holds
  std::string PreviousURL;       // previous_url
};

// The mark in dataDir, if there is one. A mark that cannot be read still
// counts, for whatever instance is paired (InstanceID empty).
std::optional<PendingRestore> ReadPendingRestore(const std::filesystem::path& dataDir);

// The mark, when it stands for the instance stored as paired: a mark for
// another instance was written by a pairing that never got stored.
std::optional<PendingRestore> PendingRestoreFor(const std::filesystem::path& dataDir,
                                                std::string_view instance);

// Writes the mark whole (0600) and makes it durable before it returns; env
// admits the write (see FdWriter).
Result<void> MarkPendingRestore(const std::filesystem::path& dataDir, const PendingRestore& p,
                                Env* env = nullptr);

// Removes the mark durably; no mark is no error.
Result<void> ClearPendingRestore(const std::filesystem::path& dataDir);

// At start: a mark for the stored pairing is reported (the mirror is kept
// and the restore must be repeated); one for another instance is removed.
void CheckPendingRestore(const std::filesystem::path& dataDir, const State& stored, Logger& log);

}  // namespace tb::server::detail
