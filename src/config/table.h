#pragma once

// The tables of the configuration file, internal to the config library.
// The settings have one table: decoding the file, the defaults, the
// settable fields, Get and Set and the example configuration all read it,
// so a setting is described in one place. Each mapping beside the settings
// (offsite:, guard:, tls:) has a table of its keys, and a row in the list of
// mappings that LoadFile reads.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace tb::config::detail {

// Where a setting lives in Config. The alternative is the setting's kind:
// text, int or duration, in that order.
using Member = std::variant<std::string Config::*, int64_t Config::*, Duration Config::*>;

// What Defaults puts in place of a zero value, of the member's kind. A text
// default is a function, since the data directory depends on the platform;
// a null function means no default.
using Fallback = std::variant<std::string (*)(), int64_t, Duration>;

struct Setting {
  std::string_view key;  // the YAML key
  Member member;
  Fallback fallback;
  bool negativeIsZero = false;  // Defaults then turns a negative number into 0

  // Settable at run time: the position among SettableFields, or -1 when the
  // setting can only be given in the configuration file.
  int form = -1;
  std::string_view label{};  // short label for forms
  std::string_view help{};   // one sentence of help
  bool restart = false;      // takes effect only after a restart
  // For settable texts: checks and normalises a trimmed value; null keeps it
  // as it is.
  Result<std::string> (*rule)(std::string_view) = nullptr;
  // For settable texts: refuses a trimmed value that cannot work at all. The
  // file may still give one (what started before keeps starting), so it is
  // asked only of a new value in a save, and of the running one at start,
  // which is then warned about. Null: every value that passes rule works.
  Result<void> (*works)(std::string_view) = nullptr;

  // The example configuration: the comment line above the key (none when
  // empty) and the value shown, when it is not the default.
  std::string_view comment{};
  std::string_view example{};
};

// Every setting, in the order of Config's fields.
extern const std::array<Setting, 9> kSettings;

// The row with this key (exact match), or nullptr.
const Setting* SettingByKey(std::string_view key);

// Puts the default in place of a zero value, then clamps as the row says.
void FillDefault(const Setting& s, Config& c);

// Where the value of a mapping's key goes in its record R. The alternative
// is the key's kind: text, int, true or false, or a list of texts. A key
// without a field (monostate) is refused whatever its value.
template <class R>
using KeyMember = std::variant<std::monostate, std::string R::*, int64_t R::*, bool R::*,
                               std::vector<std::string> R::*>;

// One key of a mapping. Keys that no row names are ignored, as in the rest
// of the file.
template <class R>
struct Key {
  std::string_view key;  // the YAML key within the mapping
  KeyMember<R> member;
  // For a refused key: what the message says after the key's full name.
  std::string_view refusal{};
};

// The keys of offsite:.
extern const std::array<Key<Offsite>, 11> kOffsiteKeys;

// The keys of guard:.
extern const std::array<Key<Guard>, 1> kGuardKeys;

// The keys of tls:.
extern const std::array<Key<TLS>, 3> kTLSKeys;

// Visits a Member with one callable per kind.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

}  // namespace tb::config::detail
