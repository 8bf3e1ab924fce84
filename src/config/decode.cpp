/*
 * Turns one YAML value node into a typed C++ value, for the settings' visitor in config.cpp and
 * for ReadMapping alike. Each reader takes null first and resets out, then checks the node's shape
 * and converts. On an error the scalar readers leave out as it was, while the list reader has
 * already cleared it.
 */
#include "config/decode.h"

#include "base/text.h"
#include "config/config.h"

namespace tb::config::detail {

namespace {

// A scalar that the file gives as a plain string, not a quoted or tagged one.
bool isPlain(const YAML::Node& n) {
  // yaml-cpp tags an untagged plain scalar "?" and a quoted one "!".
  return n.Tag() == "?";
}

std::unexpected<Error> fieldError(const YAML::Node& v, std::string_view name,
                                  std::string_view what) {
  return Fail(yaml::Line(v) + ": " + std::string(name) + ": " + std::string(what));
}

}  // namespace

Result<void> DecodeText(const YAML::Node& v, std::string_view name, std::string& out) {
  if (v.IsNull()) {
    out.clear();
    return {};
  }
  if (!v.IsScalar()) return fieldError(v, name, "verwacht een tekst");
  out = v.Scalar();
  return {};
}

Result<void> DecodeInt(const YAML::Node& v, std::string_view name, int64_t& out, bool namesValue) {
  if (v.IsNull()) {
    out = 0;
    return {};
  }
  if (!v.IsScalar()) return fieldError(v, name, "verwacht een geheel getal");
  std::optional<int64_t> n;
  // A quoted scalar leaves n empty and so fails like unparsable text: 30 and !!int "30" give 30,
  // "30" does not.
  if (isPlain(v) || v.Tag() == "tag:yaml.org,2002:int") n = ParseInt64(v.Scalar());
  if (!n) {
    if (!namesValue) return fieldError(v, name, "verwacht een geheel getal");
    return fieldError(v, name, Quote(v.Scalar()) + " is geen geheel getal");
  }
  out = *n;
  return {};
}

Result<void> DecodeDuration(const YAML::Node& v, std::string_view name, Duration& out) {
  if (v.IsNull()) {
    out = Duration{0};
    return {};
  }
  if (!v.IsScalar()) return fieldError(v, name, "verwacht een duur");
  // The tag is not checked, so "2d" in quotes also gives 48h; a blank text succeeds and keeps
  // out's value, unlike null.
  return UnmarshalYAML(v.Scalar(), out);
}

Result<void> DecodeBool(const YAML::Node& v, std::string_view name, bool& out) {
  if (v.IsNull()) {
    out = false;
    return {};
  }
  if (v.IsScalar() && isPlain(v)) {
    const std::string& s = v.Scalar();
    if (s == "true" || s == "True" || s == "TRUE") {
      out = true;
      return {};
    }
    if (s == "false" || s == "False" || s == "FALSE") {
      out = false;
      return {};
    }
  }
  return fieldError(v, name, "verwacht true of false");
}

Result<void> DecodeTexts(const YAML::Node& v, std::string_view name,
                         std::vector<std::string>& out) {
  out.clear();
  if (v.IsNull()) return {};
  if (!v.IsSequence()) return fieldError(v, name, "verwacht een lijst van teksten");
  for (const YAML::Node& item : v) {
    // A null item is no scalar to yaml-cpp, so it is refused too, with its own line in the
    // message.
    if (!item.IsScalar()) return fieldError(item, name, "verwacht een lijst van teksten");
    out.push_back(item.Scalar());
  }
  return {};
}

}  // namespace tb::config::detail
