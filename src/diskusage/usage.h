#pragma once

#include <cstdint>
#include <filesystem>

#include "base/error.h"

namespace tb::diskusage {

// Bytes that the calling user may still write on the volume that holds
// `path`, as the system reports them: space reserved for the administrator
// or beyond a quota does not count. A path that can't be handed to the
// system (one with a NUL character) is an error.
Result<uint64_t> Usage(const std::filesystem::path& path);

}  // namespace tb::diskusage
