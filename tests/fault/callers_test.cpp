// Hostile callers against the real service paired with a real stand-in:
// replayed and forged signatures, forged and stale web sessions, missing
// form tokens, bodies past the limit and bodies that never come. Each is
// refused with its fixed status and text, and nothing in the data
// directory or the status changes.

#include <ctime>
#include <random>

#include "e2e/service.h"
#include "fault/mode.h"
#include "protocol/protocol.h"

namespace tb::e2e {
namespace {

class Callers : public Service {
 protected:
  void SetUp() override {
    Service::SetUp();
    sim.Setup(tmp.path() / "sim");
    ASSERT_NO_FATAL_FAILURE(sim.Serve());
    ASSERT_NO_FATAL_FAILURE(StartService(Config()));
    ASSERT_NO_FATAL_FAILURE(SetPublicURL());
    ASSERT_NO_FATAL_FAILURE(PairAndSync(sim));
    archive = MakeArchive();
    ASSERT_FALSE(archive.empty());
    Json state = Json::parse(ReadFile(data / "state.json"), nullptr, false);
    instance = state.value("instance_id", "");
    ASSERT_FALSE(instance.empty());
  }
  void TearDown() override {
    if (svc) StopService();
    if (sim.proc) sim.Stop();
  }

  // A request as the paired instance signs it, at now + skew seconds.
  struct Signed {
    Signed(std::string m, std::string p, std::string b = "")
        : method(std::move(m)), path(std::move(p)), body(std::move(b)) {}
    std::string method, path, body;
    int64_t skew = 0;
    std::string instance, key;              // empty: the pairing's
    bool upperHex = false;                  // the right signature in capitals
    std::string signedPath;                 // empty: the path sent
    std::optional<std::string> signedBody;  // nullopt: the body sent
    bool noTimestamp = false;
    bool madeUpVersions = true;
    std::string query;          // sent after the path, outside the signature
    std::optional<int64_t> at;  // the timestamp; nullopt: now + skew
  };
  HttpReply SendSigned(const Signed& s) {
    std::string ts =
        std::to_string(s.at.value_or(static_cast<int64_t>(std::time(nullptr)) + s.skew));
    std::string secret = protocol::SigningSecret(s.key.empty() ? sim.key : s.key);
    std::string sig =
        protocol::Signature(secret, s.method, s.signedPath.empty() ? s.path : s.signedPath, ts,
                            s.signedBody.value_or(s.body));
    if (s.upperHex) {
      for (char& c : sig) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    std::vector<std::string> headers = {
        "X-Tessik-Signature: " + sig,
        "X-Tessik-Instance: " + (s.instance.empty() ? instance : s.instance),
        "Content-Type: application/json"};
    if (s.madeUpVersions) {
      // A refused call must not be taken as the peer's versions.
      headers.insert(headers.end(), {"X-Tessik-Protocol: 99", "X-Tessik-Min-Protocol: 98",
                                     "X-Tessik-Version: vervalst"});
    }
    if (!s.noTimestamp) headers.push_back("X-Tessik-Timestamp: " + ts);
    return Fetch(s.method, base + s.path + s.query, headers, s.body);
  }

  // What a refusal must leave alone: every entry below the data directory
  // and the whole status document (counters, peer versions, rollback).
  struct Everything {
    std::map<std::string, std::string> files;
    Json status;
  };
  Everything Take() { return {Snapshot(data), Status()}; }
  void ExpectUnchanged(const Everything& before) {
    Everything after = Take();
    EXPECT_EQ(Differences(before.files, after.files), "");
    EXPECT_EQ(before.status.dump(), after.status.dump());
  }

  static std::string ErrorOf(const HttpReply& r) {
    return Json::parse(r.body, nullptr, false).value("error", "<kein error: " + r.body + ">");
  }

  // Logs in through the form; the session cookie and the page's form token.
  struct Browser {
    std::string cookie, csrf;
  };
  Browser LogIn() {
    Browser b;
    HttpReply r =
        Fetch("POST", base + "/login", {"Content-Type: application/x-www-form-urlencoded"},
              "token=" + Trimmed(ReadFile(data / "admin.token")));
    EXPECT_EQ(r.status, 303) << r.body;
    std::string set = r.headers["set-cookie"];
    EXPECT_TRUE(set.starts_with("tbsession=")) << set;
    b.cookie = set.substr(0, set.find(';'));
    HttpReply page = Fetch("GET", base + "/", {"Cookie: " + b.cookie});
    EXPECT_EQ(page.status, 200);
    const std::string mark = "name=\"csrf\" value=\"";
    std::size_t at = page.body.find(mark);
    EXPECT_NE(at, std::string::npos) << page.body;
    if (at != std::string::npos) {
      at += mark.size();
      b.csrf = page.body.substr(at, page.body.find('"', at) - at);
    }
    EXPECT_EQ(b.csrf.size(), 32u);
    return b;
  }

  Sim sim;
  std::string archive, instance;
};

TEST_F(Callers, ForgedAndReplayedSignaturesAreRefusedAndChangeNothing) {
  // The test signs as the instance does: a right call goes through.
  Signed control{"GET", "/api/v1/status"};
  control.madeUpVersions = false;
  HttpReply ok = SendSigned(control);
  ASSERT_EQ(ok.status, 200) << ok.body;
  Everything before = Take();

  const std::string rollbackBody = Json{{"archive", archive}, {"confirm", archive}}.dump();
  const std::string configBody = Json{{"retention_days", 1}}.dump();
  struct Target {
    std::string method, path, body;
  };
  const std::vector<Target> targets = {
      {"POST", "/api/v1/notify", ""},
      {"POST", "/api/v1/rollback", rollbackBody},
      {"POST", "/api/v1/admin/disconnect", ""},
      {"DELETE", "/api/v1/admin/archives/" + archive, ""},
      {"PUT", "/api/v1/admin/config", configBody},
      {"POST", "/api/v1/admin/rollback", rollbackBody},
  };
  const std::string wrongTime = "timestamp te oud of in de toekomst";
  const std::string wrongSig = "handtekening klopt niet";
  struct Case {
    std::string name;
    std::function<void(Signed&)> change;
    std::string want;
  };
  // Six minutes off either way: outside the window of five however slow
  // the machine is between signing and sending.
  const std::vector<Case> cases = {
      {"replayed six minutes later", [](Signed& s) { s.skew = -360; }, wrongTime},
      {"dated six minutes ahead", [](Signed& s) { s.skew = 360; }, wrongTime},
      {"replayed from 2001", [](Signed& s) { s.skew = -800'000'000; }, wrongTime},
      {"without timestamp", [](Signed& s) { s.noTimestamp = true; }, "timestamp ontbreekt"},
      {"from another instance", [](Signed& s) { s.instance = "andere-instantie"; },
       "andere Tessik-instantie"},
      {"signed with another key", [](Signed& s) { s.key = "tbkp_niet_de_sleutel"; }, wrongSig},
      {"signature in capitals", [](Signed& s) { s.upperHex = true; }, wrongSig},
      {"signed for another path", [](Signed& s) { s.signedPath = "/api/v1/status"; }, wrongSig},
      {"body changed after signing", [](Signed& s) { s.signedBody = "{\"archive\":\"x\"}"; },
       wrongSig},
  };
  for (const Target& t : targets) {
    for (const Case& c : cases) {
      SCOPED_TRACE(t.method + " " + t.path + ": " + c.name);
      Signed req{t.method, t.path, t.body};
      c.change(req);
      HttpReply r = SendSigned(req);
      EXPECT_EQ(r.status, 401) << r.body;
      EXPECT_EQ(ErrorOf(r), c.want);
    }
  }
  // The one action the instance may never call, even signed right.
  HttpReply connect = SendSigned(
      {"POST", "/api/v1/admin/connect", Json{{"url", sim.url}, {"key", sim.key}}.dump()});
  EXPECT_EQ(connect.status, 403);
  EXPECT_EQ(ErrorOf(connect), "Tessik mag dit niet");

  ExpectUnchanged(before);
}

// A call captured on its way: sent again as it was, it changes nothing the
// second time, and settings put into its unsigned query are never taken.
TEST_F(Callers, CapturedSignedCallsAreTakenOnceAndTheirQueryIgnored) {
  const int64_t at = static_cast<int64_t>(std::time(nullptr));
  auto sent = [&](Signed s) {
    s.madeUpVersions = false;
    s.at = at;
    return SendSigned(s);
  };

  // Settings in the query of a signed call that asks for none: refused as
  // an empty change, whatever the query says.
  Signed withQuery{"PUT", "/api/v1/admin/config"};
  withQuery.query = "?retention_days=1&public_url=http://127.0.0.9:1&listen=0.0.0.0:8080";
  HttpReply r = sent(withQuery);
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(ErrorOf(r), "geen instellingen meegegeven");
  // And beside a signed setting: only the signed one is taken.
  Signed beside{"PUT", "/api/v1/admin/config", Json{{"archive_interval", "12h"}}.dump()};
  beside.query = withQuery.query;
  const int64_t syncs = Status().value("syncs", int64_t{0});
  r = sent(beside);
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(StatusUntil([&](const Json& s) { return s.value("syncs", int64_t{0}) > syncs; }));
  Json st = Status();
  EXPECT_EQ(st.value("archive_interval", ""), "12h0m0s");
  EXPECT_NE(st.value("retention_days", 0), 1);
  HttpReply cfg = Admin("GET", "config");
  EXPECT_EQ(cfg.body.find("127.0.0.9"), std::string::npos) << cfg.body;
  EXPECT_EQ(cfg.body.find("0.0.0.0:8080"), std::string::npos) << cfg.body;

  // The same signed call again: each call that changes something once.
  // The notification only wakes the sync loop; it is answered and counted
  // every time.
  struct Again {
    std::string name;
    Signed call;
    bool wakesSync;  // a settings change does; the snapshot waits for it
  };
  const std::vector<Again> twice = {
      {"a settings change",
       {"PUT", "/api/v1/admin/config", Json{{"retention_days", 5}}.dump()},
       true},
      {"a prune", {"POST", "/api/v1/admin/prune"}, false},
      {"a deletion", {"DELETE", "/api/v1/admin/archives/" + archive}, false},
  };
  for (const Again& a : twice) {
    SCOPED_TRACE(a.name);
    const int64_t before = Status().value("syncs", int64_t{0});
    HttpReply first = sent(a.call);
    EXPECT_EQ(first.status, 200) << first.body;
    if (a.wakesSync) {
      ASSERT_TRUE(
          StatusUntil([&](const Json& s) { return s.value("syncs", int64_t{0}) > before; }));
    }
    Everything taken = Take();
    HttpReply second = sent(a.call);
    EXPECT_EQ(second.status, 401) << second.body;
    EXPECT_EQ(ErrorOf(second), "handtekening al gebruikt");
    ExpectUnchanged(taken);
  }
  const int64_t notifies = Status().value("notifies", int64_t{0});
  for (int i = 0; i < 2; ++i) {
    HttpReply n = sent({"POST", "/api/v1/notify"});
    EXPECT_EQ(n.status, 204) << n.body;
  }
  EXPECT_EQ(Status().value("notifies", int64_t{0}), notifies + 2);
  // A reading call may come again.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(sent({"GET", "/api/v1/status"}).status, 200);
}

TEST_F(Callers, ForgedStaleAndTokenlessSessionsAreRefusedAndChangeNothing) {
  Browser live = LogIn();
  Browser other = LogIn();
  Browser gone = LogIn();
  HttpReply out =
      Fetch("POST", base + "/logout",
            {"Cookie: " + gone.cookie, "Content-Type: application/x-www-form-urlencoded"},
            "csrf=" + gone.csrf);
  ASSERT_EQ(out.status, 303);
  // The live session works, with its form token.
  HttpReply list = Fetch("GET", base + "/api/v1/admin/archives", {"Cookie: " + live.cookie});
  ASSERT_EQ(list.status, 200) << list.body;
  Everything before = Take();

  std::mt19937_64 rng(fault::Seed());
  std::string forged = "tbsession=";
  for (int i = 0; i < 64; ++i) forged += "0123456789abcdef"[rng() % 16];
  SCOPED_TRACE(fault::Replay("forged cookie " + forged));

  // The form actions: each with a body that would do real harm.
  struct Form {
    std::string action, fields;
  };
  const std::vector<Form> forms = {
      {"archive.delete", "&name=" + archive},
      {"disconnect", ""},
      {"config.update", "&retention_days=1&archive_interval=1s"},
      {"rollback", "&archive=" + archive + "&confirm=" + archive + "&understood=1"},
      {"connect", "&url=http%3A%2F%2F127.0.0.1%3A9&key=tbkp_x&on_conflict=wipe"},
      {"prune", ""},
      {"archive", ""},
      {"sync", ""},
  };
  const std::string badForm = "CSRF-token klopt niet; laad de pagina opnieuw";
  struct Who {
    std::string name, cookie, csrf;
    int status;
    std::string want;                // the Location of a redirect, or the error text
    std::vector<std::string> extra;  // further headers
  };
  const std::vector<Who> who = {
      {"forged session", forged, live.csrf, 303, "/login", {}},
      {"session after logout", gone.cookie, gone.csrf, 303, "/login", {}},
      {"no cookie", "", live.csrf, 303, "/login", {}},
      {"form token missing", live.cookie, "", 403, badForm, {}},
      {"form token wrong", live.cookie, std::string(32, 'a'), 403, badForm, {}},
      {"form token of another session", live.cookie, other.csrf, 403, badForm, {}},
      {"form token cut short", live.cookie, live.csrf.substr(0, 31), 403, badForm, {}},
  };
  for (const Form& f : forms) {
    for (const Who& w : who) {
      SCOPED_TRACE("/ui/act/" + f.action + ": " + w.name);
      std::vector<std::string> headers = {"Content-Type: application/x-www-form-urlencoded"};
      if (!w.cookie.empty()) headers.push_back("Cookie: " + w.cookie);
      std::string body = (w.csrf.empty() ? "x=1" : "csrf=" + w.csrf) + f.fields;
      HttpReply r = Fetch("POST", base + "/ui/act/" + f.action, headers, body);
      EXPECT_EQ(r.status, w.status) << r.body;
      if (w.status == 303) {
        EXPECT_EQ(r.headers["location"], w.want);
      } else {
        EXPECT_EQ(Trimmed(r.body), w.want);
      }
    }
  }

  // The admin API from a browser: a session, and for a change its form
  // token in X-CSRF-Token.
  struct Call {
    std::string method, path, body;
  };
  const std::vector<Call> calls = {
      {"DELETE", "/api/v1/admin/archives/" + archive, ""},
      {"PUT", "/api/v1/admin/config", Json{{"retention_days", 1}}.dump()},
      {"POST", "/api/v1/admin/disconnect", ""},
      {"POST", "/api/v1/admin/rollback", Json{{"archive", archive}, {"confirm", archive}}.dump()},
  };
  const std::string noSession = "admin.token, sessie of Tessik-handtekening nodig";
  const std::string badHeader = "X-CSRF-Token ontbreekt of klopt niet";
  const std::vector<Who> api = {
      {"forged session", forged, live.csrf, 401, noSession, {}},
      {"session after logout", gone.cookie, gone.csrf, 401, noSession, {}},
      {"form token missing", live.cookie, "", 403, badHeader, {}},
      {"form token of another session", live.cookie, other.csrf, 403, badHeader, {}},
      {"wrong bearer with a live session",
       live.cookie,
       live.csrf,
       401,
       "ongeldig token",
       {"Authorization: Bearer tbadm_x"}},
  };
  for (const Call& c : calls) {
    for (const Who& w : api) {
      SCOPED_TRACE(c.method + " " + c.path + ": " + w.name);
      std::vector<std::string> headers = w.extra;
      headers.push_back("Content-Type: application/json");
      headers.push_back("Cookie: " + w.cookie);
      if (!w.csrf.empty()) headers.push_back("X-CSRF-Token: " + w.csrf);
      HttpReply r = Fetch(c.method, base + c.path, headers, c.body);
      EXPECT_EQ(r.status, w.status) << r.body;
      EXPECT_EQ(ErrorOf(r), w.want);
    }
  }

  // With the right token: a setting that is not UTF-8 is refused, not
  // stored as another text than the one given.
  HttpReply bad =
      Fetch("POST", base + "/ui/act/config.update",
            {"Cookie: " + live.cookie, "Content-Type: application/x-www-form-urlencoded"},
            "csrf=" + live.csrf + "&public_url=http%3A%2F%2F127.0.0.1%3A1%2F%FF");
  EXPECT_EQ(bad.status, 303);
  EXPECT_EQ(bad.headers["location"], "/#config");
  HttpReply page = Fetch("GET", base + "/", {"Cookie: " + live.cookie});
  EXPECT_NE(page.body.find("geen geldige UTF-8"), std::string::npos) << page.body;

  ExpectUnchanged(before);
  // The refusals did not end the live session.
  EXPECT_EQ(Fetch("GET", base + "/api/v1/admin/archives", {"Cookie: " + live.cookie}).status, 200);
}

TEST_F(Callers, BodiesPastTheLimitAreCutAndTheServiceStaysUp) {
  auto put = [&](const std::string& body) {
    return Fetch("PUT", base + "/api/v1/admin/config", {bearer, "Content-Type: application/json"},
                 body);
  };
  auto answers = [&] {
    HttpReply h = Fetch("GET", base + "/healthz");
    EXPECT_EQ(h.status, 200) << h.error;
    EXPECT_EQ(h.body, "ok\n");
    EXPECT_EQ(Admin("GET", "archives").status, 200);
  };
  Everything before = Take();

  // An object that ends past 1 MiB is cut in the middle: not JSON.
  std::string cut =
      "{\"retention_days\": 2, \"public_url\": \"" + std::string(1 << 20, 'a') + "\"}";
  HttpReply r = put(cut);
  EXPECT_EQ(r.status, 400) << r.error;
  EXPECT_EQ(ErrorOf(r), "ongeldige JSON: verwacht een object");
  answers();
  ExpectUnchanged(before);

  // What lies past the limit is not read at all: an object that ends
  // before it counts, whatever follows.
  std::string padded =
      Json{{"retention_days", 3}}.dump() + std::string((1 << 20) + 4096, ' ') + "x";
  r = put(padded);
  EXPECT_EQ(r.status, 200) << r.error << r.body;
  // A settings change wakes a sync; it must be over before the snapshot.
  ASSERT_TRUE(StatusUntil([](const Json& s) { return s.value("syncs", 0) >= 2; }));
  EXPECT_EQ(Status().value("retention_days", 0), 3);
  answers();
  before = Take();

  // A length announced and never sent: the service goes on serving
  // others meanwhile, and a body cut off by the client changes nothing.
  std::string hostPort = base.substr(std::string("http://").size());
  std::string head = "PUT /api/v1/admin/config HTTP/1.1\r\nHost: x\r\n" + bearer +
                     "\r\nContent-Type: application/json\r\n";
  struct Hang {
    std::string name, lengthLine, sent;
  };
  const std::vector<Hang> hangs = {
      {"a gigabyte announced", "Content-Length: 1000000000\r\n", "{\"retention_days\": 9"},
      {"a length past any integer", "Content-Length: 99999999999999999999999999\r\n",
       "{\"retention_days\": 9}"},
      {"a chunk past the limit", "Transfer-Encoding: chunked\r\n",
       "fffffff\r\n{\"retention_days\": 9}"},
  };
  std::vector<std::unique_ptr<RawConn>> open;
  for (const Hang& h : hangs) {
    SCOPED_TRACE(h.name);
    std::unique_ptr<RawConn> c = RawConn::Dial(hostPort);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send(head + h.lengthLine + "\r\n" + h.sent));
    open.push_back(std::move(c));
    answers();
  }
  for (std::size_t i = 0; i < open.size(); ++i) {
    SCOPED_TRACE(hangs[i].name);
    open[i]->CloseWrite();
    std::string reply = open[i]->ReadToEnd();
    // Either an error reply or a closed connection; never a change.
    if (!reply.empty()) {
      EXPECT_TRUE(reply.starts_with("HTTP/1.1 4")) << reply;
    }
  }
  open.clear();
  answers();
  ExpectUnchanged(before);
}

}  // namespace
}  // namespace tb::e2e
