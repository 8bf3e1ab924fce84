/*
 * Looks up path parameters and fills in short replies, writing over the status, body and file but
 * leaving headers set earlier in place unless they have the same name.
 */
#include "http/message.h"

namespace tb::http {

std::string Request::Param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return {};
}

void PlainText(Response& res, int status, std::string_view text) {
  res.status = status;
  // A file left set would be sent instead of the text.
  res.file.reset();
  res.headers.Set("Content-Type", "text/plain; charset=utf-8");
  res.headers.Set("X-Content-Type-Options", "nosniff");
  res.body.assign(text);
  res.body.push_back('\n');
}

void NotFound(Response& res) {
  PlainText(res, 404, "404 page not found");
}

void Redirect(Response& res, std::string_view location, int status) {
  res.status = status;
  res.file.reset();
  res.body.clear();
  res.headers.Set("Location", location);
}

}  // namespace tb::http
