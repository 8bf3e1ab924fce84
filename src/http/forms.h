#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/headers.h"
#include "http/message.h"

namespace tb::http {

// Decodes %XX escapes (either case of hex digit). With `plusIsSpace` a "+"
// becomes a blank, as in queries and forms; in paths it stays. Fails on a "%"
// that is not followed by two hex digits.
Result<std::string> PercentDecode(std::string_view s, bool plusIsSpace);

// Keys with their values in the order they were sent. Get gives the first
// value of a key, which is what forms rely on: in ParseForm the body's fields
// come before the query's, so the body wins.
class Values {
 public:
  // The first value of the key, or the empty text.
  std::string Get(std::string_view key) const;
  bool Has(std::string_view key) const;
  // Every value of the key in order.
  std::vector<std::string> All(std::string_view key) const;
  void Add(std::string_view key, std::string_view value);
  const std::vector<std::pair<std::string, std::string>>& Items() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// Parses "a=1&b=2&a=3": pairs separated by "&", "=" optional (a key alone has
// the empty value), empty pairs skipped, keys and values percent-decoded with
// "+" as a blank. Fails on a bad escape or a ";" (an old separator that would
// otherwise let two parsers disagree about a query).
Result<Values> ParseQuery(std::string_view rawQuery);

// The request's query without failing: pairs that do not parse are left out.
Values QueryOf(const Request& req);

// The fields of an application/x-www-form-urlencoded body of a POST, PUT or
// PATCH request; empty for other methods and content types. Fails when the
// body does not parse or was cut at kMaxBody (a cut form is not the form the
// user sent).
Result<Values> ParsePostForm(const Request& req);

// The body's fields (as ParsePostForm) followed by the query's, so Get
// prefers the body. Fails when either does not parse.
Result<Values> ParseForm(const Request& req);

// The value of the first cookie named `name` in the "Cookie" headers, with
// surrounding double quotes removed; nullopt when there is none. Pairs with
// an invalid name or value are skipped.
std::optional<std::string> CookieValue(const Headers& headers, std::string_view name);

enum class SameSite { kUnset, kLax, kStrict, kNone };

// A cookie to set. maxAge: unset writes no Max-Age; 0 or less writes
// "Max-Age=0", which deletes the cookie.
struct Cookie {
  std::string name;
  std::string value;
  std::string path;
  std::string domain;
  std::optional<int64_t> maxAge;
  bool httpOnly = false;
  bool secure = false;
  SameSite sameSite = SameSite::kUnset;
};

// The Set-Cookie value: "name=value; Path=/; Max-Age=43200; HttpOnly;
// Secure; SameSite=Strict" with the attributes that are set, in this order
// (Domain after Path). Fails on a name that is not a token, and on a value,
// path or domain with characters a cookie cannot carry (control characters,
// blanks in the value, ";", quotes, backslashes) instead of quietly changing
// them.
Result<std::string> FormatSetCookie(const Cookie& c);

// Adds a "Set-Cookie" header built by FormatSetCookie; on failure nothing is
// added.
[[nodiscard]] Result<void> SetCookie(Headers& headers, const Cookie& c);

}  // namespace tb::http
