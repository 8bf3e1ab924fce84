#pragma once

// Internals of the protocol library, shared by its sources and its tests.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tb::protocol::detail {

// Surrounding white space removed, read as a signed decimal integer; a text
// that does not parse, or a value below 1, gives 1.
int64_t atoiMin1(std::string_view s);
// MinProtocol for given build texts.
int64_t minProtocolOf(std::string_view protocolText, std::string_view minText);
// The compatibility rule for a program with the given own protocol and minimum.
std::string compatWith(int64_t ownProtocol, int64_t ownMin, std::string_view protocol,
                       std::string_view minProtocol);
// Printable ASCII without blank, '"', '<' and '>', at most 40 characters.
std::string cleanVersion(std::string_view v);

// Whether name is in the list (exact comparison).
bool has(std::span<const std::string_view> list, std::string_view name);

}  // namespace tb::protocol::detail
