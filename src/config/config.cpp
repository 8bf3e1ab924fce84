#include "config/config.h"

#include <cerrno>
#include <chrono>
#include <limits>
#include <variant>

#include "base/file.h"
#include "base/text.h"
#include "config/table.h"
#include "config/yamlread.h"

namespace tb::config {

using namespace std::chrono_literals;

namespace {

constexpr Duration kDay = 24h;

// n days, or nullopt when the span does not fit in 64-bit nanoseconds.
std::optional<Duration> Days(int64_t n) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / kDay.count();
  if (n > kMax || n < -kMax) return std::nullopt;
  return n * kDay;
}

Error InvalidDuration(std::string_view text) {
  return Error("ongeldige duur " + Quote(text));
}

// A scalar that the file gives as a plain string, not a quoted or tagged one.
bool IsPlain(const YAML::Node& n) {
  return n.Tag() == "?";
}

Result<void> DecodeText(const std::string& key, const YAML::Node& v, std::string& out) {
  if (v.IsNull()) {
    out.clear();
    return {};
  }
  if (!v.IsScalar()) return Fail(yaml::Line(v) + ": " + key + ": verwacht een tekst");
  out = v.Scalar();
  return {};
}

Result<void> DecodeInt(const std::string& key, const YAML::Node& v, int64_t& out) {
  if (v.IsNull()) {
    out = 0;
    return {};
  }
  if (!v.IsScalar()) return Fail(yaml::Line(v) + ": " + key + ": verwacht een geheel getal");
  // A quoted "30" is a text, not a number, as in every typed YAML reader.
  std::optional<int64_t> n;
  if (IsPlain(v) || v.Tag() == "tag:yaml.org,2002:int") n = ParseInt64(v.Scalar());
  if (!n) {
    return Fail(yaml::Line(v) + ": " + key + ": " + Quote(v.Scalar()) + " is geen geheel getal");
  }
  out = *n;
  return {};
}

Result<void> DecodeDuration(const std::string& key, const YAML::Node& v, Duration& out) {
  if (v.IsNull()) {
    out = Duration{0};
    return {};
  }
  if (!v.IsScalar()) return Fail(yaml::Line(v) + ": " + key + ": verwacht een duur");
  return UnmarshalYAML(v.Scalar(), out);
}

Result<void> Decode(const YAML::Node& root, Config& c) {
  return yaml::ForEachPair(root, [&](const std::string& key, const YAML::Node& v) -> Result<void> {
    const detail::Setting* s = detail::SettingByKey(key);
    if (s == nullptr) return {};  // unknown keys are ignored
    return std::visit(detail::Overload{
                          [&](std::string Config::*m) { return DecodeText(key, v, c.*m); },
                          [&](int64_t Config::*m) { return DecodeInt(key, v, c.*m); },
                          [&](Duration Config::*m) { return DecodeDuration(key, v, c.*m); },
                      },
                      s->member);
  });
}

}  // namespace

void Config::Defaults() {
  for (const detail::Setting& s : detail::kSettings) detail::FillDefault(s, *this);
}

Result<void> Config::Validate() const {
  if (ArchiveInterval < 1s) return Fail("archive_interval moet minstens 1s zijn");
  if (FullSyncInterval < 1s || MinSyncInterval < Duration{0}) {
    return Fail("full_sync_interval moet minstens 1s zijn");
  }
  if (!PublicURL.empty() && !PublicURL.starts_with("http://") &&
      !PublicURL.starts_with("https://")) {
    return Fail("public_url moet met http:// of https:// beginnen");
  }
  return {};
}

Result<Config> Load(const std::string& path) {
  Config c;
  Result<std::string> text = ReadFile(path);
  if (text) {
    Result<YAML::Node> root = yaml::Parse(*text);
    if (!root) return Fail(path, root.error());
    if (Result<void> r = Decode(*root, c); !r) return Fail(path, r.error());
  } else if (ErrnoOf(text.error()) != ENOENT) {
    return Fail(text.error());
  }
  c.Defaults();
  TB_TRY(c.Validate());
  return c;
}

std::string FormatDuration(Duration d) {
  return FormatCompactDuration(d);
}

Result<Duration> ParseDuration(std::string_view text) {
  std::string_view s = TrimSpace(text);
  if (s.ends_with('d')) {
    if (std::optional<int64_t> n = ParseInt64(s.substr(0, s.size() - 1)); n && *n >= 0) {
      if (std::optional<Duration> d = Days(*n)) return *d;
      return Fail(InvalidDuration(s));
    }
  }
  return ParseStdDuration(s);
}

Result<void> UnmarshalYAML(std::string_view scalar, Duration& out) {
  std::string_view s = TrimSpace(scalar);
  if (s.empty()) return {};
  if (s.ends_with('d')) {
    // Only a whole count of days: 1.5d or 7dd are not durations.
    if (std::optional<int64_t> n = ParseInt64(s.substr(0, s.size() - 1))) {
      std::optional<Duration> d = Days(*n);
      if (!d) return Fail(InvalidDuration(s));
      out = *d;
      return {};
    }
  }
  Result<Duration> d = ParseStdDuration(s);
  if (!d) return Fail(d.error());
  out = *d;
  return {};
}

std::string MarshalYAML(Duration d) {
  return FormatStdDuration(d);
}

}  // namespace tb::config
