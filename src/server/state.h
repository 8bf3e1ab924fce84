#pragma once

// What the service keeps on disk besides the mirror and the archives: the
// pairing state and the two secret files, plus the in-memory progress record
// of a rollback.

#include <sys/types.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/env.h"
#include "base/error.h"
#include "base/time.h"

namespace tb::server {

// The prefix of every admin token this service creates.
inline constexpr std::string_view AdminTokenPrefix = "tba_";

inline constexpr std::string_view kStateFile = "state.json";
inline constexpr std::string_view kAdminTokenFile = "admin.token";
inline constexpr std::string_view kServerIDFile = "server_id";

// The pairing with the Tessik instance. After a disconnect the address and
// the instance id stay and the key is empty, so the server still knows which
// instance it belonged to.
struct State {
  std::string TessikURL;   // tessik_url, left out when empty
  std::string Key;         // key, left out when empty; a credential
  std::string InstanceID;  // instance_id, left out when empty
  Time ConnectedAt;        // connected_at, always written (UTC)

  // Paired: address, key and instance id all set.
  bool Connected() const { return !TessikURL.empty() && !Key.empty() && !InstanceID.empty(); }
  bool operator==(const State&) const = default;
};
nlohmann::ordered_json ToJson(const State& s);
// Unknown keys are ignored, null counts as absent; a wrong type fails.
Result<State> StateFromJson(const nlohmann::json& j);

// Progress of a rollback or of the push of a new instance. Lives in memory
// only: every start begins "idle".
struct RollbackStatus {
  std::string State = "idle";  // "idle", "running", "done" or "failed"
  std::string Archive;         // left out when empty; "restore" for a new instance
  std::string Error;           // left out when empty
  Time At;                     // always written; zero while idle
  bool operator==(const RollbackStatus&) const = default;
};
nlohmann::ordered_json ToJson(const RollbackStatus& r);

// The pairing state of dataDir. No state.json is the empty State; a file
// that cannot be read or decoded fails (an empty file too), its path named.
Result<State> LoadState(const std::filesystem::path& dataDir);

// Replaces state.json as a whole (through state.json.tmp, 0600) and makes the
// rename durable before it returns, so the caller may then act on the new
// state. On failure the previous file is untouched. env admits the write
// (see FdWriter).
Result<void> SaveState(const std::filesystem::path& dataDir, const State& s, Env* env = nullptr);

// The value of a secret file of dataDir: its content without surrounding
// white space, whatever its form. A missing, unreadable or blank file gets a
// new value, prefix + 48 lower-case hex digits of 24 random bytes, written
// with a line feed (mode, 0600 unless given); the write's error is returned.
// env admits the write (see FdWriter).
Result<std::string> SecretFile(const std::filesystem::path& dataDir, std::string_view name,
                               std::string_view prefix, mode_t mode = 0600, Env* env = nullptr);

// SecretFile in dir, taking over the value that the same file holds in
// formerDir when dir has none: the value is written into dir first and only
// then removed from formerDir (a failed removal is left as it is), so that
// a credential that moves keeps its value.
Result<std::string> MovedSecretFile(const std::filesystem::path& dir,
                                    const std::filesystem::path& formerDir, std::string_view name,
                                    std::string_view prefix, mode_t mode = 0600);

// The content of admin.token without surrounding white space, or the read
// error unchanged. Never creates the file (the client commands use it).
Result<std::string> ReadAdminToken(const std::filesystem::path& dataDir);

}  // namespace tb::server
