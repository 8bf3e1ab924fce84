#pragma once

#include <filesystem>

#include "base/error.h"

namespace tb::sim {

// Fills dir with a small, deterministic tree in the instance's data layout:
// a few repositories with loose git-style objects, releases, artifacts, a
// database file, a secret key, SSH host keys, logos and avatars. The same
// scale gives the same bytes and modification times on every run. scale
// multiplies the number of repositories and objects (1 = demo size).
// Existing files are replaced; nothing outside dir is written.
Result<void> Seed(const std::filesystem::path& dir, int scale);

}  // namespace tb::sim
