#include "config/config.h"

#include <cerrno>
#include <chrono>
#include <limits>

#include "apppaths/apppaths.h"
#include "base/file.h"
#include "base/text.h"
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
    if (key == "listen") return DecodeText(key, v, c.Listen);
    if (key == "public_url") return DecodeText(key, v, c.PublicURL);
    if (key == "data_dir") return DecodeText(key, v, c.DataDir);
    if (key == "archive_interval") return DecodeDuration(key, v, c.ArchiveInterval);
    if (key == "retention_days") return DecodeInt(key, v, c.RetentionDays);
    if (key == "min_free_mb") return DecodeInt(key, v, c.MinFreeMB);
    if (key == "rate_limit_kib") return DecodeInt(key, v, c.RateLimitKiB);
    if (key == "full_sync_interval") return DecodeDuration(key, v, c.FullSyncInterval);
    if (key == "min_sync_interval") return DecodeDuration(key, v, c.MinSyncInterval);
    return {};  // unknown keys are ignored
  });
}

}  // namespace

void Config::Defaults() {
  if (Listen.empty()) Listen = kDefaultListen;
  if (DataDir.empty()) DataDir = apppaths::DataDir(kUnixDataDir, kAppFolder);
  if (ArchiveInterval == Duration{0}) ArchiveInterval = 24h;
  if (RetentionDays == 0) RetentionDays = 30;
  if (RetentionDays < 0) RetentionDays = 0;
  if (MinFreeMB == 0) MinFreeMB = 1024;
  if (RateLimitKiB == 0) RateLimitKiB = 1024;
  if (RateLimitKiB < 0) RateLimitKiB = 0;
  if (FullSyncInterval == Duration{0}) FullSyncInterval = 1h;
  if (MinSyncInterval == Duration{0}) MinSyncInterval = 10s;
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
