#pragma once

// The client subcommands: short-lived clients of the service on this
// machine. Each finds the service through its configuration (the file, then
// the settings overlay of its data directory), reads the admin token from the
// data directory, sends one request to the admin API over plain HTTP (two
// for `connect` after a conflict) and prints the reply on out, before any
// error; `token` only prints the token.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/dispatch.h"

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
