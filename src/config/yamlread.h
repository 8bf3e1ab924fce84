#pragma once

// Reading and writing the small YAML mappings of the configuration and the
// settings overlay. Only the config library uses this header.

#include <yaml-cpp/yaml.h>

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tb::config::yaml {

// The first document of text. A syntax error becomes
// "regel L, kolom C: <reader's own text>".
Result<YAML::Node> Parse(std::string_view text);

// "regel N" for the node's position (1-based).
std::string Line(const YAML::Node& n);

// One pair of a mapping: the key's text and both nodes.
struct Pair {
  std::string key;
  YAML::Node keyNode;
  YAML::Node value;
};

// Calls fn for every pair of a mapping, in file order. name is the
// mapping's key in the file, or "" for the top level of the document; its
// messages then read "regel N: <name>: ...". An empty document is an empty
// mapping, and a null key at the top level reads as the key "" (which no
// setting has). Anything else that is not a mapping, a key that is not a
// scalar and a key given twice are errors.
Result<void> ForEachPair(const YAML::Node& node, std::string_view name,
                         const std::function<Result<void>(const Pair& pair)>& fn);

// Whether a plain scalar with this text would be read as something other
// than a string (null, boolean, number, time stamp), so a writer must quote it.
bool ReadsAsNonString(std::string_view s);

// A block mapping with one "key: value" line per pair, in the order given;
// keys and values that would not read back as the same string are quoted.
Result<std::string> EmitStringMap(const std::map<std::string, std::string>& m);

}  // namespace tb::config::yaml
