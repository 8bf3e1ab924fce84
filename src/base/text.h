#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tb {

// One decoded UTF-8 character. An invalid byte (bad lead byte, bad
// continuation, overlong form, surrogate, beyond U+10FFFF, cut short) decodes
// as rune -1 with width 1, so a caller can treat it as one character.
struct Rune {
  int32_t rune;
  std::size_t width;
};
Rune DecodeRune(std::string_view s, std::size_t pos);

// The text in double quotes with backslash escapes: \" and \\, \a \b \f \n \r
// \t \v, \xHH for other control characters and for bytes that are not valid
// UTF-8, \uHHHH or \UHHHHHHHH for non-printable characters; printable
// characters, non-ASCII ones included, stay as they are.
std::string Quote(std::string_view s);

// Whether r is white space in Unicode's sense: ASCII tab, line feed,
// vertical tab, form feed, carriage return and blank, U+0085, U+00A0,
// U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool IsSpace(int32_t r);

// Removes leading and trailing white space (IsSpace). Bytes that are not
// valid UTF-8 are never white space.
std::string_view TrimSpace(std::string_view s);

// A signed decimal 64-bit integer: an optional + or - and at least one digit,
// nothing else (no blanks). nullopt when it does not parse or overflows.
std::optional<int64_t> ParseInt64(std::string_view s);

// Lower-case hexadecimal of the bytes.
std::string HexLower(std::string_view bytes);

// Base64 of the bytes in the standard alphabet (RFC 4648), with "=" padding
// when pad is set and without it otherwise.
std::string Base64(std::string_view bytes, bool pad = true);
// Reads base64 in the standard alphabet, padded or not as pad says, and
// only in its canonical form: no blanks, no line breaks, and unused bits
// of the last character zero (a text that encodes the same bytes in
// another way is refused, as formats that authenticate their text need).
std::optional<std::string> DecodeBase64(std::string_view text, bool pad = true);

// host:port, with an IPv6 host in square brackets; the host may be empty.
struct HostPort {
  std::string host;
  std::string port;
};
Result<HostPort> SplitHostPort(std::string_view hostport);
// The reverse: an IPv6 host (one with a colon) is put in brackets.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace tb
