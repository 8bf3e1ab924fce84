#pragma once

// The mirror index file: one compact JSON object whose members are logical
// paths in ascending byte order, each with the manifest entry the local file
// was downloaded from (the same path again under "path"). A large instance
// makes it hundreds of megabytes, so it is read and written as it streams,
// without a tree of the whole file or a heap string per entry.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/env.h"
#include "base/error.h"
#include "protocol/entries.h"

namespace tb::mirror {

// What the index holds in total.
struct IndexSummary {
  int64_t Entries = 0;  // index entries
  int64_t Bytes = 0;    // the sum of their sizes; stops at the 64-bit limits
  bool operator==(const IndexSummary&) const = default;
};

// The entries of an index file in ascending byte order of their paths, each
// path once (of a member listed twice, the last counts, as for any JSON
// object). An entry's path is its member name.
struct IndexFile {
  protocol::EntryList entries;
  // The file held its members in ascending order, each once.
  bool ordered = true;
  // There was no file.
  bool missing = false;
};

// Reads the index at path, never through a link. A missing file is an
// empty index. A file that is no index fails, naming the file: "<file>:
// ongeldige JSON bij byte <n>", "<file>: geen JSON-object" or "<file>:
// "<member>": <what is wrong with its entry>"; any other failure is the
// system's. With partial, the entries read before a failure are left there.
Result<IndexFile> ReadIndex(const std::filesystem::path& path, IndexFile* partial = nullptr);

// The totals of the index at path, by the same reading without keeping the
// entries: what ReadIndex gives, summed, or its error.
Result<IndexSummary> SummarizeIndex(const std::filesystem::path& path);

// The position of path among entries sorted by path, or nothing.
std::optional<std::size_t> FindPath(const protocol::EntryList& sorted, std::string_view path);

// Writes an index text to a descriptor through a buffer of its own, entry
// by entry; the caller gives the entries in ascending order of their paths.
// Each entry is spelt as the JSON writer of the system spells it.
class IndexWriter {
 public:
  // env admits the writes (nullptr: every write).
  IndexWriter(int fd, std::string name, Env* env = nullptr);
  IndexWriter(const IndexWriter&) = delete;
  IndexWriter& operator=(const IndexWriter&) = delete;

  Result<void> Add(std::string_view path, const protocol::EntryList::Record& r);
  // Closes the object and writes what is left.
  Result<void> Finish();
  // The entries written so far.
  const IndexSummary& Totals() const { return totals_; }
  // The bytes written so far.
  uint64_t Written() const { return written_; }

 private:
  static constexpr std::size_t kFlushAt = 1 << 20;
  Result<void> flush();

  int fd_;
  std::string name_;
  Env* env_;
  std::string buf_;
  IndexSummary totals_;
  uint64_t written_ = 0;
};

// Adds n to sum, stopping at the 64-bit limits instead of overflowing.
void AddSaturating(int64_t& sum, int64_t n);

}  // namespace tb::mirror
