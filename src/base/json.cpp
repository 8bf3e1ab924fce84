#include "base/json.h"

namespace tb {

namespace {

// The dump of nlohmann::json has no way to escape these characters, so the
// finished text is rewritten. Outside strings JSON holds none of them, so a
// plain byte replacement only touches string contents.
std::string escapeForHtml(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '<') {
      out.append("\\u003c");
    } else if (c == '>') {
      out.append("\\u003e");
    } else if (c == '&') {
      out.append("\\u0026");
    } else if (c == '\xE2' && i + 2 < in.size() && in[i + 1] == '\x80' &&
               (in[i + 2] == '\xA8' || in[i + 2] == '\xA9')) {
      out.append(in[i + 2] == '\xA8' ? "\\u2028" : "\\u2029");
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string JsonCompact(const nlohmann::json& j) {
  return escapeForHtml(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string JsonCompact(const nlohmann::ordered_json& j) {
  return escapeForHtml(j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace tb
