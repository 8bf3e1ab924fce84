/*
 * Exercises the web interface without a network: Mount builds the router, Send and its relatives
 * hand it requests, and the responses are searched as text. LogIn keeps a session id and a form
 * token that As and Act then send along. All requests of a test share one service, one session
 * store and a fake clock, so the order of posts, page views and clock steps decides what a page
 * shows. Tests without the fixture call IndexView, the chart functions or Describe directly with
 * data made by hand.
 */
#include "web/ui.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "base/headers.h"
#include "protocol/protocol.h"
#include "server/fixture.h"
#include "server/routes.h"
#include "web/charts.h"
#include "web/format.h"
#include "web/page.h"

namespace tb::web {
namespace {

using namespace std::chrono_literals;
using server::Peek;

// The service with its web interface mounted, driven in-process through the
// router with the service on the fake clock.
class WebTest : public server::ServerTest {
 protected:
  // Templates come first and the service next, since the UI takes a reference to it. A service
  // that is already running is kept, so a test may prepare state and settings, call Start itself
  // and mount afterwards. The token callback captures this and reads ui when a request comes in,
  // so ui has to stay alive as long as the router can serve.
  void Mount() {
    ASSERT_TRUE(LoadTemplates());
    if (!srv) {
      ASSERT_TRUE(Start());
    }
    ui = std::make_unique<UI>(*srv);
    Result<http::Router> r =
        server::Routes(*srv, [this](const http::Request& req) { return ui->FormToken(req); });
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_TRUE(MountUI(*ui, *r));
    router = std::make_unique<http::Router>(std::move(*r));
  }
  // The router goes first because its handlers use the UI, and the UI goes before the base class
  // takes down the service that it refers to.
  void TearDown() override {
    router.reset();
    ui.reset();
    ServerTest::TearDown();
  }

  http::Response Send(std::string method, std::string target, std::string body = "",
                      std::vector<std::pair<std::string, std::string>> headers = {},
                      std::string from = "192.0.2.1", bool tls = false) {
    http::Request req;
    req.method = std::move(method);
    req.target = std::move(target);
    std::size_t q = req.target.find('?');
    req.path = req.target.substr(0, q);
    // The target is split at its first question mark. "/login?fout=1" gives the path "/login" and
    // the query "fout=1"; without a question mark the query is empty.
    req.query = q == std::string::npos ? "" : req.target.substr(q + 1);
    for (auto& [k, v] : headers) req.headers.Add(k, v);
    // A request without a body carries no form type, so a GET or a bare DELETE does not look like
    // a form.
    if (!body.empty()) req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
    req.body = std::move(body);
    req.remoteHost = from;
    req.remoteAddr = from + ":40000";
    req.tls = tls;
    http::Response res;
    router->Serve(req, res);
    return res;
  }
  // Logs in; the session id is kept for the requests of As().
  void LogIn() {
    http::Response res = Send("POST", "/login", "token=" + srv->AdminToken());
    ASSERT_EQ(res.status, 303);
    std::string cookie = res.headers.Get("Set-Cookie");
    ASSERT_TRUE(cookie.starts_with("tbsession=")) << cookie;
    // The prefix "tbsession=" is 10 characters long, and the id runs from there to the first
    // semicolon.
    session = cookie.substr(10, cookie.find(';') - 10);
    // The form token is asked from the UI with nothing but the cookie, the same way the routes get
    // it. Without a valid session the text would be empty, and the assertion below stops the test.
    csrf = ui->FormToken(WithCookie()).value_or("");
    ASSERT_FALSE(csrf.empty());
  }
  http::Request WithCookie() const {
    http::Request req;
    req.headers.Add("Cookie", "tbsession=" + session);
    return req;
  }
  http::Response As(std::string method, std::string target, std::string body = "",
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
    // The cookie is added after the caller's own headers. It is also sent after a logout or an
    // expiry, which lets tests present a stale session.
    headers.emplace_back("Cookie", "tbsession=" + session);
    return Send(std::move(method), std::move(target), std::move(body), std::move(headers));
  }
  // A form action with the session's form token; gives the redirect target
  // and the flash the next page view shows.
  struct Acted {
    int status = 0;
    std::string location, flash;
    bool isErr = false;
  };
  // The extra fields are glued behind the form token, so they have to begin with an ampersand, as
  // in "&name=x". Taking the flash here removes it from the session: a test that wants to see it
  // on a page posts through As, or puts it back with SetFlash.
  Acted Act(const std::string& name, const std::string& fields = "") {
    http::Response res = As("POST", "/ui/act/" + name, "csrf=" + csrf + fields);
    Acted a{res.status, res.headers.Get("Location"), "", false};
    Flash f = ui->Sessions().TakeFlash(session);
    a.flash = f.text;
    a.isErr = f.isErr;
    return a;
  }

  std::unique_ptr<UI> ui;
  std::unique_ptr<http::Router> router;
  std::string session, csrf;
};

TEST_F(WebTest, LoginWithTheAdminTokenOpensASessionCookie) {
  Mount();
  http::Response res = Send("GET", "/");
  EXPECT_EQ(res.status, 303);
  EXPECT_EQ(res.headers.Get("Location"), "/login");

  // The wrong token gives a redirect with fout=1 rather than an error status, and sets no cookie.
  res = Send("POST", "/login", "token=tba_falsch");
  EXPECT_EQ(res.status, 303);
  EXPECT_EQ(res.headers.Get("Location"), "/login?fout=1");
  EXPECT_FALSE(res.headers.Has("Set-Cookie"));

  struct Case {
    std::string token;  // form-encoded
    std::vector<std::pair<std::string, std::string>> headers;
    std::string from;   // the client's address
    bool tls;           // arrived over the service's own HTTPS
    std::string attrs;  // what follows the id in Set-Cookie
  };
  // The 43200 seconds are 12 hours, the same as the life of the session on the server. The Secure
  // attribute is the one difference between the two texts.
  const std::string plain = "; Path=/; Max-Age=43200; HttpOnly; SameSite=Strict";
  const std::string secure = "; Path=/; Max-Age=43200; HttpOnly; Secure; SameSite=Strict";
  const std::pair<std::string, std::string> https{"X-Forwarded-Proto", "https"};
  const std::string token = srv->AdminToken();
  for (const Case& c : std::initializer_list<Case>{
           {token, {}, "192.0.2.1", false, plain},
           {"+%0A" + token + "%0D%0A+", {}, "192.0.2.1", false, plain},  // blanks, line breaks
           {token, {}, "192.0.2.1", true, secure},
           {token, {}, "::1", true, secure},
           // A proxy on this machine that ended TLS is believed.
           {token, {https}, "127.0.0.1", false, secure},
           {token, {https}, "::1", false, secure},
           {token, {{"X-Forwarded-Proto", "HTTPS"}}, "127.0.0.1", false, plain},
           {token, {{"X-Forwarded-Proto", "http"}}, "127.0.0.1", false, plain},
           // Anyone else only speaks for itself.
           {token, {https}, "192.0.2.1", false, plain},
           {token, {https}, "::ffff:127.0.0.1", false, plain},
       }) {
    SCOPED_TRACE(c.token + " " + c.from + " " + c.attrs);
    res = Send("POST", "/login", "token=" + c.token, c.headers, c.from, c.tls);
    EXPECT_EQ(res.status, 303);
    EXPECT_EQ(res.headers.Get("Location"), "/");
    std::string cookie = res.headers.Get("Set-Cookie");
    ASSERT_TRUE(cookie.starts_with("tbsession=")) << cookie;
    // The id has a fixed 64 characters. With the prefix of 10 it ends at position 74, where the
    // attributes begin.
    std::string id = cookie.substr(10, 64);
    EXPECT_EQ(cookie.substr(74), c.attrs);
    // A cookie in the right form is not enough; the id has to be known to the session store.
    EXPECT_TRUE(ui->Sessions().Find(id));
  }
}

TEST_F(WebTest, LoginPageShowsTheErrorBoxOnlyForANonEmptyFout) {
  Mount();
  http::Response res = Send("GET", "/login?fout=1");
  EXPECT_EQ(res.status, 200);
  EXPECT_NE(res.body.find("Dat token klopt niet."), std::string::npos);
  EXPECT_EQ(res.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(res.headers.Get("Cache-Control"), "no-store");
  EXPECT_EQ(res.headers.Get("Content-Security-Policy"),
            "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'none'; "
            "frame-ancestors 'none'; form-action 'self'");
  EXPECT_EQ(res.headers.Get("X-Frame-Options"), "DENY");
  // The parameter is present but empty, which must not show the error box.
  res = Send("GET", "/login?fout=");
  EXPECT_EQ(res.body.find("Dat token klopt niet."), std::string::npos);
  EXPECT_NE(res.body.find("versie v0.2.0"), std::string::npos);

  LogIn();
  // Someone with a live session has no use for the form and is sent on to the overview.
  res = As("GET", "/login");
  EXPECT_EQ(res.status, 303);
  EXPECT_EQ(res.headers.Get("Location"), "/");
  clock.Advance(12h + 1s);  // expired: deleted, and the form shows again
  res = As("GET", "/login");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(ui->Sessions().SessionCount(), 0u);
}

TEST_F(WebTest, SixthLoginWithinAMinuteIsRefusedEvenWithTheRightToken) {
  Mount();
  // The failures fall at 0, 1, 2, 3 and 4 seconds and leave the clock at 5. The later step of 56
  // seconds brings it to 61, when the first failure no longer counts.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Send("POST", "/login", "token=fout", {}, "192.0.2.9").headers.Get("Location"),
              "/login?fout=1");
    clock.Advance(1s);
  }
  // The limit is checked before the token can help: the right one is refused too, with a plain
  // text and without a cookie.
  http::Response res = Send("POST", "/login", "token=" + srv->AdminToken(), {}, "192.0.2.9");
  EXPECT_EQ(res.status, 429);
  EXPECT_EQ(res.body, "te veel pogingen, wacht een minuut\n");
  EXPECT_FALSE(res.headers.Has("Set-Cookie"));
  // Another address has a limit of its own.
  EXPECT_EQ(Send("POST", "/login", "token=" + srv->AdminToken(), {}, "192.0.2.10").status, 303);
  // Once the first failure is older than a minute, one more attempt may go.
  clock.Advance(56s);
  res = Send("POST", "/login", "token=" + srv->AdminToken(), {}, "192.0.2.9");
  EXPECT_EQ(res.status, 303);
  EXPECT_EQ(res.headers.Get("Location"), "/");
}

TEST_F(WebTest, LogoutWithoutTheFormTokenOnlyClearsTheCookie) {
  Mount();
  LogIn();
  // A Max-Age of 0 makes the browser drop its cookie at once.
  const std::string cleared = "tbsession=; Path=/; Max-Age=0; HttpOnly";
  // A body without csrf is a post that did not come from the page's own form. It can take away
  // this browser's cookie but not the session on the server.
  http::Response res = As("POST", "/logout", "x=1");
  EXPECT_EQ(res.status, 303);
  EXPECT_EQ(res.headers.Get("Location"), "/login");
  EXPECT_EQ(res.headers.Get("Set-Cookie"), cleared);
  EXPECT_TRUE(ui->Sessions().Find(session)) << "the session stays until it expires";

  res = As("POST", "/logout", "csrf=" + csrf);
  EXPECT_EQ(res.headers.Get("Set-Cookie"), cleared);
  EXPECT_FALSE(ui->Sessions().Find(session));
  // As still sends the old id; the server no longer knows it and asks for a login.
  EXPECT_EQ(As("GET", "/").headers.Get("Location"), "/login");
}

TEST_F(WebTest, FormActionRefusalsStoreNoFlash) {
  Mount();
  LogIn();
  struct Case {
    std::string target, body;
    int status;
    std::string reply;
  };
  // The cases follow the order of the checks. A broken percent code such as %zz gives 400 although
  // the token is right, whether it stands in the body or in the query. A missing, empty or
  // misplaced token gives 403. Only with a good token does a name that has no form action give
  // 404.
  for (const Case& c : std::initializer_list<Case>{
           {"/ui/act/prune", "csrf=" + csrf + "&x=%zz", 400, "formulier\n"},
           {"/ui/act/prune?x=%zz", "csrf=" + csrf, 400, "formulier\n"},
           {"/ui/act/prune", "csrf=", 403, "CSRF-token klopt niet; laad de pagina opnieuw\n"},
           {"/ui/act/prune", "x=1", 403, "CSRF-token klopt niet; laad de pagina opnieuw\n"},
           {"/ui/act/prune?csrf=" + csrf, "x=1", 403,
            "CSRF-token klopt niet; laad de pagina opnieuw\n"},  // only the body's token counts
           {"/ui/act/status", "csrf=" + csrf, 404, "404 page not found\n"},
           {"/ui/act/archive.download", "csrf=" + csrf + "&name=x", 404, "404 page not found\n"},
           {"/ui/act/nothing", "csrf=" + csrf, 404, "404 page not found\n"},
       }) {
    SCOPED_TRACE(c.target + " " + c.body);
    http::Response res = As("POST", c.target, c.body);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.reply);
    // A refusal is answered directly, so no text may stay behind that would turn up on a later
    // page.
    EXPECT_EQ(ui->Sessions().TakeFlash(session).text, "");
  }
  // Without a session every form action goes to the login page; a form token
  // from an earlier login is worth nothing after logging out.
  ASSERT_EQ(As("POST", "/logout", "csrf=" + csrf).status, 303);
  // Both the cookie and the form token are those of the closed session. The missing session is
  // noticed first, so the answer is a redirect and not a 403.
  http::Response res = As("POST", "/ui/act/prune", "csrf=" + csrf);
  EXPECT_EQ(res.status, 303);
  EXPECT_EQ(res.headers.Get("Location"), "/login");
}

TEST_F(WebTest, FormActionsRunTheActionAndComeBackWithItsFlash) {
  ASSERT_TRUE(Start());
  Mount();
  LogIn();

  // Nothing is paired in this test. The action itself fails, but the form still gets its redirect,
  // and the reason travels in the flash.
  Acted a = Act("sync");
  EXPECT_EQ(a.status, 303);
  EXPECT_EQ(a.location, "/#sync");
  EXPECT_EQ(a.flash, "Nu synchroniseren mislukt: geen Tessik gekoppeld");
  EXPECT_TRUE(a.isErr);

  // There is no data in the copy yet, so there is nothing to archive. After SeedMirror the same
  // action succeeds.
  a = Act("archive");
  EXPECT_EQ(a.location, "/#archive");
  EXPECT_EQ(a.flash, "Nu archiveren mislukt: de kopie is nog leeg");

  SeedMirror();
  a = Act("archive");
  // The archive's name carries the time of the fake clock, which is why the test can spell it out
  // in full.
  EXPECT_EQ(a.flash, "Archief gemaakt: tessik-20260502-100000.tar.gz");
  EXPECT_FALSE(a.isErr);

  a = Act("prune");
  EXPECT_EQ(a.location, "/#prune");
  EXPECT_EQ(a.flash, "Opgeruimd: 0 archieven.");

  // The name is given twice, and the first one counts: the archive made above is deleted and
  // "ander" does not lead to an error.
  a = Act("archive.delete", "&name=tessik-20260502-100000.tar.gz&name=ander");
  EXPECT_EQ(a.location, "/#archive");
  EXPECT_EQ(a.flash, "Verwijderen: gelukt.");
  EXPECT_FALSE(std::filesystem::exists(dataDir / "archives" / "tessik-20260502-100000.tar.gz"));
  // "x" does not have the form of an archive name, so it is refused as invalid rather than as not
  // found.
  a = Act("archive.delete", "&name=x");
  EXPECT_EQ(a.flash, "Verwijderen mislukt: ongeldige archiefnaam");
  EXPECT_TRUE(a.isErr);
}

TEST_F(WebTest, SyncFromTheFormOnlyStartsIt) {
  Pair();
  ASSERT_TRUE(Start());
  Mount();
  LogIn();
  // The form cannot ask to wait: the sync goes to the loop.
  Acted a = Act("sync", "&wait=true");
  EXPECT_EQ(a.flash, "Synchronisatie gestart.");
  EXPECT_FALSE(a.isErr);
  // The request is only noted for the loop, and the count on the next line proves that no sync ran
  // inside the form's own request.
  EXPECT_TRUE(Peek::kickPending(*srv));
  EXPECT_EQ(Peek::syncs(*srv), 0);
}

TEST_F(WebTest, AFlashIsShownOnTheNextPageViewOnly) {
  Mount();
  LogIn();
  // Posted through As, because Act would take the flash before a page could show it.
  ASSERT_EQ(As("POST", "/ui/act/prune", "csrf=" + csrf).status, 303);
  http::Response page = As("GET", "/");
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Opgeruimd: 0 archieven."), std::string::npos);
  // The first view used up the text, so a reload shows the page without it.
  page = As("GET", "/");
  EXPECT_EQ(page.body.find("Opgeruimd: 0 archieven."), std::string::npos);
}

TEST_F(WebTest, BrowserAPICallsNeedTheSessionAndItsTokenToChange) {
  Mount();
  const std::string api = "/api/v1/admin/archives";
  const std::string one = api + "/tessik-20260502-100000.tar.gz";
  EXPECT_EQ(Send("GET", api).status, 401);
  LogIn();
  EXPECT_EQ(As("GET", api).status, 200);  // reading needs no token
  // The session is valid here, yet a call that changes something is refused without the token in
  // its own header.
  http::Response res = As("DELETE", one);
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.body, "{\"error\":\"X-CSRF-Token ontbreekt of klopt niet\"}\n");
  // The right token with one character added must fail, so matching only its beginning is not
  // enough.
  EXPECT_EQ(As("DELETE", one, "", {{"X-CSRF-Token", csrf + "0"}}).status, 403);
  EXPECT_EQ(As("DELETE", one, "", {{"X-CSRF-Token", csrf}}).status, 404);  // allowed; no such file
  EXPECT_EQ(Send("GET", "/metrics").status, 401);
  EXPECT_EQ(As("GET", "/metrics").status, 200);  // monitoring figures for the logged-in browser
  clock.Advance(12h + 1s);
  // The same cookie worked before the clock passed the 12 hours. The metrics and the admin calls
  // both stop accepting it.
  EXPECT_EQ(As("GET", "/metrics").status, 401);
  res = As("GET", api);
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(res.body, "{\"error\":\"admin.token, sessie of Tessik-handtekening nodig\"}\n");
}

TEST_F(WebTest, OverviewListsTheArchivesAndEveryAction) {
  ASSERT_TRUE(Start());
  Mount();
  LogIn();
  http::Response page = As("GET", "/");
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Nog geen archieven."), std::string::npos);
  // The rollback form needs an archive to choose from, so it is absent as long as the list is
  // empty.
  EXPECT_EQ(page.body.find("Rollback starten"), std::string::npos)
      << "no rollback without archives";

  SeedMirror();
  ASSERT_EQ(Act("archive").flash, "Archief gemaakt: tessik-20260502-100000.tar.gz");
  // The names are built from the clock, so the hour gives the second archive a name of its own,
  // 110000 against 100000.
  clock.Advance(1h);
  ASSERT_EQ(Act("archive").flash, "Archief gemaakt: tessik-20260502-110000.tar.gz");
  page = As("GET", "/");
  EXPECT_EQ(page.body.find("Nog geen archieven."), std::string::npos);
  // The newest name is expected both in the download link and as the first option of the rollback
  // list.
  const std::string newest = "tessik-20260502-110000.tar.gz";
  EXPECT_NE(
      page.body.find("<a href=\"/api/v1/admin/archives/" + newest + "/download\">Downloaden</a>"),
      std::string::npos)
      << page.body;
  // The newest comes first, so it is the preselected rollback choice.
  EXPECT_NE(page.body.find("<select id=\"rollback-archive\" name=\"archive\">\n<option value=\"" +
                           newest + "\">"),
            std::string::npos)
      << page.body;

  std::size_t rows = 0, signedRows = 0;
  for (const server::Action& a : api().Actions()) {
    SCOPED_TRACE(a.Name);
    ++rows;
    // Each expected row is built from the action list of the service itself, so a change in
    // method, path or title is followed without touching the test. The check mark stands only at
    // actions that also accept a signed request.
    const std::string row = "<tr><td><code>" + a.Method + "</code></td><td><code>" + a.Path +
                            "</code></td><td>" + a.Title + "</td><td>" +
                            (a.Signed ? "\u2713" : "") + "</td></tr>";
    EXPECT_NE(page.body.find(row), std::string::npos) << row;
    signedRows += a.Signed ? 1 : 0;
  }
  // The number is fixed on purpose of the check: adding or removing an action changes it, and this
  // line has to change along.
  EXPECT_EQ(rows, 13u);
  // Without at least one signed action, no row would have tested the check mark.
  EXPECT_GT(signedRows, 0u);
}

// An archive name only ever comes from the store, which checks it; the link
// still encodes it, so no name can reach another path or a query.
TEST(IndexView, ArchiveNamesArePercentEncodedInTheirLink) {
  ASSERT_TRUE(LoadTemplates());
  PageData d;
  // The name holds a space, slashes, dots, a question mark, quotes and an ampersand. In the link
  // they become percent codes, except the dots, which may stay; in the cell they are only escaped
  // as HTML.
  d.Archives.push_back(archive::Archive{"a b/../?x=\"1\"&y", Time(), 1536});
  Result<std::string> page = Expand("index.html", IndexView(d));
  ASSERT_TRUE(page) << page.error().Message();
  EXPECT_NE(page->find("href=\"/api/v1/admin/archives/a%20b%2F..%2F%3Fx%3D%221%22%26y/download\""),
            std::string::npos)
      << *page;
  // The zero time shows as "nog niet", and 1536 bytes are 1.5 KiB.
  EXPECT_NE(
      page->find(
          "<code>a b/../?x=&quot;1&quot;&amp;y</code></td>\n<td>nog niet</td>\n<td>1.5 KiB</td>"),
      std::string::npos)
      << *page;
}

// What the checks found, per archive: the time of a check that passed, a
// damaged archive in red, and "nog niet" for one never read back (no
// record, or one written but not yet read back).
TEST(IndexView, TheCheckColumn) {
  ASSERT_TRUE(LoadTemplates());
  const Time at = Time::FromUnix(1777716000, 0);
  struct Case {
    std::string name;
    // No value stands for an archive without a record. A record with the zero time means the same
    // for the reader of the page, though it already holds a checksum-like text.
    std::optional<archive::CheckRecord> rec;
    std::string want;
  } cases[] = {
      {"never checked", std::nullopt, "<td>nog niet</td>"},
      {"written, not yet read back", archive::CheckRecord{std::string(64, 'a'), Time(), false, ""},
       "<td>nog niet</td>"},
      {"passed", archive::CheckRecord{std::string(64, 'a'), at, false, ""},
       "<td>" + When(at) + "</td>"},
      {"damaged", archive::CheckRecord{"", at, true, "gzip: incorrect data check"},
       "<td><strong class=\"damaged\">beschadigd</strong></td>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PageData d;
    d.Archives.push_back(archive::Archive{"tessik-20260501-100000.tar.gz", at, 1536});
    // The checks are found by archive name, so the key has to be the very name of the archive
    // above.
    if (c.rec) d.Checks.emplace("tessik-20260501-100000.tar.gz", *c.rec);
    Result<std::string> page = Expand("index.html", IndexView(d));
    ASSERT_TRUE(page) << page.error().Message();
    EXPECT_NE(page->find("<th>Gecontroleerd</th>"), std::string::npos);
    // The search is tied to the size cell just before it. A bare "nog niet" could be matched by
    // another part of the page.
    EXPECT_NE(page->find("<td>1.5 KiB</td>\n" + c.want + "\n"), std::string::npos) << *page;
  }
}

// The off-site copies in one line of the overview, only when they are set
// up: nothing listed yet, and a bucket that answered with an error.
TEST(IndexView, TheOffsiteCopiesInOneLine) {
  ASSERT_TRUE(LoadTemplates());
  struct Case {
    std::string name;
    std::optional<offsite::Metrics> metrics;
    std::string want;  // empty: no line
  };
  // Left at its defaults: the number of copies is then unknown and shows as a dash, not as 0.
  offsite::Metrics fresh;
  offsite::Metrics locked;
  locked.RemoteArchives = 3;
  locked.Encrypted = true;
  locked.ObjectLockDays = 30;
  // The angle brackets in the error text show that it is escaped inside the badge.
  locked.LastError = "off-site opslag: HTTP 503 <SlowDown>";
  const Case cases[] = {
      {"not set up", std::nullopt, ""},
      {"nothing listed yet", fresh,
       "<dd>laatste upload nog niet, \u2014 kopieën, niet versleuteld, zonder object lock</dd>"},
      {"encrypted, locked, failing", locked,
       "<dd>laatste upload nog niet, 3 kopieën, versleuteld met age, vastgezet voor 30 dagen "
       "<span class=\"badge off\">off-site opslag: HTTP 503 &lt;SlowDown&gt;</span></dd>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PageData d;
    // An empty optional means that off-site copies are not set up, and then even the heading of
    // the line must be missing.
    d.Offsite = c.metrics;
    Result<std::string> page = Expand("index.html", IndexView(d));
    ASSERT_TRUE(page) << page.error().Message();
    if (c.want.empty()) {
      EXPECT_EQ(page->find("<dt>Off-site</dt>"), std::string::npos);
    } else {
      EXPECT_NE(page->find("<dt>Off-site</dt>\n" + c.want), std::string::npos) << *page;
    }
  }
}

// Texts that come from the instance or from its address reach the page and
// the flash as text: an address, an error message and a version text with
// markup, quotes and ampersands, planted through the stand-in.
TEST_F(WebTest, ThePeersWordsShowAsText) {
  const std::string evil = "<script>alert(\"x\")</script> & 'q'";
  Pair();
  peer->SetPeerHeaders(protocol::Peer{1, 1, "v1&'q'"});
  // Replaces the state that Pair wrote, with markup in both the address and the instance name.
  // This has to happen before Start, so that the service begins with it.
  WriteState(server::State{peer->URL() + "/" + evil, kKey, "inst" + evil, Time()});
  cfg.PublicURL = "http://127.0.0.1:9";  // pairing asks for one
  ASSERT_TRUE(Start());
  Mount();
  LogIn();
  // The failing connect records the instance's words in the flash.
  peer->SetFailure(std::string(sim::kInfoPath),
                   sim::Failure{500, nlohmann::json{{"error", evil}}.dump()});
  Acted a = Act("connect", "&url=" + peer->URL() + "&key=" + kKey);
  EXPECT_EQ(a.flash, "Koppelen mislukt: Tessik HTTP 500: " + evil);
  // Act took the flash out of the session. It is put back here, so that the page view below has
  // something to show.
  ui->Sessions().SetFlash(session, a.flash, a.isErr);
  // The failure is lifted again, so that the instance answers normally from here on.
  peer->SetFailure(std::string(sim::kInfoPath), std::nullopt);
  // A refused attempt to pair records no versions; the paired instance's
  // come with its verified calls.
  Headers h;
  // The time comes from the fake clock that the service runs on. A time stamp of the real clock
  // could be far from it.
  const std::string ts = std::to_string(clock.Now().UnixSeconds());
  h.Set("X-Tessik-Instance", "inst" + evil);
  h.Set("X-Tessik-Timestamp", ts);
  // The signature is made over the same method, path and time stamp that VerifyPeer is given
  // below; a difference in one of them would make the check fail.
  h.Set("X-Tessik-Signature",
        protocol::Signature(protocol::SigningSecret(kKey), "GET", "/api/v1/status", ts, ""));
  h.Set("X-Tessik-Protocol", "1");
  h.Set("X-Tessik-Min-Protocol", "1");
  h.Set("X-Tessik-Version", "v1&'q'");
  ASSERT_TRUE(srv->VerifyPeer({"GET", "/api/v1/status", h}, "", false));

  http::Response page = As("GET", "/");
  ASSERT_EQ(page.status, 200);
  // The search is for the bare opening, since the pages carry no script of their own. One hit
  // would mean that some value reached the page unescaped.
  EXPECT_EQ(page.body.find("<script"), std::string::npos) << page.body;
  // The planted text as it must look after escaping. It is then looked for in four places: the
  // flash, the instance name, the address field and, for the version text, the compatibility line.
  const std::string shown = "&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt; &amp; &#39;q&#39;";
  EXPECT_NE(page.body.find("Tessik HTTP 500: " + shown + "</div>"), std::string::npos);
  EXPECT_NE(page.body.find("instantie inst" + shown + "</small>"), std::string::npos);
  EXPECT_NE(page.body.find("/" + shown + "\" placeholder"), std::string::npos)
      << "the address in the connect form's value";
  EXPECT_NE(page.body.find("versie v1&amp;&#39;q&#39;)"), std::string::npos);
}

TEST_F(WebTest, OverviewShowsAPeerThatDoesNotFit) {
  Pair();
  // The instance wants a newer backup server, in its info and its headers.
  protocol::Info info;
  info.InstanceID = kInstance;
  info.Protocol = 99;
  // Protocol 99 is also the lowest one the instance accepts, so there is no version left that both
  // sides share.
  info.MinProtocol = 99;
  info.Version = "v9.9";
  peer->SetInfo(info);
  peer->SetPeerHeaders(info.Peer());
  ASSERT_TRUE(Start());
  // The attempt must fail because of the versions. It leaves the error and the count of one
  // attempt that the page is checked for.
  ASSERT_FALSE(srv->SyncNow(std::stop_token{}));
  Mount();
  LogIn();
  http::Response page = As("GET", "/");
  ASSERT_EQ(page.status, 200);
  const server::Status st = srv->Status();
  // Both messages are taken from the status and become part of the expected texts. If they were
  // empty, the search would find markup without a message and prove nothing.
  ASSERT_FALSE(st.CompatMessage.empty());
  ASSERT_FALSE(st.SyncError.empty());
  for (const std::string& part : std::vector<std::string>{
           "<span class=\"badge\">gekoppeld</span>",
           "<div id=\"compat\" class=\"banner\" role=\"alert\"><strong>Tessik en deze backup "
           "server "
           "passen niet bij elkaar:</strong> " +
               st.CompatMessage + "</div>",
           "<dd>" + peer->URL() + " <small>instantie sim-instance</small></dd>",
           "<span class=\"badge off\">" + st.SyncError + "</span>",
           "<dd>1 / 0</dd>",  // the failed attempt counts
           "<dd>geen</dd>",   // the rollback state, in Dutch on the page
           "· Tessik 99 <small>(ondersteunt backup server ≥ 99, versie v9.9)</small> <span "
           "class=\"badge off\">niet compatibel</span></dd>",
           "<p>Gekoppeld met <strong>" + peer->URL() + "</strong>.",
       }) {
    EXPECT_NE(page.body.find(part), std::string::npos) << part << "\n" << page.body;
  }
}

TEST_F(WebTest, RollbackNeedsTheCheckboxAndTheRightName) {
  Pair();
  ASSERT_TRUE(Start());
  Mount();
  LogIn();
  SeedMirror();
  ASSERT_EQ(Act("archive").flash, "Archief gemaakt: tessik-20260502-100000.tar.gz");
  const std::string name = "&archive=tessik-20260502-100000.tar.gz";

  // The name is confirmed correctly, but the checkbox field is missing. This is caught before the
  // action runs, hence the return to the list of archives.
  Acted a = Act("rollback", name + "&confirm=tessik-20260502-100000.tar.gz");
  EXPECT_EQ(a.location, "/#archives");
  EXPECT_EQ(a.flash, "Vink aan dat je begrijpt dat een rollback niet ongedaan kan worden gemaakt.");
  EXPECT_TRUE(a.isErr);
  // The field is there but empty, which counts as not ticked.
  a = Act("rollback", name + "&confirm=tessik-20260502-100000.tar.gz&understood=");
  EXPECT_TRUE(a.flash.starts_with("Vink aan")) << a.flash;
  // Now the box is ticked and the typed name is wrong. The refusal comes from the action, so it
  // has that action's title and returns to its own section.
  a = Act("rollback", name + "&confirm=iets+anders&understood=1");
  EXPECT_EQ(a.location, "/#rollback");
  EXPECT_TRUE(a.flash.starts_with("Rollback mislukt: ")) << a.flash;
  EXPECT_TRUE(a.isErr);
  EXPECT_EQ(Peek::rollback(*srv).State, "idle") << "nothing started";
}

TEST_F(WebTest, TheSettingsFormSendsEveryField) {
  ASSERT_TRUE(Start());
  Mount();
  LogIn();
  // Builds the body from the fields the service reports, with its current values except where
  // change names another. Each value is percent-encoded, since a space or a slash would otherwise
  // break the form. The text begins with an ampersand because Act puts it behind the form token.
  auto form = [&](const std::map<std::string, std::string>& change) {
    std::string body;
    for (const server::ConfigField& f : srv->ConfigView().Fields) {
      auto it = change.find(std::string(f.Key));
      body += "&" + std::string(f.Key) + "=" +
              EscapePathSegment(it == change.end() ? f.Value : it->second);
    }
    return body;
  };
  const std::string listen = srv->ConfigView().Fields.front().Value;
  // Saving without a change is allowed, and it sends all fields. The log line below therefore
  // names eight keys, in alphabetical order.
  Acted a = Act("config.update", form({}));
  EXPECT_EQ(a.location, "/#config");
  EXPECT_EQ(a.flash, "Instellingen opgeslagen.");
  EXPECT_FALSE(a.isErr);
  EXPECT_NE(logText.str().find("keys=archive_interval,full_sync_interval,listen,min_free_mb,"
                               "min_sync_interval,public_url,rate_limit_kib,retention_days"),
            std::string::npos)
      << logText.str();

  // "12 uur" is not a duration that the setting accepts, so the save fails as a whole.
  a = Act("config.update", form({{"archive_interval", "12 uur"}}));
  EXPECT_TRUE(a.flash.starts_with("Instellingen opslaan mislukt: ")) << a.flash;
  EXPECT_TRUE(a.isErr);

  // A new listen address cannot take effect while the service runs. The save succeeds, with a note
  // about the restart.
  a = Act("config.update", form({{"listen", "127.0.0.1:1"}}));
  EXPECT_EQ(a.flash, "Instellingen opgeslagen. Een deel geldt pas na een herstart.");
  http::Response page = As("GET", "/");
  EXPECT_NE(page.body.find("Er staat een wijziging klaar die pas na een herstart geldt."),
            std::string::npos);
  // The form shows the value that is waiting, not the one still in use; otherwise the next save
  // would undo the change.
  EXPECT_NE(page.body.find("id=\"cfg-listen\" name=\"listen\" value=\"127.0.0.1:1\""),
            std::string::npos)
      << page.body;
  // Guards the test itself: had the address been this one from the start, nothing would have
  // changed above.
  EXPECT_NE(listen, "127.0.0.1:1");
}

// The follow view: the overview with the running work, no forms, a refresh
// only while something is still coming, and the outcome once it is done.
TEST_F(WebTest, TheFollowViewRefreshesUntilTheSyncHasRun) {
  Pair();
  PeerFile("state/tessik.db", "db");
  ASSERT_TRUE(Start());
  Mount();
  LogIn();
  // Posted as the browser does, so that the flash waits for the view.
  const std::string follow = As("POST", "/ui/act/sync", "csrf=" + csrf).headers.Get("Location");
  EXPECT_EQ(follow, "/voortgang?werk=sync&na=0");
  const std::string refresh = "<meta http-equiv=\"refresh\" content=\"3\">";

  // Asked for, not yet begun: it is coming, so the view keeps refreshing.
  http::Response page = As("GET", follow);
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find(refresh), std::string::npos);
  EXPECT_NE(page.body.find("Synchronisatie wacht op haar beurt."), std::string::npos);
  EXPECT_NE(page.body.find("Synchronisatie gestart."), std::string::npos) << "the flash";
  // The action path is searched for, not the form tag, because the form for logging out is allowed
  // to stay.
  EXPECT_EQ(page.body.find("/ui/act/"), std::string::npos) << "no forms but logging out";
  EXPECT_NE(page.body.find("<a href=\"/\">Terug naar het overzicht</a>"), std::string::npos);

  // Runs the sync in this thread, so it is finished when the next page is asked for and the view
  // has nothing left to wait for.
  ASSERT_TRUE(srv->SyncNow({}));
  page = As("GET", follow);
  EXPECT_EQ(page.body.find(refresh), std::string::npos);
  EXPECT_NE(page.body.find("Synchronisatie klaar ("), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("1 bestanden, 1 opgehaald"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("<dd id=\"last-sync-ok\">" + When(clock.Now()) + "</dd>"),
            std::string::npos)
      << page.body;

  // A failed attempt shows as the outcome, and the last good sync stays.
  Time good = clock.Now();
  clock.Advance(1h);
  // The manifest is refused with a 503, so the sync ends before it can fetch a file.
  peer->SetFailure(std::string(sim::kManifestPath), sim::Failure(503, "{}"));
  ASSERT_FALSE(srv->SyncNow({}));
  // One sync had run before this attempt, hence na=1. With the failed one counted, the view shows
  // its outcome and stops refreshing.
  page = As("GET", "/voortgang?werk=sync&na=1");
  EXPECT_NE(page.body.find("class=\"flash err\" role=\"status\" id=\"outcome\">"
                           "Synchronisatie mislukt: "),
            std::string::npos)
      << page.body;
  // The clock has moved an hour, but this line keeps the time of the sync that succeeded.
  EXPECT_NE(page.body.find("<dd id=\"last-sync-ok\">" + When(good) + "</dd>"), std::string::npos);

  // The overview itself never refreshes, whatever runs.
  EXPECT_EQ(As("GET", "/").body.find(refresh), std::string::npos);
  EXPECT_EQ(Send("GET", "/voortgang").status, 303) << "a session is needed";
}

// The panel of running work as the follow view draws it.
TEST(IndexView, TheRunningWorkPanel) {
  ASSERT_TRUE(LoadTemplates());
  auto running = [](server::WorkKind k) {
    server::WorkProgress w;
    w.Kind = k;
    w.Running = true;
    return w;
  };
  struct Case {
    std::string name;
    server::WorkProgress work;
    std::string rollbackState;
    // Each of these texts must be on the page; their order is not checked.
    std::vector<std::string> want;
  };
  server::WorkProgress sync = running(server::WorkKind::Sync);
  // 3 of 4 MiB is 750 on the bar's scale of 1000, shown as 75%. The 1536 bytes moved are counted
  // apart from the bytes done, as 1.5 KiB fetched.
  sync.DoneBytes = 3 << 20;
  sync.ExpectedBytes = 4 << 20;
  sync.DoneFiles = 9;
  sync.ExpectedFiles = 12;
  sync.MovedBytes = 1536;
  server::WorkProgress ahead = running(server::WorkKind::Archive);
  // 5000 of 4000 would be 125%. The bar stops at 1000, and the text shows the total on both sides:
  // 4000 / 1024 is 3.9 KiB.
  ahead.DoneBytes = 5000;  // read a moment before the total
  ahead.ExpectedBytes = 4000;
  server::WorkProgress rollback = running(server::WorkKind::Rollback);
  // There is no expected size, so no share can be worked out. The bar then has no value, which a
  // browser draws as busy without a position.
  rollback.Step = server::PushStep::Unpacking;
  server::WorkProgress pushing = running(server::WorkKind::Restore);
  pushing.Step = server::PushStep::WaitingUp;
  const Case cases[] = {
      {"sync with a known total",
       sync,
       "idle",
       {"<progress max=\"1000\" value=\"750\">75%</progress>",
        "75% · 3.0 MiB van 4.0 MiB · 9 van 12 bestanden · 1.5 KiB opgehaald"}},
      {"done ahead of the total is capped",
       ahead,
       "idle",
       {"value=\"1000\">100%</progress>", "3.9 KiB van 3.9 KiB"}},
      {"a rollback's step, without a total",
       rollback,
       "running",
       {"<strong>Rollback</strong>", "<span class=\"step\">archief uitpakken</span>",
        "<progress></progress>"}},
      {"a restore waits for the instance",
       pushing,
       "running",
       {"<strong>Herstel naar Tessik</strong>",
        "<span class=\"step\">wachten tot Tessik weer antwoordt</span>"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PageData d;
    d.Follow = true;
    // The progress is kept per kind of work, and the kind is also the index of its place.
    d.Work[static_cast<std::size_t>(c.work.Kind)] = c.work;
    d.Status.Rollback.State = c.rollbackState;
    // The refresh depends on this answer, so it is checked on the bare data before the page is
    // made.
    ASSERT_TRUE(WorkPending(d));
    Result<std::string> page = Expand("index.html", IndexView(d));
    ASSERT_TRUE(page) << page.error().Message();
    EXPECT_NE(page->find("<meta http-equiv=\"refresh\" content=\"3\">"), std::string::npos);
    for (const std::string& w : c.want) EXPECT_NE(page->find(w), std::string::npos) << w << *page;
  }
  // A rollback that waits for the work lock is coming too.
  PageData queued;
  queued.Follow = true;
  // Only the state says that a rollback is running; no progress entry does. The page reads that as
  // waiting for its turn, and not as idle.
  queued.Status.Rollback.State = "running";
  Result<std::string> page = Expand("index.html", IndexView(queued));
  ASSERT_TRUE(page);
  EXPECT_NE(page->find("Rollback wacht tot ander werk klaar is."), std::string::npos);
}

// The page's rough edges: messages where the form was, a failed save that
// keeps what was typed, a conflict that keeps the pairing form open
// without the key, Dutch rollback states.
TEST_F(WebTest, AFailedSaveKeepsTheTypedValueAndShowsTheErrorAtTheField) {
  ASSERT_TRUE(Start());
  Mount();
  LogIn();
  std::string body;
  for (const server::ConfigField& f : srv->ConfigView().Fields) {
    // Two fields differ from the stored settings: one that must be refused and one that is fine by
    // itself. The good value is there to show that it is kept on the page although nothing was
    // saved.
    body += "&" + std::string(f.Key) + "=" +
            EscapePathSegment(f.Key == "archive_interval" ? std::string("12 uur")
                              : f.Key == "retention_days" ? std::string("31")
                                                          : f.Value);
  }
  // This first post only shows that the save fails, since Act takes the flash. The same body is
  // then posted again through As, and that one is left for the page.
  Acted a = Act("config.update", body);
  ASSERT_TRUE(a.isErr);
  ASSERT_EQ(As("POST", "/ui/act/config.update", "csrf=" + csrf + body).status, 303);
  http::Response page = As("GET", "/");
  // The field points to its message through the id err-archive_interval, and the message follows
  // directly after the input.
  EXPECT_NE(page.body.find("value=\"12 uur\" aria-invalid=\"true\" "
                           "aria-describedby=\"err-archive_interval\">\n<div class=\"flash msg err "
                           "field-error\" id=\"err-archive_interval\" role=\"alert\">Instellingen "
                           "opslaan mislukt: archive_interval: "),
            std::string::npos)
      << page.body;
  EXPECT_NE(page.body.find("name=\"retention_days\" value=\"31\""), std::string::npos)
      << "every typed value comes back";
  // Once shown, the stored values are back.
  page = As("GET", "/");
  EXPECT_EQ(page.body.find("12 uur"), std::string::npos);

  // An error that names no field stands above the form, inside its section.
  ASSERT_EQ(As("POST", "/ui/act/config.update", "csrf=" + csrf + "&data_dir=x").status, 303);
  page = As("GET", "/");
  std::size_t section = page.body.find("<section id=\"config\">");
  std::size_t flash = page.body.find("Instellingen opslaan mislukt: onbekende instelling");
  ASSERT_NE(flash, std::string::npos);
  // The positions in the text give the order: the section opens, then comes the message, then the
  // form.
  EXPECT_LT(section, flash);
  EXPECT_LT(flash, page.body.find("<form method=\"post\" action=\"/ui/act/config.update\">"));
}

TEST_F(WebTest, APairingConflictKeepsTheFormOpenWithoutTheKey) {
  // This server holds data of another instance; the one it is asked to
  // pair with is up.
  peer = std::make_unique<sim::Tessik>(peerDir, kKey);
  ASSERT_TRUE(peer->Start());
  // Pair is not used here: the state names another address, key and instance than those of the
  // peer that was just started, which is what causes the conflict.
  WriteState(
      server::State{"http://oud.example", "tbkp_oud", "oude-instantie", Time::FromUnix(1, 0)});
  SeedMirror();
  // The time given is midnight on 1 January 2026, the same as in the name. It is the single
  // archive behind the "1 archief" in the message.
  ArchiveFile("tessik-20260101-000000.tar.gz", Time::FromUnix(1767225600, 0));
  cfg.PublicURL = "http://backup.example:8080";
  ASSERT_TRUE(Start());
  Mount();
  LogIn();
  const std::string key = kKey;
  const std::string peerURL = peer->URL();
  // The empty on_conflict means that no choice was made yet, so the server asks instead of wiping
  // or restoring something.
  ASSERT_EQ(
      As("POST", "/ui/act/connect",
         "csrf=" + csrf + "&url=" + EscapePathSegment(peerURL) + "&key=" + key + "&on_conflict=")
          .status,
      303);
  http::Response page = As("GET", "/");
  // The address comes back in the form, but the key has to be typed again.
  EXPECT_EQ(page.body.find(key), std::string::npos) << "the key never goes into a page";
  // The form normally sits folded away. It must be open here, or the choice that the message asks
  // for would be out of sight.
  EXPECT_NE(page.body.find("<details open>"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("name=\"url\" required value=\"" + peerURL + "\""), std::string::npos);
  std::size_t section = page.body.find("<section id=\"connect\">");
  std::size_t flash = page.body.find("(vorige: ");
  ASSERT_NE(flash, std::string::npos) << page.body;
  EXPECT_LT(section, flash);
  EXPECT_NE(page.body.find(", 1 archief). Kies hieronder"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("<dd>geen</dd>"), std::string::npos) << "the rollback state in Dutch";
  EXPECT_EQ(page.body.find("(na herstart)"), std::string::npos);
}

TEST(Charts, OnePointPerArchiveAndAtMostOnePerHourOfSyncs) {
  // Whole-number division drops the part of the hour: 1780000000 becomes 1779998400. The syncs at
  // one, two and three minutes past are then sure to fall within the same hour.
  const Time t0 = Time::FromUnix(1780000000 / 3600 * 3600, 0);  // on the hour
  auto entry = [](std::string kind, Time at, int64_t bytes, bool ok, Duration took) {
    server::HistoryEntry e;
    e.Kind = std::move(kind);
    e.When = at;
    e.Bytes = bytes;
    e.OK = ok;
    e.Took = took;
    return e;
  };
  std::vector<server::HistoryEntry> h = {
      entry("archive", t0, 1 << 20, true, 2s),       entry("sync", t0 + 1min, 100, true, 5s),
      entry("sync", t0 + 2min, 300, true, 9s),  // same hour: one point, the longest
      entry("sync", t0 + 3min, 0, false, 1s),   // failed: not drawn
      entry("archive", t0 + 24h, 2 << 20, true, 3s), entry("archive", t0 + 25h, 0, false, 1s),
      entry("sync", t0 + 1h + 1min, 50, true, 3s),   entry("archive", t0 + 48h, 3 << 20, true, 4s),
  };
  auto count = [](const std::string& svg, std::string_view what) {
    std::size_t n = 0;
    // Moves on by one character after each hit and stops when nothing more is found.
    for (auto p = svg.find(what); p != std::string::npos; p = svg.find(what, p + 1)) ++n;
    return n;
  };
  std::string archives = ArchiveSizeChart(h);
  EXPECT_TRUE(archives.starts_with("<svg class=\"chart\"")) << archives;
  // Four archive entries went in; the failed one at 25 hours has no point.
  EXPECT_EQ(count(archives, "<circle class=\"pt\""), 3u);
  EXPECT_NE(archives.find(">3.0 MiB</text>"), std::string::npos) << "the top of the axis";
  std::string syncs = SyncChart(h);
  // The good syncs lie in two different hours, the first hour holding two of them, so there are
  // two points and two bars.
  EXPECT_EQ(count(syncs, "<circle class=\"pt\""), 2u);
  EXPECT_EQ(count(syncs, "<rect class=\"bar\""), 2u);
  // The bytes within an hour are added up: 100 + 300. The duration is not; there the longest
  // counts, 9 s against 5 s.
  EXPECT_NE(syncs.find("<title>400 B opgehaald</title>"), std::string::npos) << syncs;
  EXPECT_NE(syncs.find(">9 s</text>"), std::string::npos) << syncs;

  EXPECT_EQ(ArchiveSizeChart({}), "");
  // The one entry is a failed sync. With nothing to draw the result is an empty text, the same as
  // for no history at all.
  EXPECT_EQ(SyncChart({h[3]}), "");
}

TEST(Describe, FlashTextForEveryKindOfReply) {
  // Describe is tested with the name and the title alone: the name selects the wording, and the
  // title opens the general texts.
  auto act = [](std::string name, std::string title) {
    server::Action a;
    a.Name = std::move(name);
    a.Title = std::move(title);
    return a;
  };
  using J = nlohmann::ordered_json;
  struct Case {
    server::Action a;
    int status;
    // No value stands for an answer without JSON, and is passed on as a null pointer.
    std::optional<J> reply;
    std::string text;
    bool isErr;
  };
  // A success gets its own sentence only if the reply has the expected form; "removed" as a text
  // instead of a list falls back to the title with "gelukt". A failure quotes the error from the
  // reply, or the HTTP status if there is none. The conflict is an exception, as it names the
  // previous address and the choices instead of the title. One archive is written in the singular,
  // two or more in the plural.
  for (const Case& c : std::initializer_list<Case>{
           {act("sync", "Nu synchroniseren"), 202, J{{"state", "started"}},
            "Synchronisatie gestart.", false},
           {act("prune", "Nu opruimen"), 200, J{{"removed", {"a", "b"}}}, "Opgeruimd: 2 archieven.",
            false},
           {act("prune", "Nu opruimen"), 200, J{{"removed", {"a"}}}, "Opgeruimd: 1 archief.",
            false},
           {act("prune", "Nu opruimen"), 200, J{{"removed", "a"}}, "Nu opruimen: gelukt.", false},
           {act("archive", "Nu archiveren"), 201, J{{"name", "tessik-x.tar.gz"}, {"size", 1}},
            "Archief gemaakt: tessik-x.tar.gz", false},
           {act("archive", "Nu archiveren"), 201, std::nullopt, "Nu archiveren: gelukt.", false},
           {act("rollback", "Rollback"), 202, J{{"state", "running"}},
            "Rollback gestart. Tessik herstart zodra de data er staat.", false},
           {act("config.update", "Instellingen opslaan"), 200, J{{"restart_pending", true}},
            "Instellingen opgeslagen. Een deel geldt pas na een herstart.", false},
           {act("config.update", "Instellingen opslaan"), 200, J{{"restart_pending", false}},
            "Instellingen opgeslagen.", false},
           {act("connect", "Koppelen"), 200, J{{"mode", ""}}, "Koppelen: gelukt.", false},
           {act("disconnect", "Ontkoppelen"), 200, J{{"connected", false}}, "Ontkoppelen: gelukt.",
            false},
           {act("connect", "Koppelen"), 409,
            J{{"conflict", true},
              {"error", "deze backup server hoort bij een andere Tessik"},
              {"previous_url", "https://oud.example.org"},
              {"previous_instance", "a"},
              {"new_instance", "b"},
              {"archives", 3},
              {"choices", {"wipe", "restore"}}},
            "deze backup server hoort bij een andere Tessik (vorige: https://oud.example.org, 3 "
            "archieven). Kies hieronder \u2018oude backups wissen\u2019 of \u2018nieuwe Tessik "
            "herstellen\u2019 en koppel opnieuw.",
            true},
           {act("sync", "Nu synchroniseren"), 409, J{{"error", "geen Tessik gekoppeld"}},
            "Nu synchroniseren mislukt: geen Tessik gekoppeld", true},
           {act("prune", "Nu opruimen"), 500, J{"x"}, "Nu opruimen mislukt (HTTP 500)", true},
           {act("prune", "Nu opruimen"), 502, std::nullopt, "Nu opruimen mislukt (HTTP 502)", true},
       }) {
    SCOPED_TRACE(c.a.Name + " " + std::to_string(c.status));
    // The pointer refers to the value inside the case, which lives until the loop is done with it.
    Flash f = Describe(c.status, c.reply ? &*c.reply : nullptr, c.a);
    EXPECT_EQ(f.text, c.text);
    EXPECT_EQ(f.isErr, c.isErr);
  }
}

}  // namespace
}  // namespace tb::web
