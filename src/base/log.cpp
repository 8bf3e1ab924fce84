#include "base/log.h"

#include <fmt/format.h>

#include <iostream>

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
Logger::Logger(std::ostream& out) : out_(&out), now_(&Time::Now) {}

void Logger::SetClock(std::function<Time()> now) {
  std::lock_guard lock(mu_);
  now_ = std::move(now);
}

void Logger::log(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs) {
  if (level < LogLevel::kInfo) return;
  std::lock_guard lock(mu_);
  std::string line = FormatLogLine(now_(), level, msg, attrs);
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
