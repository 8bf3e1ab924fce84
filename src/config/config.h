#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace tb::config {

using tb::Duration;

// Run-time changes to the settings: setting key -> value text.
using Overlay = std::map<std::string, std::string>;

// The settings of the service. A plain value; zero means "not given" until
// Defaults() has run.
struct Config {
  std::string Listen;           // listen: host:port of the HTTP server
  std::string PublicURL;        // public_url: where the peer reaches us
  std::string DataDir;          // data_dir
  Duration ArchiveInterval{};   // archive_interval
  int64_t RetentionDays = 0;    // retention_days; 0 = never by age
  int64_t MinFreeMB = 0;        // min_free_mb, units of 2^20 bytes
  int64_t RateLimitKiB = 0;     // rate_limit_kib; 0 = no limit
  Duration FullSyncInterval{};  // full_sync_interval
  Duration MinSyncInterval{};   // min_sync_interval

  // Fills every missing (zero) value with its default.
  void Defaults();
  // The first violated rule, if any.
  Result<void> Validate() const;

  // Per-key text access; defined with the settable fields.
  // The value of a setting as text ("" for an unknown key).
  std::string Get(std::string_view key) const;
  // Changes one settable field; does not validate the whole record.
  Result<void> Set(std::string_view key, std::string_view value);
  // Sets every key of the overlay and validates; all or nothing.
  Result<void> Apply(const Overlay& overlay);

  bool operator==(const Config&) const = default;
};

// The off-site copies: the `offsite:` mapping of the configuration file, as
// written. It holds no secret, only the name of the file that does. The
// rules that need the off-site module's knowledge (the endpoint's form, the
// characters a bucket name may hold) are that module's.
struct Offsite {
  std::string Endpoint;             // endpoint: http(s)://host[:port][/path]
  std::string Region;               // region
  std::string Bucket;               // bucket
  bool PathStyle = false;           // path_style: bucket in the path, not the host name
  std::string Prefix;               // prefix: put in front of every archive name, as is
  std::string AccessKeyID;          // access_key_id
  std::string SecretAccessKeyFile;  // secret_access_key_file
  // retention_days, as the local retention_days: 0 (or absent) means the
  // local retention, a negative value means never by age.
  int64_t RetentionDays = 0;
  // age_recipients: the age recipients (age1...) every archive is encrypted
  // to before it leaves; empty: archives go as they are.
  std::vector<std::string> AgeRecipients;
  // object_lock_days: every object is uploaded under S3 Object Lock in
  // compliance mode for this many days; 0 (or absent): no lock.
  int64_t ObjectLockDays = 0;

  bool operator==(const Offsite&) const = default;
};

// The guard: a floor under the removal of archives that nothing the service
// is told while it runs can lower, since it is read only from the file and
// only at start. It protects the backups against a paired instance that
// was broken into, which may call the admin actions with its signature.
struct Guard {
  // keep_days: no archive younger than this many days is removed by anyone
  // or anything; 0 (or absent) protects nothing.
  int64_t KeepDays = 0;

  bool operator==(const Guard&) const = default;
};

// HTTPS in the service: the `tls:` mapping of the configuration file, as
// written. Whether the files can be read and belong together is the HTTP
// module's concern.
struct TLS {
  std::string CertFile;  // cert_file: PEM, the certificate first, then its chain
  std::string KeyFile;   // key_file: PEM, a key that is not encrypted
  // ca_file: PEM, the certificates the client subcommands trust for the
  // service; empty: the system's store.
  std::string CAFile;

  bool operator==(const TLS&) const = default;
};

// Everything the configuration file holds: the settings and the mappings
// beside them.
struct File {
  Config Settings;
  std::optional<config::Offsite> Offsite;  // nullopt: no mapping, or an empty one
  config::Guard Guard;                     // no mapping, or an empty one: protects nothing
  std::optional<config::TLS> TLS;          // nullopt: no mapping, or an empty one
};

inline constexpr std::string_view kDefaultListen = "0.0.0.0:8080";
inline constexpr std::string_view kUnixDataDir = "/var/lib/tessik-backup";
inline constexpr std::string_view kAppFolder = "Tessik-backup";

// A complete configuration file with the default values (those of systems
// other than Windows) and an example public_url, with Dutch comments.
std::string_view ExampleConfig();

// Reads the settings of the configuration file at path. A missing file is
// no error: the result is then the defaults. The mappings beside the
// settings are not read, so a mistake in one of them does not stop a
// command that has no use for it.
Result<Config> Load(const std::string& path);

// Reads the configuration file at path for the service, in one pass: the
// settings as Load gives them, then the mappings beside them. Errors of the
// settings come first. Of a mapping only shapes and types are checked (a
// mapping, texts, true or false, an integer); its errors read
// "path: regel N: offsite.<key>: ...", and a secret written into the file
// itself (offsite.secret_access_key) is refused rather than ignored. A
// negative guard.keep_days is refused. A tls: mapping needs both cert_file
// and key_file ("path: regel N: tls.key_file ontbreekt").
Result<File> LoadFile(const std::string& path);

// Reads the configuration file at path for the client subcommands: the
// settings as Load gives them and the tls: mapping, whose errors read as
// LoadFile's. Other mappings are not read.
Result<File> LoadClientFile(const std::string& path);

// The compact text of a span, as settings are shown and stored: 7d, 24h,
// 90m, 10s, 0s, or the standard form when nothing shorter is exact (1.5s).
// The same as FormatCompactDuration.
std::string FormatDuration(Duration d);

// Reads a settings text: the standard syntax or a whole, non-negative number
// of days (2d).
Result<Duration> ParseDuration(std::string_view text);

// The reader of a duration scalar from the configuration file: the standard
// syntax or a whole number of days, possibly negative. An empty text leaves
// out unchanged.
Result<void> UnmarshalYAML(std::string_view scalar, Duration& out);

// The text a duration is written as in YAML: the standard form (24h0m0s).
std::string MarshalYAML(Duration d);

}  // namespace tb::config
