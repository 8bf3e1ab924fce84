#pragma once

#include <filesystem>

#include "base/error.h"
#include "base/io.h"

namespace tb::archive {

// Writes the regular files under `src` whose relative paths are valid logical
// paths as one gzip member holding a pax tar archive, in ascending byte order
// of their paths. A missing `src` gives an empty archive. Both layers are
// finished on success; `sink` itself is left open.
Result<void> WriteTarGz(Writer& sink, const std::filesystem::path& src);

// Unpacks the archive file at `archivePath` into `target` (see ExtractReader).
Result<void> Extract(const std::filesystem::path& archivePath, const std::filesystem::path& target);

// Unpacks a gzip-compressed tar stream into `target`, which is created when
// missing. What an entry is comes from the type flag of its header: only
// regular files (type 0 or NUL) with valid logical paths come out, each
// created new, so nothing is ever written outside `target` and no file is
// overwritten. Directory entries (type 5, or NUL with a trailing slash) are
// passed over when they name the target or a directory on the way to a
// logical path; pax and GNU long-name records apply to the entry after them.
// Anything else stops the extraction with "ongeldig item in archief: %q".
// Files unpacked before an error stay.
Result<void> ExtractReader(Reader& src, const std::filesystem::path& target);

}  // namespace tb::archive
