#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace tb {

// Compact JSON as the system writes it everywhere: no blanks, invalid UTF-8
// replaced by U+FFFD, and <, >, & and U+2028/U+2029 escaped as \u003c,
// \u003e, \u0026, \u2028 and \u2029 so the text is safe inside HTML.
// Keys of a nlohmann::json object come out in byte order; an ordered_json
// keeps its insertion order.
std::string JsonCompact(const nlohmann::json& j);
std::string JsonCompact(const nlohmann::ordered_json& j);

}  // namespace tb
