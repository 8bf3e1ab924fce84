#pragma once

#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"
#include "http/tls.h"

namespace tb::cli {

// The configuration file to use: the --config value (blanks count as none),
// then TESSIK_BACKUP_CONFIG, then "tessik-backup.yml" in the working
// directory, then the system default. A file that the flag or the variable
// names must exist: "configuratiebestand \"PATH\" bestaat niet" otherwise.
Result<std::string> configPath(std::string_view flagValue);

// `serve`: runs the backup service in the foreground, logging on out, until
// SIGINT or SIGTERM. The first signal closes the listening socket and idle
// connections at once and gives running requests 10 s; then the process
// ends with status 0 without waiting for the background loops, a running
// archive or anything else the service still runs (it is never destroyed,
// so nothing they use goes away under them). Later signals change nothing.
// A running setting that cannot work at all is logged as a warning before
// the start line; the service starts on it all the same.
// Errors before the service serves (configuration, data directory, listen
// address) are returned; the process then exits with status 1.
Result<void> serve(std::span<const std::string> args, std::istream& in, std::ostream& out,
                   std::ostream& err);

namespace detail {

// The certificate of the tls: mapping, for a service whose configuration
// file gives publicURL: the start refuses it, with a message that names the
// field, when public_url does not begin with https:// or names a host that
// the certificate does not cover, and when a file cannot be read or the two
// do not belong together.
Result<std::shared_ptr<http::TLSContext>> LoadServiceTLS(const config::TLS& tls,
                                                         std::string_view publicURL);

}  // namespace detail

}  // namespace tb::cli
