#include "config/config.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <limits>
#include <utility>
#include <variant>
#include <vector>

#include "base/file.h"
#include "base/text.h"
#include "config/decode.h"
#include "config/table.h"
#include "config/yamlread.h"

namespace tb::config {

using namespace std::chrono_literals;

namespace {

constexpr Duration kDay = 24h;

// n days, or nullopt when the span does not fit in 64-bit nanoseconds.
std::optional<Duration> days(int64_t n) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / kDay.count();
  if (n > kMax || n < -kMax) return std::nullopt;
  return n * kDay;
}

Error invalidDuration(std::string_view text) {
  return Error("ongeldige duur " + Quote(text));
}

// The mappings beside the settings, each read into its place in File.
struct Mapping {
  std::string_view key;
  Result<void> (*read)(const YAML::Node& node, std::string_view name, File& out);
};

// A mapping given with a null value (the key alone) counts as absent.
template <class R, std::size_t N>
Result<void> readOptional(const YAML::Node& node, std::string_view name,
                          const std::array<detail::Key<R>, N>& keys, std::optional<R>& out) {
  if (node.IsNull()) return {};
  R record;
  TB_TRY(detail::ReadMapping<R>(node, name, keys, record));
  out = std::move(record);
  return {};
}

// The guard stands under every removal, so a value that cannot be meant
// stops the start rather than protecting less than the administrator wrote.
Result<void> readGuard(const YAML::Node& node, std::string_view name, File& f) {
  if (node.IsNull()) return {};
  Guard g;
  TB_TRY(detail::ReadMapping<Guard>(node, name, detail::kGuardKeys, g));
  if (g.KeepDays < 0) {
    return Fail(std::string(name) + ".keep_days: geef een geheel getal van 0 of meer");
  }
  f.Guard = g;
  return {};
}

// A certificate without its key, or the reverse, is no HTTPS at all: the
// mapping is refused rather than the service left on plain HTTP.
Result<void> readTLS(const YAML::Node& n, std::string_view name, File& f) {
  TB_TRY(readOptional(n, name, detail::kTLSKeys, f.TLS));
  if (!f.TLS) return {};
  for (auto [key, value] :
       {std::pair{"cert_file", &f.TLS->CertFile}, {"key_file", &f.TLS->KeyFile}}) {
    if (TrimSpace(*value).empty()) {
      return Fail(yaml::Line(n) + ": " + std::string(name) + "." + key + " ontbreekt");
    }
  }
  return {};
}

constexpr Mapping kMappings[] = {
    {"offsite", [](const YAML::Node& n, std::string_view name,
                   File& f) { return readOptional(n, name, detail::kOffsiteKeys, f.Offsite); }},
    {"guard", readGuard},
    {"tls", readTLS},
};

// Which mappings a reader takes: none, every one, or only the one named.
struct Wanted {
  bool all = false;
  std::string_view only;
  bool operator()(std::string_view key) const { return all || key == only; }
};

// A mapping's node, kept to be read once the settings are.
struct Pending {
  const Mapping* mapping;
  YAML::Node node;
};

// Decodes the settings of root into c. The nodes of the wanted mappings are
// put in pending; other mappings are ignored like unknown keys.
Result<void> decode(const YAML::Node& root, Config& c, const Wanted& wanted,
                    std::vector<Pending>& pending) {
  return yaml::ForEachPair(root, "", [&](const yaml::Pair& p) -> Result<void> {
    const detail::Setting* s = detail::SettingByKey(p.key);
    if (s == nullptr) {
      auto m = std::ranges::find(kMappings, p.key, &Mapping::key);
      if (m != std::end(kMappings) && wanted(m->key)) pending.push_back({&*m, p.value});
      return {};  // unknown keys are ignored
    }
    const YAML::Node& v = p.value;
    return std::visit(
        detail::Overload{
            [&](std::string Config::*m) { return detail::DecodeText(v, p.key, c.*m); },
            [&](int64_t Config::*m) { return detail::DecodeInt(v, p.key, c.*m, true); },
            [&](Duration Config::*m) { return detail::DecodeDuration(v, p.key, c.*m); },
        },
        s->member);
  });
}

// The file at path: the settings, and the wanted mappings after them.
Result<File> read(const std::string& path, const Wanted& wanted) {
  File f;
  std::vector<Pending> pending;
  Result<std::string> text = ReadFile(path);
  if (text) {
    Result<YAML::Node> root = yaml::Parse(*text);
    if (!root) return Fail(path, root.error());
    if (Result<void> r = decode(*root, f.Settings, wanted, pending); !r) {
      return Fail(path, r.error());
    }
  } else if (ErrnoOf(text.error()) != ENOENT) {
    return Fail(text.error());
  }
  f.Settings.Defaults();
  TB_TRY(f.Settings.Validate());
  for (const Pending& p : pending) {
    if (Result<void> r = p.mapping->read(p.node, p.mapping->key, f); !r) {
      return Fail(path, r.error());
    }
  }
  return f;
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
  Result<File> f = read(path, Wanted{});
  if (!f) return Fail(f.error());
  return std::move(f->Settings);
}

Result<File> LoadFile(const std::string& path) {
  return read(path, Wanted{.all = true, .only = ""});
}

Result<File> LoadClientFile(const std::string& path) {
  return read(path, Wanted{.all = false, .only = "tls"});
}

std::string FormatDuration(Duration d) {
  return FormatCompactDuration(d);
}

Result<Duration> ParseDuration(std::string_view text) {
  std::string_view s = TrimSpace(text);
  if (s.ends_with('d')) {
    if (std::optional<int64_t> n = ParseInt64(s.substr(0, s.size() - 1)); n && *n >= 0) {
      if (std::optional<Duration> d = days(*n)) return *d;
      return Fail(invalidDuration(s));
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
      std::optional<Duration> d = days(*n);
      if (!d) return Fail(invalidDuration(s));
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
