#pragma once

#include <array>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>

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

// The overlay file in the data directory.
inline constexpr std::string_view kSettingsFile = "settings.yml";

// The overlay stored in dataDir; empty when there is no file.
Result<Overlay> LoadSettings(const std::filesystem::path& dataDir);

// Replaces the overlay file in dataDir as a whole (permissions 0600), on
// stable storage when it returns.
Result<void> SaveSettings(const std::filesystem::path& dataDir, const Overlay& overlay);

}  // namespace tb::config
