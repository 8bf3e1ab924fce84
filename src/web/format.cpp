#include "web/format.h"

#include <fmt/format.h>

#include <ctime>

#include "base/percent.h"

namespace tb::web {

std::string HumanBytes(int64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  static constexpr char kUnits[] = "KMGTPE";
  int64_t div = 1024;
  int unit = 0;
  for (int64_t q = n / 1024; q >= 1024; q /= 1024) {
    div *= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}iB", static_cast<double>(n) / static_cast<double>(div),
                     kUnits[unit]);
}

std::string EscapePathSegment(std::string_view s) {
  return PercentEncode(s);
}

std::string When(Time t) {
  if (t.IsZero()) return "nog niet";
  std::time_t secs = static_cast<std::time_t>(t.UnixSeconds());
  std::tm local{};
  if (::localtime_r(&secs, &local) == nullptr) {
    // Beyond what the C library can convert: UTC from our own calendar.
    CivilTime c = ToCivil(t);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} +00:00", c.year, c.month, c.day, c.hour,
                       c.minute, c.second);
  }
  // The offset goes with every time: the reader may sit in another zone
  // than the machine, and a summer-time change makes bare times ambiguous.
  long off = local.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} {}{:02}:{:02}", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                     sign, off / 3600, off % 3600 / 60);
}

}  // namespace tb::web
