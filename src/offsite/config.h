#pragma once

// The settings of the off-site copies. The configuration reader gives the
// `offsite:` mapping of config.yml as written (config::Offsite); here are
// the rules that need this module's knowledge, and the secret. Reading the
// mapping and reading the secret are two steps, so that anything that only
// looks at the configuration never needs the secret: `serve` calls Load at
// start, nothing else has to.

#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace tb::offsite {

// The mapping as written. A plain value; it holds no secret, only the name
// of the file that does.
using Config = config::Offsite;

// The first violated rule of cfg, each message naming its field:
// "offsite.<field> ontbreekt" for a required field left out, "offsite.endpoint
// moet met http:// of https:// beginnen", "offsite.<field> is ongeldig" for
// an endpoint, region, bucket or key id that can't be sent as written
// (blanks or control characters, a region or key id with separators of
// the signature in it) and for a prefix with control characters or a
// leading "/"; "offsite.age_recipients: ontvanger N: <why>" for a recipient
// that age::ParseRecipient refuses (counted from 1, the text not shown);
// "offsite.object_lock_days moet tussen 1 en 3650 liggen" (0 is no lock).
Result<void> Validate(const Config& cfg);

// The parts of a valid endpoint: "https", "s3.example.net:9000" and a base
// path without trailing slashes ("" or "/s3").
struct Endpoint {
  std::string Scheme;
  std::string Authority;
  std::string BasePath;
};
// Splits an endpoint; fails with "offsite.endpoint ..." as Validate does.
Result<Endpoint> ParseEndpoint(std::string_view endpoint);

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

// The check of `serve` at start: Validate, then LoadSecret.
Result<Settings> Load(const Config& cfg);

}  // namespace tb::offsite
