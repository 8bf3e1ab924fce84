#pragma once

// The web interface: the login page, the overview page and the form actions,
// on the routes GET /, GET and POST /login, POST /logout and
// POST /ui/act/{name}. Every change is a plain form that runs an admin action
// of the service and comes back to the page with a one-line flash message.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "http/message.h"
#include "http/router.h"
#include "server/api.h"
#include "web/sessions.h"
#include "web/templates.h"

namespace tb::server {
class Server;
}

namespace tb::web {

// The name of the session cookie.
inline constexpr std::string_view kSessionCookie = "tbsession";

class UI {
 public:
  // The pages of s; sessions and the login limit run on s's clock.
  // s must outlive the UI.
  explicit UI(server::Server& s);
  UI(const UI&) = delete;
  UI& operator=(const UI&) = delete;

  // The form token of the request's valid session, nullopt without one: what
  // the admin API's authorization asks of a browser's request.
  std::optional<std::string> FormToken(const http::Request& req);

  // GET /: the overview, or 303 to /login without a session.
  void Index(const http::Request& req, http::Response& res);
  // GET /voortgang: the overview with the running work and no forms,
  // refreshing itself every 3 seconds while work runs and showing how the
  // followed work (query werk=sync|archive|rollback|restore) ended once it
  // is done; 303 to /login without a session. The query's na= is the
  // count of sync attempts before a sync was asked for.
  void Follow(const http::Request& req, http::Response& res);
  // GET /login: the login page, or 303 to / with a valid session.
  void LoginPage(const http::Request& req, http::Response& res);
  // POST /login: 429 while the client's address is over the limit; a wrong
  // token is recorded and sent back to /login?fout=1; the right one opens a
  // session, sets its cookie and goes to /.
  void Login(const http::Request& req, http::Response& res);
  // POST /logout: closes the session when the form carries its token;
  // always clears the cookie and goes to /login.
  void Logout(const http::Request& req, http::Response& res);
  // POST /ui/act/{name}: runs the admin action of that name (not a GET
  // action) with the form's fields as input, stores the outcome as the
  // flash and goes back to the page. 400 "formulier" for a form that does
  // not parse, 403 for a wrong form token, 404 for no such action; those
  // store no flash.
  void Act(const http::Request& req, http::Response& res);

  web::Sessions& Sessions() { return sessions_; }

 private:
  server::Server& s_;
  web::Sessions sessions_;
};

// Registers the web interface's routes on r. ui must outlive the router.
[[nodiscard]] Result<void> MountUI(UI& ui, http::Router& r);

// Writes a page: the named template filled with data, status 200, with the
// headers every page carries (HTML, no-store, a content security policy
// without script, no framing). A template that fails is logged as
// "template" with its name and the error; the page is then left empty.
void Render(http::Response& res, std::string_view name, const View& data, Logger& log);

// The flash message for the outcome of a form action: its text and whether
// it reports a failure (status 400 or more).
Flash Describe(int status, const nlohmann::ordered_json* reply, const server::Action& a);

}  // namespace tb::web
