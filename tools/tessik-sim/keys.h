#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tb::sim {

// A new backup-server key: "tbkp_" and 48 random hexadecimal digits.
Result<std::string> NewKey();

// What the instance keeps of a key: its SHA-256, never the key itself.
std::string KeyDigest(std::string_view key);

// Whether a presented key matches the kept digest (constant time).
bool KeyMatches(std::string_view presented, std::string_view digest);

}  // namespace tb::sim
