#pragma once

// The layers of the archive stream, shared by the writer and the extraction
// and internal to the archive library: the gzip layer on both sides and the
// check of the tar headers on the way in.

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"

namespace tb::archive::detail {

// The size of a tar header and of the unit that entries are padded to.
inline constexpr std::size_t kBlock = 512;
using Block = std::array<char, kBlock>;

// One fixed copy buffer per stream; large enough that the per-call overhead
// of read(2) and deflate() does not show.
inline constexpr std::size_t kCopyBuffer = 256 * 1024;

// How a file's SHA-256 (got) differs from the recorded one (want), as the
// scrub and the extraction report it.
std::string DigestDifference(std::string_view got, std::string_view want);

// A gzip member over a sink: the tar layer writes into it, Finish ends it.
class GzipOut : public Writer {
 public:
  // Ends the deflate stream and writes the gzip trailer.
  virtual Result<void> Finish() = 0;
};

// A gzip member over sink whose header carries the operating-system code 255
// and a zero mtime. With threads <= 1 it is deflated in one piece on the
// calling thread; with more, on that many workers (at most
// kMaxCompressionThreads), in blocks that inflate to the same bytes.
Result<std::unique_ptr<GzipOut>> NewGzipOut(Writer& sink, int threads);

// The inflated bytes of the gzip stream src, checking the CRC-32 and the
// length of every member; concatenated members read as one stream. Errors of
// src pass through unchanged; an error is sticky.
Result<std::unique_ptr<Reader>> NewGzipReader(Reader& src);

// Follows the inflated tar stream block by block on its way to the archive
// library and decides from each header's type flag what the entry is: the
// library reports contiguous files, sparse files and unknown types as
// regular files and a file whose name ends in a slash as a directory, and
// does not expose the flag. An entry of any other type fails the read at
// once, so the library never sees its header.
class TarHeaders final : public Reader {
 public:
  enum class Kind { File, Dir };
  struct Entry {
    Kind kind;
    uint64_t offset;   // where its first header (extended ones included) starts
    std::string name;  // as the headers give it
    // An extended header's modification time, when it has a well-formed
    // one; else the library's reading of the header stands.
    std::optional<struct timespec> mtime;
  };

  explicit TarHeaders(Reader& src) : src_(src) {}

  Result<std::size_t> Read(char* buf, std::size_t n) override;

  // The next entry in stream order, once its header has passed.
  std::optional<Entry> Next() {
    if (entries_.empty()) return std::nullopt;
    Entry e = std::move(entries_.front());
    entries_.pop_front();
    return e;
  }

 private:
  // Extended header data and long names beyond this are refused; the
  // archive library has limits of its own in that range.
  static constexpr uint64_t kMaxMeta = 1 << 20;

  Result<void> scan(const char* p, std::size_t n);
  Result<void> header(uint64_t at);
  void startData(uint64_t size, char collect);
  void endMeta();
  void paxRecords();
  static uint64_t decimal(std::string_view v);
  static std::optional<struct timespec> paxTime(std::string_view v);
  std::optional<uint64_t> sizeField() const;
  std::string entryName() const;

  Reader& src_;
  std::optional<Error> err_;
  uint64_t pos_ = 0;  // stream offset of the next byte scanned
  Block block_{};
  std::size_t have_ = 0;  // bytes of the header in block_
  uint64_t dataLeft_ = 0, padLeft_ = 0;
  char collect_ = 0;  // 'x' or 'L' while their data is gathered in meta_
  std::string meta_;
  bool done_ = false;  // past the end of the archive
  bool inGroup_ = false;
  uint64_t groupStart_ = 0;
  std::optional<uint64_t> paxSize_;
  std::optional<struct timespec> paxMTime_;
  std::optional<std::string> paxPath_, longName_;
  std::deque<Entry> entries_;
};

}  // namespace tb::archive::detail
