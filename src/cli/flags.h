#pragma once

// The flags of a subcommand: one table per command, read by one parser, so
// that every command spells and reports its flags the same way.

#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tb::cli {

// One flag of a command; it takes a text value.
struct Flag {
  std::string_view name;  // without dashes: "config"
  std::string_view help;  // one line for the usage: "pad naar config.yml"
  std::string* value;     // where the value goes
};

// A command's flags, named after the command; the name heads the usage.
struct FlagSet {
  std::string_view name;
  std::vector<Flag> flags;

  // Reads flags from the front of args: one or two leading dashes alike,
  // "-name=value" and "-name value". Reading stops at the first argument that
  // is not a flag ("-" alone counts as none) and after a lone "--", which is
  // dropped. The words after the flags go to rest, unchanged.
  //
  // nullopt: go on. A status: the command ends with it at once. "-h",
  // "-help", "--h" and "--help" (unless the table has such a flag) print the
  // usage on err and give 0; an unknown flag, a missing value or a
  // malformed flag ("---x", "-=x") print one line naming the error and the
  // usage on err and give 2.
  std::optional<int> Parse(std::span<const std::string> args, std::ostream& err,
                           std::vector<std::string>& rest) const;

  // "gebruik van <name>:" and one entry per flag with its help.
  void Usage(std::ostream& err) const;
};

}  // namespace tb::cli
