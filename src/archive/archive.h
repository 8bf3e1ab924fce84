#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/env.h"
#include "base/error.h"
#include "base/io.h"

namespace tb::archive {

// Writes the regular files under `src` whose relative paths are valid logical
// paths as one gzip member holding a pax tar archive, in ascending byte order
// of their paths. A missing `src` gives an empty archive. Both layers are
// finished on success; `sink` itself is left open. The compression runs on
// as many threads as the process may use cores (detail::CompressionThreads);
// only the calling thread writes to `sink`. The first failure of the sink or
// of reading the tree stops every thread before the call returns; nothing is
// written after it. With `fed`, the tar bytes handed to the compression are
// added there as they go (about the bytes read), for whoever shows progress.
Result<void> WriteTarGz(Writer& sink, const std::filesystem::path& src,
                        std::atomic<int64_t>* fed = nullptr);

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
                        std::atomic<int64_t>* fed = nullptr);

}  // namespace detail

}  // namespace tb::archive
