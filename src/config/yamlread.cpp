#include "config/yamlread.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <set>

#include "base/text.h"

namespace tb::config::yaml {

Result<YAML::Node> Parse(std::string_view text) {
  try {
    return YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return Fail("regel " + std::to_string(e.mark.line + 1) + ", kolom " +
                std::to_string(e.mark.column + 1) + ": " + e.msg);
  } catch (const std::exception& e) {
    return Fail(std::string(e.what()));
  }
}

std::string Line(const YAML::Node& n) {
  return "regel " + std::to_string(n.Mark().line + 1);
}

Result<void> ForEachPair(const YAML::Node& node, std::string_view name,
                         const std::function<Result<void>(const Pair& pair)>& fn) {
  const std::string prefix = name.empty() ? "" : std::string(name) + ": ";
  if (!node.IsDefined() || node.IsNull()) return {};
  if (!node.IsMap()) {
    return Fail(Line(node) + ": " + prefix + "verwacht regels van de vorm sleutel: waarde");
  }
  std::set<std::string, std::less<>> seen;
  for (const auto& it : node) {
    // Copies: the iterator hands out temporaries.
    Pair pair{.key = {}, .keyNode = it.first, .value = it.second};
    const YAML::Node& k = pair.keyNode;
    if (k.IsScalar()) {
      pair.key = k.Scalar();
    } else if (!name.empty() || !k.IsNull()) {
      return Fail(Line(k) + ": " + prefix + "een sleutel moet een tekst zijn");
    }
    // Two values for one key would make it unclear which one counts.
    if (!seen.insert(pair.key).second) {
      return Fail(Line(k) + ": " + prefix + "sleutel " + Quote(pair.key) + " komt twee keer voor");
    }
    TB_TRY(fn(pair));
  }
  return {};
}

namespace {

// The plain forms that YAML 1.1 or 1.2 readers resolve to null, booleans,
// integers, floats (sexagesimal ones included) and time stamps. Each check
// walks the text once from the left without backtracking: the text may be
// a long value from outside, so no matcher that recurses or backtracks per
// character may see it.

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isDigitOrUnderscore(char c) {
  return isDigit(c) || c == '_';
}

// The number of characters from i on that satisfy pred.
template <class Pred>
std::size_t run(std::string_view s, std::size_t i, Pred pred) {
  std::size_t j = i;
  while (j < s.size() && pred(s[j])) ++j;
  return j - i;
}

// i past an optional + or - at i.
std::size_t skipSign(std::string_view s, std::size_t i) {
  return i < s.size() && (s[i] == '+' || s[i] == '-') ? i + 1 : i;
}

bool isKeyword(std::string_view s) {
  static constexpr std::string_view kWords[] = {
      "~",  "null", "Null", "NULL", "y",    "Y",    "yes",  "Yes",   "YES",   "n",
      "N",  "no",   "No",   "NO",   "true", "True", "TRUE", "false", "False", "FALSE",
      "on", "On",   "ON",   "off",  "Off",  "OFF",  "<<",   "="};
  return std::ranges::find(kWords, s) != std::end(kWords);
}

// [-+]? then 0b[01_]+, 0o[0-7_]+ or 0x[0-9a-fA-F_]+.
bool isPrefixedInteger(std::string_view s) {
  s.remove_prefix(skipSign(s, 0));
  if (s.size() < 3 || s[0] != '0') return false;
  std::string_view digits = s.substr(2);
  auto all = [&](auto pred) { return std::ranges::all_of(digits, pred); };
  switch (s[1]) {
    case 'b':
      return all([](char c) { return c == '0' || c == '1' || c == '_'; });
    case 'o':
      return all([](char c) { return (c >= '0' && c <= '7') || c == '_'; });
    case 'x':
      return all([](char c) {
        return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '_';
      });
    default:
      return false;
  }
}

// [-+]? then .[0-9]+ or [0-9][0-9_]*(.[0-9_]*)?, then an optional
// [eE][-+]?[0-9]+. Decimal integers are the case without point and exponent.
bool isDecimal(std::string_view s) {
  std::size_t i = skipSign(s, 0);
  if (i < s.size() && s[i] == '.') {
    std::size_t n = run(s, i + 1, isDigit);
    if (n == 0) return false;
    i += 1 + n;
  } else {
    if (i == s.size() || !isDigit(s[i])) return false;
    i += 1 + run(s, i + 1, isDigitOrUnderscore);
    if (i < s.size() && s[i] == '.') i += 1 + run(s, i + 1, isDigitOrUnderscore);
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    i = skipSign(s, i + 1);
    std::size_t n = run(s, i, isDigit);
    if (n == 0) return false;
    i += n;
  }
  return i == s.size();
}

// [-+]?.(inf|Inf|INF) or .(nan|NaN|NAN).
bool isInfOrNaN(std::string_view s) {
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  s.remove_prefix(skipSign(s, 0));
  return s == ".inf" || s == ".Inf" || s == ".INF";
}

// [-+]?[0-9][0-9_]* then one or more groups :[0-5]?[0-9], then an optional
// .[0-9_]*. A group of two digits is the only way on when a second digit
// follows, since a group must end at ':', '.' or the end.
bool isSexagesimal(std::string_view s) {
  std::size_t i = skipSign(s, 0);
  if (i == s.size() || !isDigit(s[i])) return false;
  i += 1 + run(s, i + 1, isDigitOrUnderscore);
  bool group = false;
  while (i < s.size() && s[i] == ':') {
    ++i;
    if (i == s.size() || !isDigit(s[i])) return false;
    if (i + 1 < s.size() && isDigit(s[i + 1])) {
      if (s[i] > '5') return false;
      i += 2;
    } else {
      i += 1;
    }
    group = true;
  }
  if (!group) return false;
  if (i < s.size() && s[i] == '.') i += 1 + run(s, i + 1, isDigitOrUnderscore);
  return i == s.size();
}

// [0-9]{4}-[0-9]{1,2}-[0-9]{1,2} at the start, and no line break after it.
bool startsWithDate(std::string_view s) {
  if (s.size() < 8 || run(s, 0, isDigit) < 4 || s[4] != '-') return false;
  std::size_t month = run(s.substr(0, 7), 5, isDigit);  // one or two digits
  std::size_t i = 5 + month;
  if (month == 0 || i >= s.size() || s[i] != '-') return false;
  ++i;
  if (i == s.size() || !isDigit(s[i])) return false;
  return s.find_first_of("\n\r", i) == std::string_view::npos;
}

}  // namespace

bool ReadsAsNonString(std::string_view s) {
  return s.empty() || isKeyword(s) || isPrefixedInteger(s) || isDecimal(s) || isInfOrNaN(s) ||
         isSexagesimal(s) || startsWithDate(s);
}

namespace {

void emitString(YAML::Emitter& e, const std::string& s) {
  // The emitter already quotes what cannot be plain (": ", leading
  // indicators, blanks at the ends); the typed look-alikes are left to us.
  if (ReadsAsNonString(s) || TrimSpace(s).size() != s.size()) e << YAML::DoubleQuoted;
  e << s;
}

bool validUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    if (r.rune < 0) return false;
    i += r.width;
  }
  return true;
}

}  // namespace

Result<std::string> EmitStringMap(const std::map<std::string, std::string>& m) {
  // The emitter writes a byte that is not UTF-8 as U+FFFD: the file would
  // then hold another value than the one that was accepted.
  for (const auto& [k, v] : m) {
    if (!validUTF8(k)) return Fail("sleutel " + Quote(k) + " is geen geldige UTF-8");
    if (!validUTF8(v)) return Fail(k + ": " + Quote(v) + " is geen geldige UTF-8");
  }
  try {
    YAML::Emitter e;
    e << YAML::BeginMap;
    for (const auto& [k, v] : m) {
      e << YAML::Key;
      emitString(e, k);
      e << YAML::Value;
      emitString(e, v);
    }
    e << YAML::EndMap;
    if (!e.good()) return Fail(e.GetLastError());
    return std::string(e.c_str()) + "\n";
  } catch (const std::exception& ex) {
    return Fail(std::string(ex.what()));
  }
}

}  // namespace tb::config::yaml
