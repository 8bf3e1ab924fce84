#include "base/log.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <iostream>

#include "base/env.h"
#include "base/text.h"

namespace tb {

namespace {

// Empty values, values with a blank, a quote or "=", and values that Quote
// would change (control characters, invalid UTF-8, backslashes) are quoted.
bool needsQuoting(std::string_view s) {
  return s.empty() || s.find_first_of(" =\"") != std::string_view::npos ||
         Quote(s).size() != s.size() + 2;
}

void appendValue(std::string& line, std::string_view v) {
  if (needsQuoting(v)) {
    line.append(Quote(v));
  } else {
    line.append(v);
  }
}

std::string_view levelName(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug:
      return "DEBUG";
    case LogLevel::kInfo:
      return "INFO";
    case LogLevel::kWarn:
      return "WARN";
    case LogLevel::kError:
      return "ERROR";
  }
  return "INFO";
}

// The syslog priority that the journal reads from the start of a line.
std::string_view priority(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug:
      return "<7>";
    case LogLevel::kInfo:
      return "<6>";
    case LogLevel::kWarn:
      return "<4>";
    case LogLevel::kError:
      return "<3>";
  }
  return "<6>";
}

// Whether standard output is the stream that systemd connected to the
// journal: JOURNAL_STREAM holds its "device:inode". A process started from
// the service (a shell, a redirection) inherits the variable but not the
// stream, so the two are compared. Decided once, at the first logger.
bool stdoutIsJournal() {
  static const bool journal = [] {
    const char* env = std::getenv("JOURNAL_STREAM");
    if (env == nullptr) return false;
    std::string_view v(env);
    std::size_t colon = v.find(':');
    if (colon == std::string_view::npos) return false;
    auto number = [](std::string_view d, uint64_t& n) {
      auto [end, ec] = std::from_chars(d.data(), d.data() + d.size(), n);
      return ec == std::errc() && end == d.data() + d.size() && !d.empty();
    };
    uint64_t dev = 0, ino = 0;
    if (!number(v.substr(0, colon), dev) || !number(v.substr(colon + 1), ino)) return false;
    struct stat st {};
    if (::fstat(STDOUT_FILENO, &st) != 0) return false;
    return static_cast<uint64_t>(st.st_dev) == dev && static_cast<uint64_t>(st.st_ino) == ino;
  }();
  return journal;
}

std::string logTime(Time t) {
  CivilTime c = ToCivil(t);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}Z", c.year, c.month, c.day,
                     c.hour, c.minute, c.second, t.Nanos() / 1000000);
}

}  // namespace

std::string FormatLogLine(Time t, LogLevel level, std::string_view msg,
                          std::initializer_list<LogAttr> attrs) {
  std::string line = "time=" + logTime(t) + " level=" + std::string(levelName(level)) + " msg=";
  appendValue(line, msg);
  for (const LogAttr& a : attrs) {
    line.push_back(' ');
    appendValue(line, a.key);
    line.push_back('=');
    appendValue(line, a.value);
  }
  line.push_back('\n');
  return line;
}

Logger::Logger() : Logger(std::cout) {}
Logger::Logger(std::ostream& out, Env* env)
    : Logger(out, &out == &std::cout && stdoutIsJournal(), env) {}
Logger::Logger(std::ostream& out, bool priorities, Env* env)
    : out_(&out), priorities_(priorities), env_(env) {}

void Logger::log(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs) {
  if (level < LogLevel::kInfo) return;
  std::lock_guard lock(mu_);
  std::string line = FormatLogLine(env_ != nullptr ? env_->Now() : Time::Now(), level, msg, attrs);
  if (priorities_) line.insert(0, priority(level));
  out_->write(line.data(), static_cast<std::streamsize>(line.size()));
  out_->flush();
}

void Logger::Debug(std::string_view msg, std::initializer_list<LogAttr> attrs) {
  log(LogLevel::kDebug, msg, attrs);
}
void Logger::Info(std::string_view msg, std::initializer_list<LogAttr> attrs) {
  log(LogLevel::kInfo, msg, attrs);
}
void Logger::Warn(std::string_view msg, std::initializer_list<LogAttr> attrs) {
  log(LogLevel::kWarn, msg, attrs);
}
void Logger::Error(std::string_view msg, std::initializer_list<LogAttr> attrs) {
  log(LogLevel::kError, msg, attrs);
}

}  // namespace tb
