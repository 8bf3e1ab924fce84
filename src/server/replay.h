#pragma once

// The signatures of the paired instance's calls that changed something,
// remembered for as long as their timestamp can still pass the signature
// check, so that a call someone captured on its way cannot be sent again.
// Internal to the service.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/mutex.h"
#include "base/time.h"

namespace tb::server::detail {

class SeenSignatures {
 public:
  // Far above what an honest instance sends in five minutes (it signs a
  // call that changes something when its administrator acts), and small in
  // memory: about 150 bytes a signature. Only the paired instance's valid
  // signatures are ever recorded, so only it can fill the memory, and even
  // then no further than this.
  static constexpr std::size_t kCapacity = 16384;

  explicit SeenSignatures(std::size_t capacity = kCapacity) : capacity_(capacity) {}

  enum class Outcome {
    kFirst,  // not seen before: recorded now
    kSeen,   // recorded before: a replay
    kFull,   // not seen, but there is no room to record it
  };

  // Checks and records in one step the verified signature sig of a call
  // signed at the Unix second ts. Signatures whose timestamp is more than
  // window seconds before now are forgotten first: the signature check
  // refuses them by their time from then on.
  Outcome Remember(std::string_view sig, int64_t ts, Time now, int64_t window = 300) EXCLUDES(mu_);

  std::size_t Size() const EXCLUDES(mu_);

 private:
  const std::size_t capacity_;
  mutable Mutex mu_;
  // Ordered by timestamp, so that forgetting takes from the front. A
  // signature covers its timestamp, so the pair is as unique as the
  // signature.
  std::set<std::pair<int64_t, std::string>, std::less<>> seen_ GUARDED_BY(mu_);
};

}  // namespace tb::server::detail
