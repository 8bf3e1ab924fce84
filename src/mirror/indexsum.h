#pragma once

// A cheap reading of the mirror index for views that only need its totals.

#include <cstdint>
#include <filesystem>

#include "base/error.h"

namespace tb::mirror {

struct IndexSummary {
  int64_t Entries = 0;  // index entries
  int64_t Bytes = 0;    // the sum of their sizes; stops at the 64-bit limits
  bool operator==(const IndexSummary&) const = default;
};

// Counts the entries of the index file at path and adds up their sizes in
// one streaming pass, without building the entries, so its cost does not
// grow with the number of entries beyond the reading itself. A missing file
// is the empty summary. A link at path, a read error, text that is not an
// index (not an object of objects, a size that is not an integer, JSON
// nested deeper than an entry) or data after it fails. The index is
// replaced by a rename, so a reader sees one whole file, never a mixture.
Result<IndexSummary> SummarizeIndex(const std::filesystem::path& path);

}  // namespace tb::mirror
