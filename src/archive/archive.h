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
// missing. Only regular files with valid logical paths come out (directory
// entries are passed over, anything else stops the extraction), each created
// new, so nothing is ever written outside `target` and no file is
// overwritten. Files unpacked before an error stay.
Result<void> ExtractReader(Reader& src, const std::filesystem::path& target);

}  // namespace tb::archive
