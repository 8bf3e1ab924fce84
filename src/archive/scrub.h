#pragma once

// Reading a stored archive back whole to find out whether it is still what
// was written: the scrub of the archives, and what a rollback finds when
// the file's digest differs.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tb::archive {

// "archief beschadigd": the cause of every failure that a damaged archive
// file gives (its digest differs from the record, or its gzip layer fails).
extern const Error ErrDamaged;

struct ScrubResult {
  // The SHA-256 of the bytes read (lower-case hex).
  std::string Sha256;
  // The first difference found; empty when the file is sound.
  std::string Damage;
};

// Called before every read but the first with the offset that the next read
// starts at; its error ends the scrub with that error. The scrub reads on
// from that offset afterwards, however long the call took.
using ScrubPause = std::function<Result<void>(uint64_t offset)>;

// Reads the archive file open at fd (name for errors) from its start to its
// end with positioned reads, so that the descriptor's offset does not
// matter and a file removed meanwhile is read to its end all the same.
// With want (a SHA-256 in hex), the file's digest is compared with it;
// without, the file is also inflated, every gzip member with its CRC-32 and
// length, so that a file of unknown digest is at least whole. The pages read
// are dropped from the page cache as it goes: a scrub passes over every
// archive once a week, and the mirror's pages are worth more.
// Errors are those of reading the file and of pause; a damaged file is a
// result, not an error.
Result<ScrubResult> ScrubFile(int fd, const std::string& name, std::string_view want,
                              const ScrubPause& pause);

// Lowers the calling thread's I/O priority to the idle class, so that its
// reads wait for everyone else's disk work; a kernel without I/O
// priorities leaves it as it is.
void IdleIOPriority();

}  // namespace tb::archive
