#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iosfwd>
#include <mutex>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"

namespace tb {

class Env;

enum class LogLevel { kDebug, kInfo, kWarn, kError };

// One key=value pair of a log line. Values are turned into text when the
// attribute is made.
struct LogAttr {
  LogAttr(std::string_view k, std::string_view v) : key(k), value(v) {}
  LogAttr(std::string_view k, const char* v) : key(k), value(v) {}
  LogAttr(std::string_view k, const std::string& v) : key(k), value(v) {}
  LogAttr(std::string_view k, int64_t v) : key(k), value(std::to_string(v)) {}
  LogAttr(std::string_view k, int v) : key(k), value(std::to_string(v)) {}
  LogAttr(std::string_view k, uint64_t v) : key(k), value(std::to_string(v)) {}
  LogAttr(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  LogAttr(std::string_view k, Duration v) : key(k), value(FormatStdDuration(v)) {}
  LogAttr(std::string_view k, Time v) : key(k), value(FormatRFC3339(v)) {}
  LogAttr(std::string_view k, const Error& v) : key(k), value(v.Message()) {}
  std::string key;
  std::string value;
};

// One log line: time=... level=INFO msg=... key=value ..., values that are
// empty or hold blanks, quotes, "=" or non-printable characters quoted.
std::string FormatLogLine(Time t, LogLevel level, std::string_view msg,
                          std::initializer_list<LogAttr> attrs);

// The structured text logger: one line per event on its stream, level info
// and above; safe to use from many threads. Never pass a secret as a value.
// When the stream is standard output and that is the journal (systemd
// names it in JOURNAL_STREAM), each line starts with the syslog priority of
// its level, such as "<4>" for a warning, so that the journal files it
// under that priority; elsewhere the lines stay as they are.
class Logger {
 public:
  // Writes to standard output.
  Logger();
  // Writes to the given stream, which must outlive the logger. The time of
  // each line is env's clock (env must outlive the logger); null: the
  // system's.
  explicit Logger(std::ostream& out, Env* env = nullptr);
  // Writes to the given stream, with or without the priority prefixes.
  Logger(std::ostream& out, bool priorities, Env* env = nullptr);

  void Debug(std::string_view msg, std::initializer_list<LogAttr> attrs = {});
  void Info(std::string_view msg, std::initializer_list<LogAttr> attrs = {});
  void Warn(std::string_view msg, std::initializer_list<LogAttr> attrs = {});
  void Error(std::string_view msg, std::initializer_list<LogAttr> attrs = {});

 private:
  void log(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs);
  std::ostream* out_;
  const bool priorities_;
  std::mutex mu_;
  Env* const env_;
};

}  // namespace tb
