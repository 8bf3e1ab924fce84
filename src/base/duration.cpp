/*
 * Converts between nanosecond counts and their text forms. Parsing adds up number-and-unit terms,
 * in any order, as an unsigned magnitude and applies the sign last. Formatting also starts from
 * the magnitude, peels digits off the low end into a reversed buffer and flips it at the end. The
 * compact form tries whole units from large to small before falling back on the standard form.
 */
#include "base/duration.h"

#include <array>
#include <cstdint>

#include "base/text.h"

namespace tb {

namespace {

// The magnitude of the lowest int64_t, one more than that of the highest, so a total of exactly
// this is accepted only with a minus sign.
constexpr uint64_t kLimit = uint64_t{1} << 63;

struct Unit {
  std::string_view name;
  uint64_t ns;
};
constexpr std::array<Unit, 8> kUnits{{{"ns", 1},
                                      {"us", 1000},
                                      {"\u00b5s", 1000},  // micro sign
                                      {"\u03bcs", 1000},  // Greek mu
                                      {"ms", 1000000},
                                      {"s", 1000000000},
                                      {"m", 60000000000},
                                      {"h", 3600000000000}}};

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

Result<Duration> ParseStdDuration(std::string_view text) {
  auto invalid = [&] { return Fail("ongeldige duur " + Quote(text)); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign is gone, so "-0" and "+0" pass as well; other numbers need a unit.
  if (s == "0") return Duration{0};
  if (s.empty()) return invalid();
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalid();
    // Whole part.
    uint64_t v = 0;
    std::size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      if (v > kLimit / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction: digits beyond what fits are dropped, not an error.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      std::size_t j = 0;
      for (; j < s.size() && isDigit(s[j]); ++j) {
        // Keeps walking over surplus digits so that the unit behind them is still found, while f
        // and scale stay as they were.
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // Digits on one side of the point are enough: "1.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return invalid();
    // Unit.
    std::size_t u = 0;
    while (u < s.size() && s[u] != '.' && !isDigit(s[u])) ++u;
    if (u == 0) return invalid();
    std::string_view name = s.substr(0, u);
    s.remove_prefix(u);
    const Unit* unit = nullptr;
    for (const Unit& candidate : kUnits) {
      if (candidate.name == name) unit = &candidate;
    }
    if (unit == nullptr) return invalid();
    if (v > kLimit / unit->ns) return invalid();
    v *= unit->ns;
    if (f > 0) {
      // For 1.5h, v is already 3600000000000 and f is 5 with scale 10, so this adds 1800000000000.
      // The cast drops what is below a nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit->ns) / scale));
      if (v > kLimit) return invalid();
    }
    total += v;
    if (total > kLimit) return invalid();
  }
  if (neg) return Duration{static_cast<int64_t>(0 - total)};
  if (total > kLimit - 1) return invalid();
  return Duration{static_cast<int64_t>(total)};
}

namespace {

// Appends v's low `prec` decimal digits as a fraction, without trailing zeros
// and without the point when they are all zero; returns v without them.
uint64_t appendFrac(std::string& rev, uint64_t v, int prec) {
  // With v 1200 and prec 3, the two low zeros are skipped, 2 and the point are appended, and 1 is
  // returned.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) rev.push_back(static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) rev.push_back('.');
  return v;
}

void appendInt(std::string& rev, uint64_t v) {
  do {
    rev.push_back(static_cast<char>('0' + v % 10));
    v /= 10;
  } while (v > 0);
}

}  // namespace

std::string FormatStdDuration(Duration d) {
  int64_t n = d.count();
  bool neg = n < 0;
  // Subtracting after the cast keeps the lowest int64_t well defined; negating n itself would
  // overflow.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  // Built back to front, then reversed.
  std::string rev;
  if (u < 1000000000) {
    if (u == 0) return "0s";
    int prec = 0;
    rev.push_back('s');
    if (u < 1000) {
      rev.push_back('n');
    } else if (u < 1000000) {
      prec = 3;
      rev.append("\xb5\xc2");  // "µ", reversed
    } else {
      prec = 6;
      rev.push_back('m');
    }
    u = appendFrac(rev, u, prec);
    appendInt(rev, u);
  } else {
    rev.push_back('s');
    u = appendFrac(rev, u, 9);
    // Zero seconds and minutes are still written below a larger unit: 3600 seconds give 1h0m0s.
    appendInt(rev, u % 60);
    u /= 60;
    if (u > 0) {
      rev.push_back('m');
      appendInt(rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev.push_back('h');
        appendInt(rev, u);
      }
    }
  }
  if (neg) rev.push_back('-');
  return std::string(rev.rbegin(), rev.rend());
}

std::string FormatCompactDuration(Duration d) {
  using namespace std::chrono_literals;
  constexpr Duration kDay = 24h;
  // 48h becomes 2d but 24h stays 24h. Negative spans fail the second test, so -48h is written in
  // hours.
  if (d % kDay == Duration{0} && d >= 2 * kDay) return std::to_string(d / kDay) + "d";
  if (d == Duration{0}) return "0s";
  if (d % 1h == Duration{0}) return std::to_string(d / 1h) + "h";
  if (d % 1min == Duration{0}) return std::to_string(d / 1min) + "m";
  if (d % 1s == Duration{0}) return std::to_string(d / 1s) + "s";
  return FormatStdDuration(d);
}

}  // namespace tb
