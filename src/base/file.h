#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tb {

class Env;

// Writes a file whole: the data goes to `path` + ".tmp" in the same
// directory (permissions exactly `mode`), is flushed to stable storage, and
// the temporary file is then renamed over `path`. A file or link already at
// the temporary name is removed first, never followed, so what is renamed
// into place is always the file just written. On failure the previous file
// at `path` is untouched. A file below the data directory is written with
// the service's environment, which admits the write (see FdWriter).
Result<void> WriteFileAtomic(const std::filesystem::path& path, std::string_view data, mode_t mode,
                             Env* env = nullptr);

// Reads a whole file. Errors carry the errno (IsNotExist).
Result<std::string> ReadFile(const std::filesystem::path& path);

// Flushes a directory's entries to stable storage, so that a rename or a
// new file in it survives a power cut.
Result<void> SyncDir(const std::filesystem::path& dir);

// Creates a directory and its missing parents with the given mode (before
// the umask, as mkdir does). An existing directory is no error.
Result<void> MakeDirs(const std::filesystem::path& dir, mode_t mode);

}  // namespace tb
