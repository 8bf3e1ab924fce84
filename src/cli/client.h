#pragma once

// The client subcommands: short-lived clients of the service on this
// machine. Each finds the service through its configuration (the file, then
// the settings overlay of its data directory), reads the admin token from the
// data directory, sends one request to the admin API (two for `connect`
// after a conflict) and prints the reply on out, before any error; `token`
// only prints the token. The request goes over plain HTTP, or over HTTPS
// when the file has a tls: mapping (see ServiceEndpoint).

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/dispatch.h"
#include "config/config.h"

namespace tb::cli {

// status, list, archive, sync, prune, config, disconnect, actions, set,
// delete, rollback, connect and token. A reply with a status of 300 or more
// fails with "HTTP <status>" after its body has been printed. rollback and
// connect ask their question on out and read one line of in as the answer.
HandlerTable ClientCommands();

namespace detail {

// The address of the service for its `listen` value: "http://host:port",
// with an empty host, 0.0.0.0 and :: replaced by 127.0.0.1 and an IPv6 host
// in brackets. A value that does not split as host:port fails with the
// splitter's text.
Result<std::string> BaseURL(std::string_view listen);

// Where and how the client subcommands reach the service.
struct Endpoint {
  std::string base;       // "http://127.0.0.1:8080", "https://backup.lan:8443"
  std::string connectTo;  // HTTPS: "backup.lan:8443:127.0.0.1:8443"; plain: empty
  std::string caFile;     // HTTPS: tls.ca_file; empty: the system's store
};

// The service for its `listen` value, its tls: mapping and the public_url
// of its configuration file. Without tls, BaseURL. With it,
// "https://<host of publicURL>:<port of listen>", pinned to the address
// BaseURL names, so that the certificate is checked for the name the
// service is known by while the request never leaves this machine.
// publicURL must then begin with https:// and name a host; it is the file's
// own, never one from the settings overlay, which the service can be made
// to write.
Result<Endpoint> ServiceEndpoint(std::string_view listen, const std::optional<config::TLS>& tls,
                                 std::string_view publicURL);

// The JSON text re-indented with two blanks per level: every token as it was
// written (key order, numbers, string escapes), empty objects and arrays as
// {} and [], white space before the value dropped and white space after it
// kept. nullopt when the text is not one valid JSON value (nested deeper than
// 1000 levels counts as invalid). One pass without recursion.
std::optional<std::string> Reindent(std::string_view json);

// The text as one URL path segment: every byte except ASCII letters, digits
// and "-._~" percent-encoded, so "/" becomes %2F.
std::string PathEscape(std::string_view segment);

}  // namespace detail

}  // namespace tb::cli
