// The glue between the transport and the admin API: requests become the
// API's own Request and Input, replies go back as JSON or as a file.

#include "server/routes.h"

#include <functional>
#include <string>
#include <utility>

#include "base/version.h"
#include "http/forms.h"
#include "protocol/protocol.h"

namespace tb::server {

namespace {

// The path the peer signs: decoded, without the query. The transport has
// refused paths whose escapes do not decode.
std::string decodedPath(const http::Request& req) {
  Result<std::string> p = http::PercentDecode(req.path, false);
  return p ? std::move(*p) : req.path;
}

void send(const Reply& reply, http::Response& res) {
  if (const FileResult* f = reply.file()) {
    // The file sender picks the status (200, 206, 304, 416, or 404 when the
    // archive went away since it was looked up).
    fileHeaders(res.headers, *f);
    res.file = f->path.string();
    return;
  }
  res.status = reply.Status;
  res.body = writeJSON(res.headers, reply.json());
}

http::Handler action(Server& s, Action a, const SessionHook& session) {
  return [&s, a = std::move(a), session](const http::Request& req, http::Response& res) {
    std::string path = decodedPath(req);
    Request r{req.method, path, req.headers, req.body, {}};
    if (session) r.Session = [&] { return session(req); };
    QueryPairs query = http::QueryOf(req).Items();
    Input pathValues(req.params.begin(), req.params.end());
    send(s.apiAction(req.stop, a, r, query, pathValues), res);
  };
}

// A signed endpoint gets the body that the signature check verified.
http::Handler signedEndpoint(Server& s, std::function<Reply(std::string_view body)> endpoint) {
  return [&s, endpoint = std::move(endpoint)](const http::Request& req, http::Response& res) {
    std::string path = decodedPath(req);
    Request r{req.method, path, req.headers, req.body, {}};
    send(s.apiSigned(r, endpoint), res);
  };
}

// GET /metrics: the figures as text, or the refusal as the admin API words
// it. A logged-in browser may read them too.
http::Handler metrics(Server& s, const SessionHook& session) {
  return [&s, session](const http::Request& req, http::Response& res) {
    std::string path = decodedPath(req);
    Request r{req.method, path, req.headers, req.body, {}};
    if (session) r.Session = [&] { return session(req); };
    if (std::optional<Refusal> no = s.authorizeMetrics(r)) {
      send(Reply::Err(no->Status, no->Error), res);
      return;
    }
    res.status = 200;
    res.headers.Set("Content-Type", std::string(kMetricsContentType));
    res.headers.Set("Cache-Control", "no-store");
    res.body = WriteMetrics(s.metricsFacts());
  };
}

}  // namespace

void securityHeaders(Headers& h) {
  protocol::SetOwnHeaders(h, ProgramVersion);
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Referrer-Policy", "same-origin");
}

Result<http::Router> Routes(Server& s, SessionHook session) {
  http::Router r;
  TB_TRY(r.Handle(
      "GET", "/healthz",
      [](const http::Request&, http::Response& res) { http::PlainText(res, 200, "ok"); },
      http::Run::kInline));
  TB_TRY(r.Handle("GET", "/metrics", metrics(s, session)));
  TB_TRY(r.Handle("POST", "/api/v1/notify",
                  signedEndpoint(s, [&s](std::string_view) { return s.apiNotify(); })));
  TB_TRY(r.Handle("GET", "/api/v1/archives",
                  signedEndpoint(s, [&s](std::string_view) { return s.apiArchives(); })));
  TB_TRY(r.Handle("GET", "/api/v1/status",
                  signedEndpoint(s, [&s](std::string_view) { return s.apiStatus(); })));
  TB_TRY(r.Handle("POST", "/api/v1/rollback",
                  signedEndpoint(s, [&s](std::string_view body) { return s.apiRollback(body); })));
  for (Action& a : s.Actions()) {
    if (!a.Do) continue;
    std::string method = a.Method, path = a.Path;
    TB_TRY(r.Handle(method, path, action(s, std::move(a), session)));
  }
  return r;
}

}  // namespace tb::server
