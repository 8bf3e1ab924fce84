#pragma once

// Internal to src/server: the named steps of a rollback or a pairing at
// which a test of the start's repair kills the process.

#include <string_view>

namespace tb::server::detail {

// Raises SIGKILL when the environment variable TESSIK_BACKUP_TEST_KILL_AT
// names this step; in every other run it does nothing.
void stopHereIfAsked(std::string_view step);

}  // namespace tb::server::detail
