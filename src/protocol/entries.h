#pragma once

// Entries of the manifest and of the mirror index held compactly. A large
// instance lists a million files; a heap string per path and per digest
// costs several times the data itself, so the paths lie one after another
// in large blocks and the rest of each entry in a fixed-size record beside
// them, the digest as its 32 bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tb::protocol {

struct Entry;

class EntryList {
 public:
  // How an entry's sha256 text is held.
  enum class Digest : uint8_t {
    None,   // empty: no digest
    Bytes,  // 64 lower-case hexadecimal digits, held as 32 bytes
    Text,   // anything else, held as it came: it matches no content
  };

  struct Record {
    int64_t size = 0;
    int64_t mtime = 0;  // milliseconds since 1970
    const char* path = nullptr;
    uint32_t mode = 0;
    uint16_t pathLen = 0;
    Digest digest = Digest::None;
    uint8_t spare = 0;
    // The 32 bytes of a digest; for Digest::Text its pointer and length.
    std::array<uint8_t, 32> sha256{};

    std::string_view Path() const { return {path, pathLen}; }
    // The sha256 text as it came ("" without one).
    std::string Sha256() const;
    // Whether both carry the same non-empty sha256 text.
    bool SameDigest(const Record& o) const;
  };

  // The longest path a record holds.
  static constexpr std::size_t kMaxPath = UINT16_MAX;
  // The most records a list holds: their positions are 32-bit, with one
  // value left over to stand for none.
  static constexpr std::size_t kMaxEntries = UINT32_MAX - 1;

  EntryList() = default;
  EntryList(EntryList&&) noexcept = default;
  EntryList& operator=(EntryList&&) noexcept = default;
  EntryList(const EntryList&) = delete;
  EntryList& operator=(const EntryList&) = delete;

  // Appends an entry with its own copy of the texts. Fails only for a path
  // longer than kMaxPath or a list that already holds kMaxEntries.
  Result<void> Add(std::string_view path, int64_t size, int64_t mtime, uint32_t mode,
                   std::string_view sha256);
  Result<void> Add(const Entry& e);
  // Appends a copy of a record of another list.
  void Append(const Record& r);

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  Record& operator[](std::size_t i) { return blocks_[i / kPerBlock][i % kPerBlock]; }
  const Record& operator[](std::size_t i) const { return blocks_[i / kPerBlock][i % kPerBlock]; }
  // The entry as its JSON form gives it.
  Entry Get(std::size_t i) const;

  // Bytes taken from the heap for the records and the texts.
  std::size_t MemoryBytes() const { return blocks_.size() * sizeof(Record) * kPerBlock + texts_; }

  // Whether the paths stand in ascending byte order, each once.
  bool SortedUnique() const;
  // The positions in ascending byte order of their paths, equal paths in
  // the order of their positions.
  std::vector<uint32_t> Order() const;

 private:
  static constexpr std::size_t kPerBlock = 4096;
  static constexpr std::size_t kTextBlock = 1 << 20;

  Record& grow();
  const char* keep(std::string_view text);

  std::vector<std::unique_ptr<Record[]>> blocks_;
  std::size_t size_ = 0;
  std::vector<std::unique_ptr<char[]>> textBlocks_;
  char* free_ = nullptr;  // in the last text block
  std::size_t left_ = 0;  // bytes there
  std::size_t texts_ = 0;
};

}  // namespace tb::protocol
