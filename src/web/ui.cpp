#include "web/ui.h"

#include <fmt/format.h>

#include <utility>

#include "base/hash.h"
#include "base/log.h"
#include "base/text.h"
#include "base/version.h"
#include "http/forms.h"
#include "server/server.h"

namespace tb::web {

namespace {

constexpr int64_t kCookieMaxAge = 43200;  // seconds: the session's life

std::string sessionID(const http::Request& req) {
  return http::CookieValue(req.headers, kSessionCookie).value_or("");
}

// The client's address as the connection shows it; forwarding headers are
// not believed, so behind a proxy every client shares the proxy's limit.
std::string clientIP(const http::Request& req) {
  return req.remoteHost.empty() ? req.remoteAddr : req.remoteHost;
}

// Whether the browser reached the service over HTTPS, so that the cookie
// must never travel in clear: the service's own TLS, or a reverse proxy on
// this machine that ended TLS and says so with exactly this header value.
// Only a proxy on the loopback is believed: from anyone else the header is
// the client's own claim about a connection it does not describe.
bool secure(const http::Request& req) {
  if (req.tls) return true;
  bool loopback = req.remoteHost == "::1" || req.remoteHost.starts_with("127.");
  return loopback && req.Header("X-Forwarded-Proto") == "https";
}

std::string textOf(const nlohmann::ordered_json& v) {
  return v.is_string() ? v.get<std::string>() : v.dump();
}

// "1 archief", "3 archieven", "0 archieven".
std::string archiveCount(int64_t n) {
  return std::to_string(n) + (n == 1 ? " archief" : " archieven");
}

}  // namespace

UI::UI(server::Server& s) : s_(s), sessions_(s.Environment()) {}

std::optional<std::string> UI::FormToken(const http::Request& req) {
  std::optional<Session> s = sessions_.Find(sessionID(req));
  if (!s) return std::nullopt;
  return s->csrf;
}

void UI::LoginPage(const http::Request& req, http::Response& res) {
  if (sessions_.Find(sessionID(req))) return http::Redirect(res, "/");
  View v;
  v.Show("ERROR", !http::QueryOf(req).Get("fout").empty());
  v.Set("VERSION", ProgramVersion);
  Render(res, "login.html", v, s_.Log());
}

void UI::Login(const http::Request& req, http::Response& res) {
  std::string addr = clientIP(req);
  if (!sessions_.LoginAllowed(addr, false)) {
    return http::PlainText(res, 429, "te veel pogingen, wacht een minuut");
  }
  // A form that does not parse carries no token: a wrong attempt.
  Result<http::Values> form = http::ParsePostForm(req);
  std::string token = form ? std::string(TrimSpace(form->Get("token"))) : "";
  if (!SameSecret(token, s_.AdminToken())) {
    (void)sessions_.LoginAllowed(addr, true);
    return http::Redirect(res, "/login?fout=1");
  }
  http::Cookie c;
  c.name = std::string(kSessionCookie);
  c.value = sessions_.Open();
  c.path = "/";
  c.maxAge = kCookieMaxAge;
  c.httpOnly = true;
  c.secure = secure(req);
  c.sameSite = http::SameSite::kStrict;
  if (Result<void> set = http::SetCookie(res.headers, c); !set) {
    // Cannot happen with a hex id; refuse rather than log in without a cookie.
    sessions_.Close(c.value);
    s_.Log().Error("sessiecookie", {{"err", set.error()}});
    return http::PlainText(res, 500, "sessie");
  }
  http::Redirect(res, "/");
}

void UI::Logout(const http::Request& req, http::Response& res) {
  std::string id = sessionID(req);
  if (std::optional<Session> s = sessions_.Find(id)) {
    Result<http::Values> form = http::ParsePostForm(req);
    if (form && SameSecret(form->Get("csrf"), s->csrf)) sessions_.Close(id);
  }
  http::Cookie c;
  c.name = std::string(kSessionCookie);
  c.path = "/";
  c.maxAge = 0;
  c.httpOnly = true;
  (void)http::SetCookie(res.headers, c);  // an empty value always formats
  http::Redirect(res, "/login");
}

void UI::Act(const http::Request& req, http::Response& res) {
  std::string id = sessionID(req);
  std::optional<Session> s = sessions_.Find(id);
  if (!s) return http::Redirect(res, "/login");
  Result<http::Values> body = http::ParsePostForm(req);
  Result<http::Values> query = http::ParseQuery(req.query);
  if (!body || !query) return http::PlainText(res, 400, "formulier");
  if (!SameSecret(body->Get("csrf"), s->csrf)) {
    return http::PlainText(res, 403, "CSRF-token klopt niet; laad de pagina opnieuw");
  }
  std::string name = req.Param("name");
  std::optional<server::Action> action;
  for (server::Action& a : server::Api(s_).Actions()) {
    if (a.Name == name) {
      action = std::move(a);
      break;
    }
  }
  // Reading actions have no form; a row without an operation is not routed
  // by the API either.
  if (!action || action->Method == "GET" || !action->Do) return http::NotFound(res);

  server::Input in;
  for (const auto& [k, v] : body->Items()) {
    if (k != "csrf" && k != "understood") in.emplace(k, v);  // the first value wins
  }
  std::string anchor = "#" + name.substr(0, name.find('.'));
  if (name == "rollback" && body->Get("understood").empty()) {
    sessions_.SetFlash(
        id, Flash("Vink aan dat je begrijpt dat een rollback niet ongedaan kan worden gemaakt.",
                  true, "archives"));
    return http::Redirect(res, "/#archives");
  }
  // The page comes back at once; the sync follows in the background.
  if (name == "sync") in.insert_or_assign("wait", "false");

  // A sync asked for now counts as coming until the attempt count passes
  // this one.
  int64_t syncsBefore = name == "sync" ? s_.SyncRecord().first : 0;
  server::Reply reply = action->Do(req.stop, server::Caller::kAdmin, in);
  Flash f = Describe(reply.Status, reply.JsonBody(), *action);
  if (anchor == "#connect" || anchor == "#config") f.section = anchor.substr(1);
  if (f.isErr && name == "config.update") f.typed.insert(in.begin(), in.end());
  if (f.isErr && name == "connect") {
    // What was typed comes back, except the key: it never goes into a page.
    for (const char* key : {"url", "on_conflict"}) {
      if (auto it = in.find(key); it != in.end()) f.typed.emplace(key, it->second);
    }
  }
  sessions_.SetFlash(id, std::move(f));
  if (reply.Status < 400) {
    // Work that goes on, or whose end is worth seeing, is followed.
    auto choice = in.find("on_conflict");
    if (name == "sync") {
      return http::Redirect(res, "/voortgang?werk=sync&na=" + std::to_string(syncsBefore));
    }
    if (name == "archive" || name == "rollback") {
      return http::Redirect(res, "/voortgang?werk=" + name);
    }
    if (name == "connect" && choice != in.end() && choice->second == "restore") {
      return http::Redirect(res, "/voortgang?werk=restore");
    }
  }
  http::Redirect(res, "/" + anchor);
}

void Render(http::Response& res, std::string_view name, const View& data, Logger& log) {
  res.status = 200;
  res.headers.Set("Content-Type", "text/html; charset=utf-8");
  res.headers.Set("Cache-Control", "no-store");
  res.headers.Set("Content-Security-Policy",
                  "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'none'; "
                  "frame-ancestors 'none'; form-action 'self'");
  res.headers.Set("X-Frame-Options", "DENY");
  Result<std::string> page = Expand(name, data);
  if (!page) {
    log.Error("template", {{"name", name}, {"err", page.error()}});
    return;
  }
  res.body = std::move(*page);
}

Flash Describe(int status, const nlohmann::ordered_json* reply, const server::Action& a) {
  const bool isObject = reply != nullptr && reply->is_object();
  auto member = [&](const char* key) -> const nlohmann::ordered_json* {
    if (!isObject) return nullptr;
    auto it = reply->find(key);
    return it == reply->end() ? nullptr : &*it;
  };
  if (status < 400) {
    if (a.Name == "sync") return {"Synchronisatie gestart.", false};
    if (a.Name == "rollback")
      return {"Rollback gestart. Tessik herstart zodra de data er staat.", false};
    if (a.Name == "config.update") {
      const auto* pending = member("restart_pending");
      if (pending != nullptr && pending->is_boolean() && pending->get<bool>()) {
        return {"Instellingen opgeslagen. Een deel geldt pas na een herstart.", false};
      }
      return {"Instellingen opgeslagen.", false};
    }
    if (const auto* removed = member("removed");
        a.Name == "prune" && removed && removed->is_array()) {
      return {"Opgeruimd: " + archiveCount(static_cast<int64_t>(removed->size())) + ".", false};
    }
    if (const auto* n = member("name"); a.Name == "archive" && n && n->is_string()) {
      return {"Archief gemaakt: " + n->get<std::string>(), false};
    }
    return {a.Title + ": gelukt.", false};
  }
  const auto* conflict = member("conflict");
  if (conflict != nullptr && conflict->is_boolean() && conflict->get<bool>()) {
    const auto* err = member("error");
    const auto* prev = member("previous_url");
    const auto* count = member("archives");
    int64_t n = count && count->is_number_integer() ? count->get<int64_t>() : 0;
    return {fmt::format("{} (vorige: {}, {}). Kies hieronder \u2018oude backups "
                        "wissen\u2019 of \u2018nieuwe Tessik herstellen\u2019 en koppel opnieuw.",
                        err ? textOf(*err) : "", prev ? textOf(*prev) : "", archiveCount(n)),
            true};
  }
  if (const auto* err = member("error")) return {a.Title + " mislukt: " + textOf(*err), true};
  return {fmt::format("{} mislukt (HTTP {})", a.Title, status), true};
}

Result<void> MountUI(UI& ui, http::Router& r) {
  auto bind = [&ui](void (UI::*h)(const http::Request&, http::Response&)) {
    return [&ui, h](const http::Request& req, http::Response& res) { (ui.*h)(req, res); };
  };
  TB_TRY(r.Handle("GET", "/", bind(&UI::Index)));
  TB_TRY(r.Handle("GET", "/voortgang", bind(&UI::Follow)));
  TB_TRY(r.Handle("GET", "/login", bind(&UI::LoginPage)));
  TB_TRY(r.Handle("POST", "/login", bind(&UI::Login)));
  TB_TRY(r.Handle("POST", "/logout", bind(&UI::Logout)));
  TB_TRY(r.Handle("POST", "/ui/act/{name}", bind(&UI::Act)));
  return {};
}

}  // namespace tb::web
