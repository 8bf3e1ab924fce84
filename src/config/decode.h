#pragma once

// Reading the values of the configuration file: one reader per kind of
// value, which the settings and the mappings share, and the reader of a
// whole mapping through its table. Internal to the config library.

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "config/table.h"
#include "config/yamlread.h"

namespace tb::config::detail {

// Each reads the value v of the key that messages call name ("listen",
// "offsite.region") into out. A null value (the key alone) gives the empty
// or zero value; an error reads "regel N: <name>: ...".
Result<void> DecodeText(const YAML::Node& v, std::string_view name, std::string& out);

// A plain or !!int scalar holding a whole number; a quoted "30" is a text,
// as in every typed YAML reader. With namesValue the message of a scalar
// that is no whole number shows it ("\"30\" is geen geheel getal"), as the
// settings' messages do; without, it says what was expected, as the
// mappings' messages do.
Result<void> DecodeInt(const YAML::Node& v, std::string_view name, int64_t& out, bool namesValue);

// The standard syntax or a whole number of days (see UnmarshalYAML); the
// error of a scalar that is neither does not name the key.
Result<void> DecodeDuration(const YAML::Node& v, std::string_view name, Duration& out);

// A plain true or false (True, TRUE, False, FALSE too). The other words
// that YAML 1.1 reads as booleans (yes, on, ...) are refused: which one
// counts would depend on the reader.
Result<void> DecodeBool(const YAML::Node& v, std::string_view name, bool& out);

// A sequence of scalars, each taken as a text.
Result<void> DecodeTexts(const YAML::Node& v, std::string_view name, std::vector<std::string>& out);

// Reads the mapping node of the key name through its table into out. Keys
// that the table does not name are ignored; messages call a key
// "<name>.<key>". Nothing that the YAML library throws passes this.
template <class R>
Result<void> ReadMapping(const YAML::Node& node, std::string_view name,
                         std::span<const Key<R>> keys, R& out) {
  try {
    return yaml::ForEachPair(node, name, [&](const yaml::Pair& p) -> Result<void> {
      auto row = std::ranges::find(keys, p.key, &Key<R>::key);
      if (row == keys.end()) return {};
      const std::string full = std::string(name) + "." + p.key;
      return std::visit(
          Overload{
              [&](std::monostate) -> Result<void> {
                return Fail(yaml::Line(p.keyNode) + ": " + full + " " + std::string(row->refusal));
              },
              [&](std::string R::*m) { return DecodeText(p.value, full, out.*m); },
              [&](int64_t R::*m) { return DecodeInt(p.value, full, out.*m, false); },
              [&](bool R::*m) { return DecodeBool(p.value, full, out.*m); },
              [&](std::vector<std::string> R::*m) { return DecodeTexts(p.value, full, out.*m); },
          },
          row->member);
    });
  } catch (const std::exception& e) {
    return Fail(std::string(name) + ": " + e.what());
  }
}

}  // namespace tb::config::detail
