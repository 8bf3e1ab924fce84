#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "base/hash.h"
#include "base/io.h"

namespace tb::archive {

// One file as the writer took it into an archive: its path in the archive,
// its size and the SHA-256 of the content it read (32 bytes).
struct Member {
  std::string_view Path;
  uint64_t Size = 0;
  std::string_view Sha256;
};

// The members of an archive in the order written, held compactly: a
// million files cost their names and some fifty bytes each, not an
// allocation per file.
class MemberList {
 public:
  // sha256 is the 32 digest bytes.
  void Add(std::string_view path, uint64_t size, std::string_view sha256);
  std::size_t size() const { return slots_.size(); }
  Member operator[](std::size_t i) const;

 private:
  struct Slot {
    std::size_t start;  // of the name in names_
    std::size_t length;
    uint64_t size;
    std::array<char, 32> sha256;
  };
  std::string names_;
  std::vector<Slot> slots_;
};

// What a caller of WriteTarGz may ask for besides the archive.
struct WriteOptions {
  // The tar bytes handed to the compression are added here as they go
  // (about the bytes read), for whoever shows progress.
  std::atomic<int64_t>* Fed = nullptr;
  // Called with each file once its content was read and handed on, before
  // the next file is opened. Only with it set is the content hashed. An
  // error stops the writing there.
  std::function<Result<void>(const Member&)> OnMember;
  // Called after the last file, before the end of the tar layer and the
  // gzip trailer are written. An error stops the writing there, so that the
  // stream never reads as a complete archive.
  std::function<Result<void>()> BeforeEnd;
};

// Writes the regular files under `src` whose relative paths are valid logical
// paths as one gzip member holding a pax tar archive, in ascending byte order
// of their paths. A missing `src` gives an empty archive. Both layers are
// finished on success; `sink` itself is left open. The compression runs on
// as many threads as the process may use cores (detail::CompressionThreads);
// only the calling thread writes to `sink`, and it reads (and hashes) the
// files. The first failure of the sink, of reading the tree or of a
// callback stops every thread before the call returns; nothing is written
// after it.
Result<void> WriteTarGz(Writer& sink, const std::filesystem::path& src,
                        const WriteOptions& opt = {});

// A sink that passes every write on to another and hashes the bytes on the
// way (SHA-256), for the digest of an archive file's own bytes.
class HashingWriter final : public Writer {
 public:
  explicit HashingWriter(Writer& to) : to_(to) {}
  Result<void> Write(std::string_view data) override;
  // The digest in lower-case hexadecimal; the writer is spent afterwards.
  std::string HexDigest() { return sha_.HexDigest(); }

 private:
  Writer& to_;
  Sha256 sha_;
};

// Reads the archive file at `file` back from the disk and compares it with
// what was written. Its cached pages are dropped first, so that the bytes
// come from the disk and not from the memory that wrote them. The file's
// bytes must hash to `sha256` (lower-case hex), and its inflated tar
// stream, walked with the extraction's reader (headers checked, every gzip
// trailer checked), must hold exactly `members` when given: the same paths
// in the same order, each with its size and content digest (without them,
// only the walk and the digest). Gives the first difference
// found as a text for the log and the page, or "" when there is none. A
// file that can't be opened, and st stopped (ErrCanceled), are errors, not
// differences.
Result<std::string> ReadBack(const std::filesystem::path& file, std::string_view sha256,
                             const MemberList* members, std::stop_token st = {});

// What WriteTarGz would read of src: the sizes of the files it takes, as the
// file system gives them now (no link followed; a file gone meanwhile counts
// 0). A missing src holds nothing. This is what an archive run asks room
// for, rather than the sizes that the peer announced for the files.
Result<uint64_t> SourceBytes(const std::filesystem::path& src);

// Unpacks the archive file at `archivePath` into `target` (see ExtractReader).
// With sha256 (lower-case hex, the digest recorded for the file), the file's
// bytes are hashed in the same pass and read to their end; a digest that
// differs fails the extraction with an error whose cause is ErrDamaged
// (scrub.h) and which names both digests, also when the unpacking failed
// first, since the damage explains that failure. Files unpacked before an
// error stay.
Result<void> Extract(const std::filesystem::path& archivePath, const std::filesystem::path& target,
                     Env* env = nullptr, std::string_view sha256 = {});

// Unpacks a gzip-compressed tar stream into `target`, which is created when
// missing. What an entry is comes from the type flag of its header: only
// regular files (type 0 or NUL) with valid logical paths come out, each
// created new, so nothing is ever written outside `target` and no file is
// overwritten. Directory entries (type 5, or NUL with a trailing slash) are
// passed over when they name the target or a directory on the way to a
// logical path; pax and GNU long-name records apply to the entry after them.
// Anything else stops the extraction with "ongeldig item in archief: %q".
// Files unpacked before an error stay. env, when given, admits the write
// of every block (see FdWriter).
Result<void> ExtractReader(Reader& src, const std::filesystem::path& target, Env* env = nullptr);

namespace detail {

inline constexpr int kMaxCompressionThreads = 16;

// The cores the process may use: the smaller of its CPU affinity and the
// CPU quota (cpu.max) of its cgroup and the cgroups above, between 1 and
// kMaxCompressionThreads.
int CompressionThreads();

// The cores a cgroup's cpu.max text grants, rounded up; nullopt for "max"
// (no quota) or a text that is not "<quota> <period>".
std::optional<int> CoresFromCpuMax(std::string_view cpuMax);

// WriteTarGz on a given number of threads. With 1 the stream is deflated in
// one piece on the calling thread; with more it is cut into blocks that
// inflate to the same bytes.
Result<void> WriteTarGz(Writer& sink, const std::filesystem::path& src, int threads,
                        const WriteOptions& opt = {});

}  // namespace detail

}  // namespace tb::archive
