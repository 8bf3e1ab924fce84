#pragma once

#include <functional>
#include <iosfwd>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tb::cli {

// A subcommand: gets the words after its name, unchanged, and the three
// standard streams. It prints its own output; an error is printed by the
// dispatcher, so a handler never writes its own error line.
using Handler = std::function<Result<void>(std::span<const std::string> args, std::istream& in,
                                           std::ostream& out, std::ostream& err)>;
using HandlerTable = std::map<std::string, Handler, std::less<>>;

// The payload of a handler's error that ends the program with a status of
// its own and no error line: a flag error (2) or a help request (0), whose
// text the flag parser has printed already.
struct ExitStatus {
  int code = 0;
};
Error ExitWith(int code);

// The usage text, printed on standard error for an unknown subcommand.
extern const std::string_view kUsage;

// A complete configuration file with the default values, for `example-config`.
extern const std::string_view kExampleConfig;

// Runs the subcommand named by args[0] (args excludes the program name) and
// gives the exit status: 0 success, 1 a handler error (printed on err as
// "tessik-backup: <message>"), 2 usage.
int Dispatch(std::span<const std::string> args, std::istream& in, std::ostream& out,
             std::ostream& err, const HandlerTable& handlers);

// Prints the usage text on err and gives the status 2.
int usage(std::ostream& err);

// The subcommands of the program.
HandlerTable Handlers();

}  // namespace tb::cli
