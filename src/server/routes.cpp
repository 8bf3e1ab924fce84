// The glue between the transport and the admin API: requests become the
// API's own Request and Input, replies go back as JSON or as a file.

#include "server/routes.h"

#include <functional>
#include <string>
#include <utility>

#include "base/version.h"
#include "http/forms.h"
#include "protocol/protocol.h"
#include "server/api.h"
#include "server/metrics.h"
#include "server/server.h"

namespace tb::server {

namespace {

// The path the peer signs: decoded, without the query. The transport has
// refused paths whose escapes do not decode.
std::string decodedPath(const http::Request& req) {
  Result<std::string> p = http::PercentDecode(req.path, false);
  return p ? std::move(*p) : req.path;
}

void send(const Reply& reply, http::Response& res) {
  if (const FileResult* f = reply.FileBody()) {
    // The file sender picks the status (200, 206, 304, 416, or 404 when the
    // archive went away since it was looked up).
    FileHeaders(res.headers, *f);
    res.file = f->path.string();
    return;
  }
  res.status = reply.Status;
  res.body = WriteJSON(res.headers, reply.JsonBody());
}

http::Handler action(Api api, Action a, const SessionHook& session) {
  return [api, a = std::move(a), session](const http::Request& req, http::Response& res) {
    std::string path = decodedPath(req);
    Request r{req.method, path, req.headers, req.body, {}};
    if (session) r.Session = [&] { return session(req); };
    QueryPairs query = http::QueryOf(req).Items();
    Input pathValues(req.params.begin(), req.params.end());
    send(api.ApiAction(req.stop, a, r, query, pathValues), res);
  };
}

// A signed endpoint gets the body that the signature check verified.
http::Handler signedEndpoint(Api api, std::function<Reply(std::string_view body)> endpoint) {
  return [api, endpoint = std::move(endpoint)](const http::Request& req, http::Response& res) {
    std::string path = decodedPath(req);
    Request r{req.method, path, req.headers, req.body, {}};
    send(api.ApiSigned(r, endpoint), res);
  };
}

// GET /metrics: the figures as text, or the refusal as the admin API words
// it. A logged-in browser may read them too.
http::Handler metrics(Server& s, const SessionHook& session) {
  return [&s, session](const http::Request& req, http::Response& res) {
    std::string path = decodedPath(req);
    Request r{req.method, path, req.headers, req.body, {}};
    if (session) r.Session = [&] { return session(req); };
    if (std::optional<Refusal> no = Api(s).AuthorizeMetrics(r)) {
      send(Reply::Err(no->Status, no->Error), res);
      return;
    }
    res.status = 200;
    res.headers.Set("Content-Type", std::string(kMetricsContentType));
    res.headers.Set("Cache-Control", "no-store");
    res.body = WriteMetrics(s.Metrics());
  };
}

}  // namespace

void SecurityHeaders(Headers& h) {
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
  Api api(s);
  TB_TRY(r.Handle("POST", "/api/v1/notify",
                  signedEndpoint(api, [api](std::string_view) { return api.ApiNotify(); })));
  TB_TRY(r.Handle("GET", "/api/v1/archives",
                  signedEndpoint(api, [api](std::string_view) { return api.ApiArchives(); })));
  TB_TRY(r.Handle("GET", "/api/v1/status",
                  signedEndpoint(api, [api](std::string_view) { return api.ApiStatus(); })));
  TB_TRY(r.Handle("POST", "/api/v1/rollback", signedEndpoint(api, [api](std::string_view body) {
                    return api.ApiRollback(body);
                  })));
  for (Action& a : api.Actions()) {
    if (!a.Do) continue;
    std::string method = a.Method, path = a.Path;
    TB_TRY(r.Handle(method, path, action(api, std::move(a), session)));
  }
  return r;
}

}  // namespace tb::server
