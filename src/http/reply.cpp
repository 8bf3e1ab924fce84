/*
 * Turns a handler's Response into the bytes and file range that go on the wire. Finish is the
 * entry: prepareFile first settles a file reply (opening, conditions, range), then the headers are
 * checked, the body's length is fixed and the head is written. A reply that can't be sent is
 * replaced by a plain 500 that starts again from the decorate headers. The date functions and
 * ParseRange serve the file part, and the date formatter also fills the Date header.
 */
#include "http/reply.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/error.h"
#include "base/text.h"

namespace tb::http::detail {

namespace {

// The order counts: FormatHTTPDate indexes this table with Sunday as 0.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, int m, int d) {
  // The year is taken to begin in March, which puts the leap day at its end; January and February
  // belong to the year before. For 1970-01-01 that gives y 1969, era 4, yoe 369, doy 306 and doe
  // 135080, and 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  // Division truncates towards zero, so a negative year is shifted first to round down; yoe then
  // stays within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// A cursor over a date text; every step fails by setting ok to false.
struct Scan {
  std::string_view s;
  bool ok = true;

  void Lit(std::string_view lit) {
    if (ok && s.starts_with(lit)) {
      s.remove_prefix(lit.size());
    } else {
      ok = false;
    }
  }
  // Reads up to maxDigits digits. A digit beyond them stays in the text and makes the next literal
  // fail. The callers ask for four digits at most, so v can't overflow; after a failure the number
  // returned means nothing.
  int Num(std::size_t minDigits, std::size_t maxDigits) {
    std::size_t n = 0;
    int v = 0;
    while (ok && n < s.size() && n < maxDigits && s[n] >= '0' && s[n] <= '9') {
      v = v * 10 + (s[n] - '0');
      ++n;
    }
    if (n < minDigits) ok = false;
    if (ok) s.remove_prefix(n);
    return v;
  }
  // Gives the zero-based index of the name the text starts with. With the short names "Sunday"
  // matches as "Sun", and the "day" left over fails at the next literal, which sends the text on
  // to the long form. The weekday is not compared with the date.
  template <std::size_t N>
  int OneOf(const std::array<std::string_view, N>& names) {
    for (std::size_t i = 0; ok && i < N; ++i) {
      if (s.starts_with(names[i])) {
        s.remove_prefix(names[i].size());
        return static_cast<int>(i);
      }
    }
    ok = false;
    return 0;
  }
};

// month counts from 0, as OneOf gives it. Second 60, a leap second, is let through and comes out
// as the first second of the next minute. Hours, minutes and seconds need no lower bound, since
// Num reads no sign.
std::optional<int64_t> seconds(bool ok, int64_t year, int month, int day, int h, int m, int s) {
  if (!ok || month < 0 || month > 11 || day < 1 || day > 31 || h > 23 || m > 59 || s > 60) {
    return std::nullopt;
  }
  return daysFromCivil(year, month + 1, day) * 86400 + h * 3600 + m * 60 + s;
}

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool validField(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!isTokenChar(c)) return false;
  }
  // A line break would end the header line early and let the rest pass for another header. The
  // length 3 is given because the view would otherwise end at the NUL and not search for it.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// The Date header text of the current second, made once per second and thread.
const std::string& dateNow() {
  // One copy per thread needs no lock. The reference returned is good until the same thread calls
  // again in a later second.
  thread_local int64_t cachedSec = -1;
  thread_local std::string cached;
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  if (now != cachedSec) {
    cachedSec = now;
    cached = FormatHTTPDate(now);
  }
  return cached;
}

std::optional<uint64_t> parseUint(std::string_view s) {
  // The largest number of 19 digits is below 2^64, so the sum can't overflow. Longer texts are
  // refused, even when they begin with zeros.
  if (s.empty() || s.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A replacement reply made by the transport, carrying the decorate headers.
Response fresh(const std::function<void(Headers&)>& decorate) {
  Response r;
  if (decorate) decorate(r.headers);
  return r;
}

// Opens and checks the file of a file reply; on success `out` holds the file
// and its range, and `res` the status and headers. Otherwise `res` is the
// error reply.
void prepareFile(const ReplyContext& ctx, Response& res, WireReply& out,
                 const std::function<void(Headers&)>& decorate, Logger* log) {
  std::string path = *res.file;
  res.file.reset();
  res.body.clear();
  // The file's Content-Disposition goes, or a browser might save the error text under the file's
  // name.
  auto gone = [&] {
    res.headers.Remove("Content-Disposition");
    NotFound(res);
  };
  // O_NONBLOCK: a FIFO planted in place of the file must not block the open.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    // Kept at once, since later calls may change errno. ELOOP is what O_NOFOLLOW gives for a
    // symbolic link at the last component.
    int e = errno;
    if (e == ENOENT || e == ENOTDIR || e == ELOOP) return gone();
    if (e == EACCES || e == EPERM) {
      res.headers.Remove("Content-Disposition");
      return PlainText(res, 403, "403 Forbidden");
    }
    if (log != nullptr)
      log->Error("HTTP: bestand openen mislukt", {{"err", SysError("open", path, e)}});
    // Unlike the 403 and 404 above, this reply also drops the headers the handler had set.
    res = fresh(decorate);
    return PlainText(res, 500, "500 Internal Server Error");
  }
  struct stat st {};
  // Asked of the open descriptor, not of the path, so the answer is about the very file that will
  // be read.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return gone();
  uint64_t size = static_cast<uint64_t>(st.st_size);
  int64_t mtime = st.st_mtim.tv_sec;

  if (mtime > 0) res.headers.Set("Last-Modified", FormatHTTPDate(mtime));
  if (!res.headers.Has("Content-Type")) res.headers.Set("Content-Type", "application/octet-stream");
  res.headers.Set("Accept-Ranges", "bytes");

  const Headers* rq = ctx.request;
  if (ctx.conditional && rq != nullptr) {
    // Without entity tags only "*" can match If-None-Match; when it is sent,
    // If-Modified-Since is ignored, as both together mean the tag decides.
    if (rq->Has("If-None-Match")) {
      if (trim(rq->Get("If-None-Match")) == "*") {
        res.status = 304;
        res.headers.Remove("Content-Type");
        return;
      }
    } else if (rq->Has("If-Modified-Since") && mtime > 0) {
      auto since = ParseHTTPDate(rq->Get("If-Modified-Since"));
      // Both sides are whole seconds, and a date later than the file's also counts as unchanged. A
      // date that does not parse is ignored and the file is sent.
      if (since && mtime <= *since) {
        res.status = 304;
        res.headers.Remove("Content-Type");
        return;
      }
    }
  }

  // Left as constructed, this is the same answer ParseRange gives for the whole file.
  RangeAnswer range;
  if (ctx.conditional && rq != nullptr && rq->Has("Range")) {
    bool apply = true;
    if (rq->Has("If-Range")) {
      // Only a date can match: there are no entity tags. A date validator is
      // strong only when it is exactly the modification time.
      auto date = ParseHTTPDate(trim(rq->Get("If-Range")));
      // Equal, not merely later: the client wants to complete a part it already holds, which fits
      // only the same contents. Without a match the Range is ignored and the whole file goes out
      // with 200.
      apply = date && *date == mtime;
    }
    if (apply) range = ParseRange(rq->Get("Range"), size);
  }
  switch (range.kind) {
    case RangeAnswer::kFull:
      res.status = 200;
      out.offset = 0;
      out.length = size;
      break;
    case RangeAnswer::kPart:
      res.status = 206;
      out.offset = range.offset;
      out.length = range.length;
      // The last position is inclusive: offset 0 and length 500 of 1234 bytes read "bytes
      // 0-499/1234". ParseRange gives a part at least one byte, so the subtraction can't wrap.
      res.headers.Set("Content-Range", "bytes " + std::to_string(range.offset) + "-" +
                                           std::to_string(range.offset + range.length - 1) + "/" +
                                           std::to_string(size));
      break;
    case RangeAnswer::kUnsatisfiable:
      res.headers.Remove("Content-Disposition");
      res.headers.Remove("Accept-Ranges");
      PlainText(res, 416, "Range Not Satisfiable");
      // The star stands for no range; the size tells the client what it may ask for.
      res.headers.Set("Content-Range", "bytes */" + std::to_string(size));
      return;
  }
  // Handed over last: the replies that returned earlier leave out.file unset, and Finish then
  // sends their body, if they may have one.
  out.file = std::move(fd);
}

}  // namespace

std::string_view Reason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Content Too Large";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 422:
      return "Unprocessable Content";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 507:
      return "Insufficient Storage";
    // A status not listed keeps its own number and gets this neutral phrase.
    default:
      return "Status";
  }
}

std::string FormatHTTPDate(int64_t unixSeconds) {
  int64_t days = unixSeconds / 86400;
  int64_t secs = unixSeconds % 86400;
  // The remainder of a time before 1970 is negative. For -1 it becomes second 86399 of day -1,
  // which is 1969-12-31 23:59:59.
  if (secs < 0) {
    secs += 86400;
    days -= 1;
  }
  // civil_from_days
  int64_t z = days + 719468;
  // The reverse of daysFromCivil. Day 9075 gives z 728543, era 4, doe 144155, yoe 394 and doy 250;
  // then mp is 8, counted from March, and the result is 6 November 1994.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the year that began in March, so the calendar year is one higher.
  if (m <= 2) ++y;
  // days % 7 lies between -6 and 6, so adding 11 keeps the sum positive; modulo 7 it is the same
  // as 4, the index of Thursday. Day -1 gives 10 % 7, which is 3, a Wednesday.
  int64_t wday = ((days % 7) + 11) % 7;  // 1970-01-01 was a Thursday
  char buf[64];
  // The names come from the tables because strftime would follow the locale. They are literals
  // ending in NUL, which is what makes data() usable with %s.
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04lld %02d:%02d:%02d GMT",
                kDays[static_cast<std::size_t>(wday)].data(), static_cast<int>(d),
                kMonths[static_cast<std::size_t>(m - 1)].data(), static_cast<long long>(y),
                static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
                static_cast<int>(secs % 60));
  return buf;
}

// Tries three notations, each with a new Scan from the start of the text. After a failed step the
// later ones change nothing, so ok is looked at once, at the end. Text left over also fails, and a
// notation that fits but holds an impossible time gives nullopt without trying the others.
std::optional<int64_t> ParseHTTPDate(std::string_view text) {
  {  // IMF-fixdate: Sun, 06 Nov 1994 08:49:37 GMT
    Scan s{text};
    s.OneOf(kDays);
    s.Lit(", ");
    int day = s.Num(2, 2);
    s.Lit(" ");
    int mon = s.OneOf(kMonths);
    s.Lit(" ");
    int year = s.Num(4, 4);
    s.Lit(" ");
    int h = s.Num(2, 2);
    s.Lit(":");
    int mi = s.Num(2, 2);
    s.Lit(":");
    int se = s.Num(2, 2);
    s.Lit(" GMT");
    if (s.ok && s.s.empty()) return seconds(true, year, mon, day, h, mi, se);
  }
  {  // RFC 850: Sunday, 06-Nov-94 08:49:37 GMT
    Scan s{text};
    s.OneOf(kLongDays);
    s.Lit(", ");
    int day = s.Num(2, 2);
    s.Lit("-");
    int mon = s.OneOf(kMonths);
    s.Lit("-");
    int yy = s.Num(2, 2);
    s.Lit(" ");
    int h = s.Num(2, 2);
    s.Lit(":");
    int mi = s.Num(2, 2);
    s.Lit(":");
    int se = s.Num(2, 2);
    s.Lit(" GMT");
    // Two-digit years: the nearest century that is not more than 50 years ahead.
    int year = yy < 70 ? 2000 + yy : 1900 + yy;
    if (s.ok && s.s.empty()) return seconds(true, year, mon, day, h, mi, se);
  }
  {  // asctime: Sun Nov  6 08:49:37 1994
    Scan s{text};
    s.OneOf(kDays);
    s.Lit(" ");
    int mon = s.OneOf(kMonths);
    s.Lit(" ");
    // A day below 10 is padded with a blank, so "Nov  6" has a second one to skip.
    if (s.ok && s.s.starts_with(' ')) s.s.remove_prefix(1);
    int day = s.Num(1, 2);
    s.Lit(" ");
    int h = s.Num(2, 2);
    s.Lit(":");
    int mi = s.Num(2, 2);
    s.Lit(":");
    int se = s.Num(2, 2);
    s.Lit(" ");
    int year = s.Num(4, 4);
    if (s.ok && s.s.empty()) return seconds(true, year, mon, day, h, mi, se);
  }
  return std::nullopt;
}

// A header that is empty, in another unit or lists several ranges gets the whole file; a malformed
// or unreachable range is unsatisfiable. With a size of 1000, "bytes=0-499" gives offset 0 and
// length 500, and "bytes=-200" gives offset 800 and length 200.
RangeAnswer ParseRange(std::string_view header, uint64_t size) {
  RangeAnswer full;
  RangeAnswer bad;
  bad.kind = RangeAnswer::kUnsatisfiable;
  header = trim(header);
  if (header.empty()) return full;
  std::size_t eq = header.find('=');
  if (eq == std::string_view::npos) return bad;
  if (trim(header.substr(0, eq)) != "bytes") return full;  // a unit we do not know
  std::string_view spec = trim(header.substr(eq + 1));
  // Several ranges are answered with the whole file, which a client must
  // accept; a multipart reply is not worth its code here.
  if (spec.find(',') != std::string_view::npos) return full;
  std::size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return bad;
  std::string_view first = trim(spec.substr(0, dash));
  std::string_view last = trim(spec.substr(dash + 1));
  RangeAnswer r;
  r.kind = RangeAnswer::kPart;
  if (first.empty()) {  // suffix: the last n bytes
    auto n = parseUint(last);
    if (!n || *n == 0 || size == 0) return bad;
    // A suffix longer than the file is cut to its size and still answered as a part, from offset
    // 0.
    r.length = std::min(*n, size);
    r.offset = size - r.length;
    return r;
  }
  auto a = parseUint(first);
  // This also refuses an empty file, so size - 1 below can't wrap.
  if (!a || *a >= size) return bad;
  r.offset = *a;
  if (last.empty()) {
    r.length = size - *a;
    return r;
  }
  auto b = parseUint(last);
  if (!b || *b < *a) return bad;
  // An end beyond the file is moved to its last byte: "990-2000" of 1000 bytes gives length 10.
  r.length = std::min(*b, size - 1) - *a + 1;
  return r;
}

WireReply Finish(const ReplyContext& ctx, Response res,
                 const std::function<void(Headers&)>& decorate, Logger* log) {
  WireReply out;
  // Done before the checks, because it decides the status and adds headers of its own.
  if (res.file) prepareFile(ctx, res, out, decorate, log);

  bool valid = res.status >= 100 && res.status <= 999;
  for (const auto& [k, v] : res.headers.All()) {
    // The loop goes on after a bad header, so that each one is logged.
    if (!validField(k, v)) {
      valid = false;
      if (log != nullptr) log->Error("HTTP: ongeldige header in antwoord", {{"header", k}});
    }
  }
  if (!valid) {
    if (log != nullptr && (res.status < 100 || res.status > 999)) {
      log->Error("HTTP: ongeldige status in antwoord", {{"status", res.status}});
    }
    res = fresh(decorate);
    PlainText(res, 500, "500 Internal Server Error");
    // The error text must go out, and a file still open would take its place.
    out.file.reset();
  }
  // Removed after a possible replacement, so that those from decorate go too. The framing headers
  // are written below from what is really sent; a second, different length would confuse the
  // client.
  res.headers.Remove("Content-Length");
  res.headers.Remove("Transfer-Encoding");
  res.headers.Remove("Connection");

  // These statuses end at the blank line after the head. On a connection that stays open, bytes
  // after it would be read as the start of the next reply.
  bool noBody = res.status < 200 || res.status == 204 || res.status == 304;
  // Taken before a HEAD request drops the content, so its Content-Length is the one a GET would
  // get.
  uint64_t length = out.file.get() >= 0 ? out.length : res.body.size();
  if (noBody) {
    length = 0;
    out.file.reset();
    res.body.clear();
  }

  std::string& h = out.head;
  h.reserve(256);
  h += "HTTP/1.1 ";
  h += std::to_string(res.status);
  h += ' ';
  h += Reason(res.status);
  h += "\r\n";
  for (const auto& [k, v] : res.headers.All()) {
    h += k;
    h += ": ";
    h += v;
    h += "\r\n";
  }
  if (!res.headers.Has("Date")) {
    h += "Date: ";
    h += dateNow();
    h += "\r\n";
  }
  if (!noBody) {
    h += "Content-Length: ";
    h += std::to_string(length);
    h += "\r\n";
  }
  if (ctx.close) {
    h += "Connection: close\r\n";
  } else if (ctx.keepAliveHeader) {
    h += "Connection: keep-alive\r\n";
  }
  h += "\r\n";

  out.status = res.status;
  out.close = ctx.close;
  // A HEAD reply keeps its full head but carries neither file nor body.
  if (ctx.head) {
    out.file.reset();
  } else if (out.file.get() < 0) {
    out.body = std::move(res.body);
  }
  return out;
}

}  // namespace tb::http::detail
