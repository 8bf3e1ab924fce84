#pragma once

#include <string_view>

namespace tb {

// The one version text of the program: printed by `version`, logged at
// start, reported in the status and sent in the protocol headers.
inline constexpr std::string_view ProgramVersion = "v0.2.0";

// The fixed prefix of every backup-server key; it must equal the prefix the
// paired instance gives its keys.
inline constexpr std::string_view BackupKeyPrefix = "tbkp_";

}  // namespace tb
