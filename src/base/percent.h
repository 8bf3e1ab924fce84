#pragma once

// Percent-encoding of text for a URL: every byte outside the unreserved
// characters (letters, digits, "-", ".", "_", "~") becomes %XX with upper-case
// hex digits. One form for a path segment of our own links, a path segment
// sent to the service and the canonical request that storage signatures
// are computed over, which all need exactly this set.

#include <string>
#include <string_view>

namespace tb {

// keepSlash leaves "/" as it is (a whole path rather than one segment).
std::string PercentEncode(std::string_view s, bool keepSlash = false);

}  // namespace tb
