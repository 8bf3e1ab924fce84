#pragma once

// How the pages write byte counts and instants.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/time.h"

namespace tb::web {

// A byte count for people: below 1024 (negative counts included) "%d B";
// otherwise one decimal and a binary unit, "1.5 KiB", "2.0 GiB". The unit is
// chosen by whole-number division before rounding, so 1048575 reads
// "1024.0 KiB", not "1.0 MiB".
std::string HumanBytes(int64_t n);

// An instant in the machine's local time zone with its offset, as
// "2024-03-01 14:05:09 +01:00"; "nog niet" for the zero (unset) time.
std::string When(Time t);

// One path segment of a URL: every byte but the unreserved letters, digits,
// "-", ".", "_" and "~" percent-encoded, so the value can stand in the
// middle of a path (the page escapes it for HTML on top of that).
std::string EscapePathSegment(std::string_view s);

}  // namespace tb::web
