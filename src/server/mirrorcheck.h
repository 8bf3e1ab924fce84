#pragma once

// Internal to the server: the comparison of what the archive writer reads
// from the mirror with what the mirror's index records, shared by the
// archive run and the restore push.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "base/error.h"
#include "base/log.h"
#include "mirror/mirror.h"
#include "protocol/entries.h"

namespace tb::server::detail {

// Takes each file as the writer reports it (WriteOptions::OnMember) and
// compares it with its index entry: the size always, the content digest
// where the entry has one. A file that differs is damage: the mirror
// changed on the disk after the sync vouched for it. The writer goes on,
// so that one run finds every damaged file.
class MirrorCheck {
 public:
  // index: the mirror's entries in ascending order of their paths. With
  // keep, the members are kept for reading the archive back.
  MirrorCheck(protocol::EntryList index, Logger& log, bool keep);

  // Never fails; the verdict comes at the end.
  void Take(const archive::Member& m);
  // "kopie beschadigd: <first path> (N bestanden)" when a file differed.
  Result<void> Verdict() const;
  // What the index needs after the reading: each damaged entry dropped
  // with its file, so that the sync fetches it again, and each entry
  // without a digest given the one read.
  std::vector<mirror::Amendment> Amendments() const;
  int64_t Damaged() const { return static_cast<int64_t>(damaged_.size()); }
  const archive::MemberList& Members() const { return members_; }

 private:
  protocol::EntryList index_;
  Logger& log_;
  bool keep_;
  archive::MemberList members_;
  std::vector<std::string> damaged_;  // in the order found, the first first
  std::vector<mirror::Amendment> digests_;
};

}  // namespace tb::server::detail
