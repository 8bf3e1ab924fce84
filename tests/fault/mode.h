#pragma once

// How hard the fault suite pushes: TB_FAULT_MODE=long (by hand) or quick
// (CI, the default), and the seed of its random choices, TB_FAULT_SEED
// (default: taken from the clock and printed, so that a failure names it).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace tb::fault {

inline bool LongRun() {
  const char* m = std::getenv("TB_FAULT_MODE");
  return m != nullptr && std::string_view(m) == "long";
}

// quick in CI, long by hand.
inline int Rounds(int quick, int long_) {
  return LongRun() ? long_ : quick;
}

inline uint64_t Seed() {
  static const uint64_t seed = [] {
    if (const char* s = std::getenv("TB_FAULT_SEED"); s != nullptr && *s != '\0') {
      return static_cast<uint64_t>(std::strtoull(s, nullptr, 10));
    }
    return static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count() &
                                 0xffffffff);
  }();
  return seed;
}

// Printed at the top of every failure message, so that a case can be run
// again: TB_FAULT_SEED=<seed> scripts/fault ...
inline std::string Replay(std::string_view what) {
  return "replay with TB_FAULT_SEED=" + std::to_string(Seed()) + " (" + std::string(what) + ")";
}

}  // namespace tb::fault
