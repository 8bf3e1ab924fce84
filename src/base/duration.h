#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tb {

// A span of time: a signed 64-bit count of nanoseconds.
using Duration = std::chrono::nanoseconds;

// The standard syntax: an optional sign, then one or more decimal numbers
// with an optional fraction and a unit (ns, us, µs, ms, s, m, h), e.g. 1.5h,
// 2h45m, -90s; "0" alone means zero. Fails with "ongeldige duur %q" on bad
// syntax, an unknown unit or a value beyond the 64-bit range.
Result<Duration> ParseStdDuration(std::string_view text);

// The standard form: 24h0m0s, 1m30s, 1.5s, 500ms, 1.2µs, 3ns, 0s.
std::string FormatStdDuration(Duration d);

// The compact form of the settings: 7d (whole days from two days on), 24h,
// 90m, 10s, 0s, or the standard form when nothing shorter is exact (1.5s).
std::string FormatCompactDuration(Duration d);

}  // namespace tb
