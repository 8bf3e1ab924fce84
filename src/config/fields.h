#pragma once

#include <array>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "config/config.h"

namespace tb::config {

// One setting that may be changed while the service runs.
struct Field {
  std::string_view Key;    // the YAML key
  std::string_view Label;  // short label for forms
  std::string_view Help;   // one sentence of help
  std::string_view Kind;   // "text", "int" or "duration"
  bool Restart = false;    // takes effect only after a restart
};

// {"key","label","help","kind"} and "restart": true only when set.
void to_json(nlohmann::ordered_json& j, const Field& f);

// The settable fields in the order forms show them. data_dir is not among
// them: it can only be set in the configuration file.
extern const std::array<Field, 8> SettableFields;

// The row of SettableFields with this key (exact match), or nullptr.
const Field* FieldByKey(std::string_view key);

// What a settings change at run time comes to; working it out changes
// nothing.
struct Changed {
  // The configuration to run with: the changes, except those of settings
  // that take effect only after a restart.
  Config Running;
  Overlay Settings;      // the overlay to store
  bool Restart = false;  // a setting that needs a restart got a new value
};

// A settings change at run time, all or nothing, from the running
// configuration, the stored overlay and the changes (key -> text). A value
// that equals the running one (Get), blanks aside, is accepted as it is and
// changes nothing, even one that the file gave and that the rules below
// would refuse. Every other value meets Set, the check that it can work at
// all, and then the record meets Validate; the first error is returned.
// The overlay gets each changed key as Get gives it. An unchanged key keeps
// the running text when the overlay file can hold it and Set reads it back
// unchanged, and is left out of the overlay otherwise, so that the next
// start takes it from the file again.
Result<Changed> Change(const Config& running, const Overlay& stored, const Overlay& in);

// A running value that cannot work at all, although the file that gave it
// is accepted (a file that started the service before keeps starting it).
struct Flaw {
  std::string_view Key;  // the setting
  Error Why;             // names the setting and what is wrong
};

// The settable values of c that cannot work at all, in the order of
// SettableFields; a new value like these is refused by Change.
std::vector<Flaw> Flaws(const Config& c);

// The overlay file in the data directory.
inline constexpr std::string_view kSettingsFile = "settings.yml";

// The overlay stored in dataDir; empty when there is no file.
Result<Overlay> LoadSettings(const std::filesystem::path& dataDir);

// Replaces the overlay file in dataDir as a whole (permissions 0600), on
// stable storage when it returns. env admits the write (see FdWriter).
Result<void> SaveSettings(const std::filesystem::path& dataDir, const Overlay& overlay,
                          Env* env = nullptr);

}  // namespace tb::config
