/*
 * Tells first-time signatures from repeats with one ordered set under a mutex, refusing new ones
 * when full instead of evicting.
 */
#include "server/replay.h"

#include <limits>

namespace tb::server::detail {

SeenSignatures::Outcome SeenSignatures::Remember(std::string_view sig, int64_t ts, Time now,
                                                 int64_t window) {
  int64_t sec = now.UnixSeconds();
  // Clamped because the subtraction could overflow; with sec 1000 and window 300, timestamp 700
  // stays and 699 goes.
  int64_t oldest = sec < std::numeric_limits<int64_t>::min() + window
                       ? std::numeric_limits<int64_t>::min()
                       : sec - window;
  std::pair<int64_t, std::string> key{ts, std::string(sig)};
  MutexLock lock(mu_);
  while (!seen_.empty() && seen_.begin()->first < oldest) seen_.erase(seen_.begin());
  if (seen_.contains(key)) return Outcome::kSeen;
  // Tested after the lookup, so a repeat still yields kSeen at capacity.
  if (seen_.size() >= capacity_) return Outcome::kFull;
  seen_.insert(std::move(key));
  return Outcome::kFirst;
}

std::size_t SeenSignatures::Size() const {
  MutexLock lock(mu_);
  return seen_.size();
}

}  // namespace tb::server::detail
