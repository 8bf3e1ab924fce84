#pragma once

// The settings of the off-site copies: the optional `offsite:` mapping of
// config.yml. The service's own configuration loader ignores that key; this
// module reads the same file. Reading the mapping and reading the secret are
// two steps, so that anything that only looks at the configuration never
// needs the secret: `serve` calls Load at start, nothing else has to.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tb::offsite {

// The mapping as written. A plain value; it holds no secret, only the name
// of the file that does.
struct Config {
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

  // The first violated rule, each message naming its field:
  // "offsite.<field> ontbreekt" for a required field left out, "offsite.endpoint
  // moet met http:// of https:// beginnen", "offsite.<field> is ongeldig" for
  // an endpoint, region, bucket or key id that can't be sent as written
  // (blanks or control characters, a region or key id with separators of
  // the signature in it) and for a prefix with control characters or a
  // leading "/".
  Result<void> Validate() const;

  bool operator==(const Config&) const = default;
};

// The parts of a valid endpoint: "https", "s3.example.net:9000" and a base
// path without trailing slashes ("" or "/s3").
struct Endpoint {
  std::string Scheme;
  std::string Authority;
  std::string BasePath;
};
// Splits an endpoint; fails with "offsite.endpoint ..." as Validate does.
Result<Endpoint> ParseEndpoint(std::string_view endpoint);

// The mapping of the configuration text; nullopt when it has none. Only
// shapes and types are checked here (a mapping, texts, true or false, an
// integer); errors read "regel N: offsite.<field>: ...". A secret written
// into the file itself (secret_access_key) is refused rather than ignored.
Result<std::optional<Config>> ParseText(std::string_view text);

// ParseText of the configuration file at path. A missing file has no
// mapping; another read error is returned unchanged, a text error as
// "path: <error>", as the configuration loader reports its own.
Result<std::optional<Config>> Parse(const std::string& path);

// What the uploader needs: the mapping and the secret. Never log Secret.
struct Settings {
  Config Cfg;
  std::string Secret;
};

// Reads the secret named by cfg: the file's content without surrounding
// white space. Fails with "offsite.secret_access_key_file is niet leesbaar:
// <system error>", "... is leeg", "... is te groot" or "... bevat ongeldige
// tekens"; no message shows the secret.
Result<std::string> LoadSecret(const Config& cfg);

// The check of `serve` at start: Parse, Validate and LoadSecret. nullopt
// when the file has no mapping (nothing is copied off-site).
Result<std::optional<Settings>> Load(const std::string& path);

}  // namespace tb::offsite
