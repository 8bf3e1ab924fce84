#include "server/mirrorcheck.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "mirror/index.h"

namespace tb::server::detail {

using protocol::EntryList;

MirrorCheck::MirrorCheck(EntryList index, Logger& log, bool keep)
    : index_(std::move(index)), log_(log), keep_(keep) {}

void MirrorCheck::Take(const archive::Member& m) {
  if (keep_) members_.Add(m.Path, m.Size, m.Sha256);
  std::optional<std::size_t> at = mirror::FindPath(index_, m.Path);
  if (!at) {
    // Nothing to compare with: the walk found a file that no sync wrote
    // (left by hand, or by a run cut short). It goes into the archive as
    // it is.
    log_.Warn("bestand zonder indexregel ongecontroleerd gearchiveerd", {{"path", m.Path}});
    return;
  }
  const EntryList::Record& r = index_[*at];
  bool sameSize = r.size >= 0 && static_cast<uint64_t>(r.size) == m.Size;
  bool sameContent = r.digest != EntryList::Digest::Bytes ||
                     (m.Sha256.size() == r.sha256.size() &&
                      std::memcmp(m.Sha256.data(), r.sha256.data(), r.sha256.size()) == 0);
  if (!sameSize || !sameContent) {
    damaged_.emplace_back(m.Path);
    return;
  }
  // A digest the peer sent in another form than 64 hex digits is kept as
  // it came: it is the peer's word, not ours to replace.
  if (r.digest == EntryList::Digest::None && m.Sha256.size() == 32) {
    mirror::Amendment a{std::string(m.Path), std::array<uint8_t, 32>{}};
    std::memcpy(a.Sha256->data(), m.Sha256.data(), 32);
    digests_.push_back(std::move(a));
  }
}

Result<void> MirrorCheck::Verdict() const {
  if (damaged_.empty()) return {};
  std::size_t n = damaged_.size();
  return Fail(fmt::format("kopie beschadigd: {} ({} {})", damaged_.front(), n,
                          n == 1 ? "bestand" : "bestanden"));
}

std::vector<mirror::Amendment> MirrorCheck::Amendments() const {
  std::vector<mirror::Amendment> out = digests_;
  for (const std::string& p : damaged_) out.push_back(mirror::Amendment{p, std::nullopt});
  return out;
}

}  // namespace tb::server::detail
