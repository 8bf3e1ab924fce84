#include "config/yamlread.h"

#include <exception>
#include <regex>
#include <set>

#include "base/text.h"

namespace tb::config::yaml {

Result<YAML::Node> Parse(std::string_view text) {
  try {
    return YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return Fail("regel " + std::to_string(e.mark.line + 1) + ", kolom " +
                std::to_string(e.mark.column + 1) + ": " + e.msg);
  } catch (const std::exception& e) {
    return Fail(std::string(e.what()));
  }
}

std::string Line(const YAML::Node& n) {
  return "regel " + std::to_string(n.Mark().line + 1);
}

Result<void> ForEachPair(
    const YAML::Node& root,
    const std::function<Result<void>(const std::string& key, const YAML::Node& value)>& fn) {
  if (!root.IsDefined() || root.IsNull()) return {};
  if (!root.IsMap()) {
    return Fail(Line(root) + ": verwacht regels van de vorm sleutel: waarde");
  }
  std::set<std::string, std::less<>> seen;
  for (const auto& pair : root) {
    // Copies: the iterator hands out temporaries.
    const YAML::Node k = pair.first;
    const YAML::Node v = pair.second;
    std::string key;
    if (k.IsScalar()) {
      key = k.Scalar();
    } else if (!k.IsNull()) {
      return Fail(Line(k) + ": een sleutel moet een tekst zijn");
    }
    // Two values for one key would make it unclear which one counts.
    if (!seen.insert(key).second) {
      return Fail(Line(k) + ": sleutel " + Quote(key) + " komt twee keer voor");
    }
    TB_TRY(fn(key, v));
  }
  return {};
}

bool ReadsAsNonString(std::string_view s) {
  // The plain forms that YAML 1.1 or 1.2 readers resolve to null, booleans,
  // integers, floats (sexagesimal ones included) and time stamps.
  static const std::regex kTyped(
      "~|null|Null|NULL|"
      "y|Y|yes|Yes|YES|n|N|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF|"
      "<<|=|"
      "[-+]?(0b[01_]+|0o[0-7_]+|0x[0-9a-fA-F_]+|[0-9][0-9_]*)|"
      "[-+]?(\\.[0-9]+|[0-9][0-9_]*(\\.[0-9_]*)?)([eE][-+]?[0-9]+)?|"
      "[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|NAN)|"
      "[-+]?[0-9][0-9_]*(:[0-5]?[0-9])+(\\.[0-9_]*)?|"
      "[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}.*");
  if (s.empty()) return true;
  return std::regex_match(s.begin(), s.end(), kTyped);
}

namespace {

void EmitString(YAML::Emitter& e, const std::string& s) {
  // The emitter already quotes what cannot be plain (": ", leading
  // indicators, blanks at the ends); the typed look-alikes are left to us.
  if (ReadsAsNonString(s) || TrimSpace(s).size() != s.size()) e << YAML::DoubleQuoted;
  e << s;
}

}  // namespace

Result<std::string> EmitStringMap(const std::map<std::string, std::string>& m) {
  try {
    YAML::Emitter e;
    e << YAML::BeginMap;
    for (const auto& [k, v] : m) {
      e << YAML::Key;
      EmitString(e, k);
      e << YAML::Value;
      EmitString(e, v);
    }
    e << YAML::EndMap;
    if (!e.good()) return Fail(e.GetLastError());
    return std::string(e.c_str()) + "\n";
  } catch (const std::exception& ex) {
    return Fail(std::string(ex.what()));
  }
}

}  // namespace tb::config::yaml
