/*
 * Turns the texts a browser sends into keys and values, and cookies back into header lines.
 * Queries and form bodies share one parser, parsePairs, whose strict flag separates ParseQuery,
 * ParsePostForm and ParseForm, which fail on a bad pair, from QueryOf, which skips it. The pairs
 * land in a Values in the order they were read, and Get depends on that order. Cookies take their
 * own path: CookieValue skips what it can't read, while FormatSetCookie refuses to write a cookie
 * with a bad part.
 */
#include "http/forms.h"

#include <algorithm>

#include "base/text.h"

namespace tb::http {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isTokenChar(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar);
}

// The bytes a cookie value may hold when it is read: printable ASCII without
// the quote, ";" and backslash. Blanks and commas are tolerated on reading,
// as browsers send them, but never written.
bool cookieValueByte(char c, bool writing) {
  // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it is
  // unsigned they fail the second. Non-ASCII text is refused either way.
  if (c < 0x20 || c >= 0x7f || c == '"' || c == ';' || c == '\\') return false;
  if (writing && (c == ' ' || c == ',')) return false;
  return true;
}

// Path and domain attributes: printable ASCII without ";".
bool attrByte(char c) {
  return c >= 0x20 && c < 0x7f && c != ';';
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Parses pairs into `out`; with `strict` the first bad pair fails the whole
// text, otherwise bad pairs are skipped.
Result<void> parsePairs(std::string_view raw, bool strict, Values& out) {
  while (!raw.empty()) {
    std::size_t amp = raw.find('&');
    // Without a "&" amp is npos, and substr then takes all that is left.
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty()) continue;
    // Tested before decoding, so an escaped "%3B" is ordinary data in a key or value.
    if (pair.find(';') != std::string_view::npos) {
      if (strict) return Fail("ongeldig scheidingsteken ';' in query");
      continue;
    }
    // The first "=" divides the pair: "a=b=c" gives the key "a" and the value "b=c".
    std::size_t eq = pair.find('=');
    auto key = PercentDecode(pair.substr(0, eq), true);
    auto value = PercentDecode(
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!key || !value) {
      if (strict) return Fail(!key ? key.error() : value.error());
      continue;
    }
    // In strict mode the pairs before a bad one are already in out when the call fails; the
    // callers return the error and drop them.
    out.Add(*key, *value);
  }
  return {};
}

bool isFormBody(const Request& req) {
  if (req.method != "POST" && req.method != "PUT" && req.method != "PATCH") return false;
  // A named string, because type below is a view and needs text that outlives this statement.
  std::string header = req.headers.Get("Content-Type");
  std::string_view type = header;
  type = trimBlanks(type.substr(0, type.find(';')));
  return EqualFold(type, "application/x-www-form-urlencoded");
}

}  // namespace

Result<std::string> PercentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the text: for "%41" i + 2 is 2 and the size 3, while "%4" is
      // too short and fails.
      int hi = i + 2 < s.size() ? hexValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? hexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        return Fail("ongeldige escape " +
                    Quote(s.substr(i, std::min<std::size_t>(3, s.size() - i))));
      }
      // The decoded byte goes straight to out and is not looked at again, so "%2B" gives a "+"
      // even with plusIsSpace, and "%2541" gives "%41".
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string Values::Get(std::string_view key) const {
  for (const auto& [k, v] : items_) {
    if (k == key) return v;
  }
  return {};
}

bool Values::Has(std::string_view key) const {
  return std::any_of(items_.begin(), items_.end(), [&](const auto& kv) { return kv.first == key; });
}

std::vector<std::string> Values::All(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : items_) {
    if (k == key) out.push_back(v);
  }
  return out;
}

void Values::Add(std::string_view key, std::string_view value) {
  items_.emplace_back(std::string(key), std::string(value));
}

Result<Values> ParseQuery(std::string_view rawQuery) {
  Values v;
  TB_TRY(parsePairs(rawQuery, true, v));
  return v;
}

Values QueryOf(const Request& req) {
  Values v;
  (void)parsePairs(req.query, false, v);  // lenient: cannot fail
  return v;
}

Result<Values> ParsePostForm(const Request& req) {
  Values v;
  // The method and content type are judged before bodyCut, so an oversized body of another kind
  // gives empty fields, not an error.
  if (!isFormBody(req)) return v;
  if (req.bodyCut) return Fail("formulier is te groot");
  if (auto r = parsePairs(req.body, true, v); !r) return Fail("formulier", r.error());
  return v;
}

Result<Values> ParseForm(const Request& req) {
  auto v = ParsePostForm(req);
  if (!v) return v;
  // The query's pairs are appended to the body's: with the body "a=1" and the query "a=2", Get
  // gives "1" and All gives both.
  if (auto r = parsePairs(req.query, true, *v); !r) return Fail("query", r.error());
  return v;
}

std::optional<std::string> CookieValue(const Headers& headers, std::string_view name) {
  for (const auto& [k, line] : headers.All()) {
    if (!EqualFold(k, "Cookie")) continue;
    std::string_view rest = line;
    while (!rest.empty()) {
      std::size_t semi = rest.find(';');
      std::string_view part = trimBlanks(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      std::size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view n = part.substr(0, eq);
      std::string_view v = part.substr(eq + 1);
      if (!isToken(n)) continue;
      // The size test keeps a lone quote from counting as both the opening and the closing one.
      // Such a quote then fails the check below, as does one inside the value.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      if (!std::all_of(v.begin(), v.end(), [](char c) { return cookieValueByte(c, false); })) {
        continue;
      }
      // Cookie names compare exactly, case included, unlike the header's name. A namesake with a
      // bad value was passed over above, so a later one can still be found.
      if (n == name) return std::string(v);
    }
  }
  return std::nullopt;
}

Result<std::string> FormatSetCookie(const Cookie& c) {
  if (!isToken(c.name)) return Fail("ongeldige cookienaam " + Quote(c.name));
  // An empty value passes this check and is written as "name=".
  if (!std::all_of(c.value.begin(), c.value.end(),
                   [](char ch) { return cookieValueByte(ch, true); })) {
    return Fail("ongeldige waarde voor cookie " + c.name);
  }
  // A ";" in either text would end the attribute and start another one in the header line.
  if (!std::all_of(c.path.begin(), c.path.end(), attrByte) ||
      !std::all_of(c.domain.begin(), c.domain.end(), attrByte)) {
    return Fail("ongeldig pad of domein voor cookie " + c.name);
  }
  std::string out = c.name + "=" + c.value;
  if (!c.path.empty()) out += "; Path=" + c.path;
  if (!c.domain.empty()) out += "; Domain=" + c.domain;
  if (c.maxAge) out += "; Max-Age=" + std::to_string(std::max<int64_t>(*c.maxAge, 0));
  if (c.httpOnly) out += "; HttpOnly";
  if (c.secure) out += "; Secure";
  switch (c.sameSite) {
    case SameSite::kUnset:
      break;
    case SameSite::kLax:
      out += "; SameSite=Lax";
      break;
    case SameSite::kStrict:
      out += "; SameSite=Strict";
      break;
    case SameSite::kNone:
      out += "; SameSite=None";
      break;
  }
  return out;
}

Result<void> SetCookie(Headers& headers, const Cookie& c) {
  auto line = FormatSetCookie(c);
  if (!line) return Fail(line.error());
  headers.Add("Set-Cookie", *line);
  return {};
}

}  // namespace tb::http
