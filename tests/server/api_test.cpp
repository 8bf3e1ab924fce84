/*
 * Tests the admin API from raw request to reply: reading the input, writing the response, the
 * table of actions, and who may call which action. Input comes from query and body and is
 * flattened to text by name. A request is authorized by admin token, by Tessik signature or by
 * session, and the Api fixture supplies the signed headers and looks up table rows. The last tests
 * join these steps by sending whole requests through ApiSigned and ApiAction.
 */
#include "server/api.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "fixture.h"
#include "server/compat.h"

namespace tb::server {
namespace {

using namespace std::chrono_literals;

// Checks how query and body merge into one map from name to text. The body overrides the query
// name by name, and names found in just one of them are kept.
TEST(ParseInput, QueryThenBody) {
  struct Case {
    QueryPairs query;
    std::string body;
    Input want;
  };
  // Repeats are settled differently in the two sources: the first value wins in the query, so wait
  // stays empty, while the last member wins in the JSON body, so a becomes 2. A blank body or a
  // bare null leaves the query as it is, but a null member becomes empty text.
  for (const Case& c : std::initializer_list<Case>{
           {{}, "", {}},
           {{{"wait", ""}, {"wait", "true"}}, "", {{"wait", ""}}},
           {{{"wait", "1"}, {"x", "q"}}, R"({"wait": false})", {{"wait", "false"}, {"x", "q"}}},
           {{{"a", "q"}}, " \n\t ", {{"a", "q"}}},
           {{{"a", "q"}}, "null", {{"a", "q"}}},
           {{},
            R"({"t":"tekst <&>","b":true,"n":null,"e":""})",
            {{"t", "tekst <&>"}, {"b", "true"}, {"n", ""}, {"e", ""}}},
           {{}, R"({"a":"1","a":"2"})", {{"a", "2"}}},
           {{}, R"({"a":[1],"a":"2"})", {{"a", "2"}}},  // the later member replaces a nested one
           {{}, R"({"retention_days": 14})", {{"retention_days", "14"}}},
       }) {
    SCOPED_TRACE(c.body);
    Result<Input> in = ParseInput(c.query, c.body);
    // Stops here on an error, because the next line dereferences the result.
    ASSERT_TRUE(in) << in.error().Message();
    EXPECT_EQ(*in, c.want);
  }
}

// Numbers pass through a double and come out with the fewest digits that identify it, without an
// exponent. Near 123456789012345678 doubles lie 16 apart, so its text ends in 680. The smallest
// positive double gets 323 zeros after the point before its 5, and the largest has 17 digits
// followed by 292 zeros.
TEST(ParseInput, NumbersInShortestPlainDecimal) {
  struct Case {
    std::string json, text;
  };
  // Expected texts from Python: format(Decimal(repr(float(x))), 'f').
  for (const Case& c : std::initializer_list<Case>{
           {"30", "30"},
           {"1.5", "1.5"},
           {"1e21", "1000000000000000000000"},
           {"1E+20", "100000000000000000000"},
           {"0.1", "0.1"},
           {"-2.5", "-2.5"},
           {"1e-7", "0.0000001"},
           {"2.5e-3", "0.0025"},
           {"100.0", "100"},
           {"-7", "-7"},
           {"123456789012345678", "123456789012345680"},
           {"18446744073709551615", "18446744073709552000"},
           {"0", "0"},
           {"5e-324", "0." + std::string(323, '0') + "5"},
           {"1.7976931348623157e308", "17976931348623157" + std::string(292, '0')},
       }) {
    SCOPED_TRACE(c.json);
    // The number is pasted in as text, so the parser sees exactly the spelling of the row, such as
    // 1E+20.
    Result<Input> in = ParseInput({}, R"({"n":)" + c.json + "}");
    ASSERT_TRUE(in) << in.error().Message();
    EXPECT_EQ(in->at("n"), c.text);
  }
}

// A body that is not a JSON object gets one general message, and a member that is an array or
// object gets a message naming its field. Malformed text is reported first, even when a nested
// member comes before the mistake.
TEST(ParseInput, Refusals) {
  const std::string notObject = "ongeldige JSON: verwacht een object";
  struct Case {
    std::string body, error;
  };
  // Valid JSON nested 200000 levels deep. It must be refused for its nested member like a small
  // one, so reading it may not use up the stack with one call per level.
  std::string deep = R"({"a":)" + std::string(200000, '[') + std::string(200000, ']') + "}";
  // The value 1e400 is too large for a double and makes the whole text count as invalid. With a
  // repeated name the last value decides, so text followed by an object is refused.
  for (const Case& c : std::initializer_list<Case>{
           {"[1,2]", notObject},
           {"5", notObject},
           {R"("x")", notObject},
           {"true", notObject},
           {"{", notObject},
           {R"({"a":1} x)", notObject},
           {R"({"a":1e400})", notObject},
           {"{'a':1}", notObject},
           {R"({"a":[1], kapot)", notObject},  // not JSON wins over a bad member
           {R"({"retention_days":[14]})", "veld retention_days: verwacht tekst, getal of boolean"},
           {R"({"ok":1,"a":{}})", "veld a: verwacht tekst, getal of boolean"},
           {R"({"a":"1","a":{}})", "veld a: verwacht tekst, getal of boolean"},
           {deep, "veld a: verwacht tekst, getal of boolean"},
       }) {
    // The deep body is 400006 characters long, so only its start goes into the failure message.
    SCOPED_TRACE(c.body.substr(0, 40));
    // The query is valid on its own; a bad body still refuses the whole input instead of falling
    // back to it.
    Result<Input> in = ParseInput({{"q", "1"}}, c.body);
    ASSERT_FALSE(in);
    EXPECT_EQ(in.error().Message(), c.error);
  }
}

TEST(WriteJSON, CompactEscapedWithLineFeed) {
  protocol::Headers h;
  // ordered_json keeps the order of insertion, so z must come out before a.
  nlohmann::ordered_json v = {{"z", "<b>&</b>"}, {"a", 1}};
  EXPECT_EQ(WriteJSON(h, &v), "{\"z\":\"\\u003cb\\u003e\\u0026\\u003c/b\\u003e\",\"a\":1}\n");
  EXPECT_EQ(h.Get("Content-Type"), "application/json");
  EXPECT_EQ(h.Get("Cache-Control"), "no-store");

  protocol::Headers none;
  // A null value gives an empty body, without even the line feed, but the content type is still
  // set.
  EXPECT_EQ(WriteJSON(none, nullptr), "");
  EXPECT_EQ(none.Get("Content-Type"), "application/json");

  protocol::Headers file;
  FileHeaders(file, {"/x/tessik-20260101-000000.tar.gz", "tessik-20260101-000000.tar.gz"});
  EXPECT_EQ(file.Get("Content-Type"), "application/gzip");
  EXPECT_EQ(file.Get("Content-Disposition"),
            "attachment; filename=\"tessik-20260101-000000.tar.gz\"");
  // The no-store header belongs to the JSON replies; a file reply does not get it.
  EXPECT_FALSE(file.Has("Cache-Control"));
}

// Fixture for tests that need a paired server, signed requests or a row of the action table.
class Api : public ServerTest {
 protected:
  // Writes a pairing to the state without contacting a peer, which is enough to check signatures.
  // The tests call it before Start, and SignedEndpoints drops its running server first.
  void PairOffline() {
    WriteState(State{"http://127.0.0.1:9", kKey, kInstance, Time::FromUnix(1700000000, 0)});
  }
  // Looks up a row by name. The reference points into the actions member, which the next call
  // replaces, so it must not be kept across a second Find; copy the row if it has to last. An
  // unknown name fails the test and gives back the first row, so that the caller still has
  // something valid to use.
  const Action& Find(const std::string& name) {
    actions = api().Actions();
    for (const Action& a : actions) {
      if (a.Name == name) return a;
    }
    ADD_FAILURE() << name;
    return actions.front();
  }
  // The headers of a request the paired instance signs.
  protocol::Headers Signed(std::string_view method, std::string_view path, std::string_view body,
                           Duration skew = {}, std::string_view instance = kInstance,
                           std::string_view key = kKey) {
    // The same ts string goes into the header and the signature, since the text itself is signed.
    // The time comes from the fake clock plus skew: -301s gives a request one second too old.
    // Another instance or key yields headers that are well formed but do not fit the pairing.
    protocol::Headers h;
    std::string ts = std::to_string((clock.Now() + skew).UnixSeconds());
    h.Set("X-Tessik-Timestamp", ts);
    h.Set("X-Tessik-Signature",
          protocol::Signature(protocol::SigningSecret(key), method, path, ts, body));
    h.Set("X-Tessik-Instance", instance);
    return h;
  }
  // Owns the rows that Find hands out by reference. A local vector there would be gone when Find
  // returns.
  std::vector<Action> actions;
};

TEST_F(Api, TheActionTable) {
  ASSERT_TRUE(Start());
  std::vector<Action> table = api().Actions();
  std::vector<std::string> names, routed;
  for (const Action& a : table) {
    names.push_back(a.Name);
    // A row with an empty Do has no operation behind it, so comparing routed with names proves
    // that the whole table is bound.
    if (a.Do) routed.push_back(a.Name);
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"status", "actions", "config", "config.update", "connect",
                                      "disconnect", "sync", "archive", "prune", "archives",
                                      "archive.download", "archive.delete", "rollback"}));
  EXPECT_EQ(routed, names);

  Reply r = api().ActActions();
  ASSERT_EQ(r.Status, 200);
  const auto& list = (*r.JsonBody())["actions"];
  ASSERT_EQ(list.size(), 13U);
  // The dumps fix the member order and which members appear: params for a path with a placeholder,
  // fields for an action with a body, and neither for status. Neighbouring raw strings join into
  // one text without a break.
  EXPECT_EQ(list[10].dump(),
            R"({"name":"archive.download","method":"GET","path":"/api/v1/admin/archives/{name}/)"
            R"(download","title":"Downloaden","tessik":false,"params":["name"]})");
  EXPECT_EQ(list[0].dump(),
            R"({"name":"status","method":"GET","path":"/api/v1/admin/status","title":"Status",)"
            R"("tessik":true})");
  EXPECT_EQ(list[3].dump(),
            R"({"name":"config.update","method":"PUT","path":"/api/v1/admin/config","title":)"
            R"("Instellingen opslaan","tessik":true,"fields":["public_url","archive_interval",)"
            R"("retention_days","min_free_mb","rate_limit_kib","full_sync_interval",)"
            R"("min_sync_interval","listen"]})");
  EXPECT_FALSE(list[4]["tessik"].get<bool>());  // connect
  EXPECT_EQ(list[12].dump(),
            R"({"name":"rollback","method":"POST","path":"/api/v1/admin/rollback","title":)"
            R"("Rollback","tessik":true,"fields":["archive","confirm"]})");
}

// Runs Authorize for one combination of credentials per row. An empty optional means the request
// is allowed, otherwise it holds the status and text of the refusal.
TEST_F(Api, Authorize) {
  PairOffline();
  ASSERT_TRUE(Start());
  const std::string token = srv->AdminToken();
  using Session = std::function<std::optional<std::string>()>;
  // A session is a function that returns the form token, or nothing once the session has expired.
  Session csrf = [] { return std::optional<std::string>("formtoken"); };
  Session expired = [] { return std::optional<std::string>(); };
  auto headers = [](std::initializer_list<std::pair<const char*, std::string>> kv) {
    protocol::Headers h;
    for (const auto& [k, v] : kv) h.Set(k, v);
    return h;
  };
  const std::string missing = "admin.token, sessie of Tessik-handtekening nodig";
  struct Case {
    std::string what, action, method;
    protocol::Headers h;
    Session session;
    std::optional<Refusal> want;
  };
  std::string archivesPath = "/api/v1/admin/archives";
  // A bearer token is judged first, and a wrong one is final even with a valid session. The scheme
  // is case-sensitive, so bearer in lower case counts as no token. A signed request for an action
  // closed to Tessik gets 403 before its signature is checked: both such rows are signed for a
  // path other than the one sent. A session needs the form token to delete, but not for GET or
  // HEAD.
  for (const Case& c : std::initializer_list<Case>{
           {"token with blanks",
            "status",
            "GET",
            headers({{"Authorization", "Bearer " + token + "  "}}),
            {},
            std::nullopt},
           {"wrong token beats a session", "archives", "GET",
            headers({{"Authorization", "Bearer tba_fout"}}), csrf, Refusal{401, "ongeldig token"}},
           {"token one longer",
            "archives",
            "GET",
            headers({{"Authorization", "Bearer " + token + "x"}}),
            {},
            Refusal{401, "ongeldig token"}},
           {"lower-case bearer falls through",
            "archives",
            "GET",
            headers({{"Authorization", "bearer " + token}}),
            {},
            Refusal{401, missing}},
           {"nothing", "status", "GET", {}, {}, Refusal{401, missing}},
           {"expired session", "status", "GET", {}, expired, Refusal{401, missing}},
           {"signed connect",
            "connect",
            "POST",
            Signed("POST", "/api/v1/admin/connect", ""),
            {},
            Refusal{403, "Tessik mag dit niet"}},
           {"signed download",
            "archive.download",
            "GET",
            Signed("GET", "/x", ""),
            {},
            Refusal{403, "Tessik mag dit niet"}},
           {"other instance",
            "archives",
            "GET",
            Signed("GET", archivesPath, "", {}, "ander"),
            {},
            Refusal{401, "andere Tessik-instantie"}},
           {"other key",
            "archives",
            "GET",
            Signed("GET", archivesPath, "", {}, kInstance, "tbkp_ander"),
            {},
            Refusal{401, "handtekening klopt niet"}},
           {"other path",
            "archives",
            "GET",
            Signed("GET", "/api/v1/admin/prune", ""),
            {},
            Refusal{401, "handtekening klopt niet"}},
           {"old timestamp",
            "archives",
            "GET",
            Signed("GET", archivesPath, "", -301s),
            {},
            Refusal{401, "timestamp te oud of in de toekomst"}},
           {"signed", "archives", "GET", Signed("GET", archivesPath, ""), {}, std::nullopt},
           {"session reads", "archives", "GET", {}, csrf, std::nullopt},
           {"session HEAD", "archives", "HEAD", {}, csrf, std::nullopt},
           {"session deletes without form token",
            "archive.delete",
            "DELETE",
            {},
            csrf,
            Refusal{403, "X-CSRF-Token ontbreekt of klopt niet"}},
           {"session deletes with a wrong one", "archive.delete", "DELETE",
            headers({{"X-CSRF-Token", "formtokeN"}}), csrf,
            Refusal{403, "X-CSRF-Token ontbreekt of klopt niet"}},
           {"session deletes", "archive.delete", "DELETE", headers({{"X-CSRF-Token", "formtoken"}}),
            csrf, std::nullopt},
       }) {
    SCOPED_TRACE(c.what);
    // The path is the same for each row and the action is passed separately. A signature made for
    // another path therefore fails, whichever action is asked for.
    Request r{c.method, archivesPath, c.h, "", c.session};
    EXPECT_EQ(api().Authorize(r, Find(c.action)), c.want);
  }
}

// Checks that a request with a good signature also records the version of its sender, and that a
// refused one leaves that record alone.
TEST_F(Api, AVerifiedSignatureRecordsThePeer) {
  PairOffline();
  ASSERT_TRUE(Start());
  EXPECT_EQ(srv->Compat().first, "");
  protocol::Headers bad = Signed("POST", "/api/v1/admin/sync", "{}", {}, kInstance, "tbkp_x");
  // Authorize returns the refusal, so true here means refused. The wrong key makes the signature
  // fail.
  ASSERT_TRUE(api().Authorize({"POST", "/api/v1/admin/sync", bad, "{}", {}}, Find("sync")));
  EXPECT_EQ(srv->Compat().first, "");  // no refusal changes state

  // No protocol headers at all: recorded as protocol 1, minimum 1.
  protocol::Headers h = Signed("POST", "/api/v1/admin/sync", "{}");
  // False means no refusal, so from here on the peer must be recorded.
  EXPECT_FALSE(api().Authorize({"POST", "/api/v1/admin/sync", h, "{}", {}}, Find("sync")));
  auto [verdict, recorded] = srv->Compat();
  EXPECT_EQ(verdict, "ok");
  EXPECT_EQ(recorded, (protocol::Peer{1, 1, ""}));
}

// Endpoints meant for Tessik accept nothing but a signature from the paired instance; the admin
// token does not open them.
TEST_F(Api, SignedEndpoints) {
  ASSERT_TRUE(Start());
  const std::string path = "/api/v1/notify";
  // Counts how often the endpoint itself runs, to prove that a refused request does not reach it.
  int calls = 0;
  auto endpoint = [&](std::string_view body) {
    ++calls;
    return Reply::JSON(200, {{"body", std::string(body)}});
  };
  protocol::Headers h = Signed("POST", path, "{\"x\":1}");
  // The request is properly signed, but without a pairing there is nothing to check it against, so
  // the answer says not paired.
  Reply unpaired = api().ApiSigned({"POST", path, h, "{\"x\":1}", {}}, endpoint);
  EXPECT_EQ(unpaired.Status, 401);
  EXPECT_EQ(unpaired.JsonBody()->dump(), R"({"error":"niet gekoppeld"})");
  // Ends the unpaired server before the pairing is written; the next Start brings up a new one.
  srv.reset();

  PairOffline();
  ASSERT_TRUE(Start());
  protocol::Headers bearer;
  bearer.Set("Authorization", "Bearer " + srv->AdminToken());
  struct Case {
    std::string what;
    protocol::Headers h;
    std::string body;
    int status;
    std::string reply;
  };
  // The admin token row carries no instance header and is refused on that ground. The changed body
  // is sent with a signature for x equal to 1, so its digest no longer fits.
  for (const Case& c : std::initializer_list<Case>{
           {"admin token alone", bearer, "", 401, R"({"error":"andere Tessik-instantie"})"},
           {"other instance", Signed("POST", path, "", {}, "ander"), "", 401,
            R"({"error":"andere Tessik-instantie"})"},
           {"body changed", Signed("POST", path, "{\"x\":1}"), "{\"x\":2}", 401,
            R"({"error":"handtekening klopt niet"})"},
           {"signed", Signed("POST", path, "{\"x\":1}"), "{\"x\":1}", 200,
            R"({"body":"{\"x\":1}"})"},
       }) {
    SCOPED_TRACE(c.what);
    Reply r = api().ApiSigned({"POST", path, c.h, c.body, {}}, endpoint);
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.JsonBody()->dump(), c.reply);
  }
  // Five requests were sent in this test and just the last one got through.
  EXPECT_EQ(calls, 1);
}

// Follows whole requests through ApiAction: authorization, gathering the input, and running the
// operation.
TEST_F(Api, ApiActionGathersTheInput) {
  PairOffline();
  ASSERT_TRUE(Start());
  protocol::Headers bearer;
  bearer.Set("Authorization", "Bearer " + srv->AdminToken());
  const std::string name = "tessik-20200101-000000.tar.gz";

  // The path value wins over query and body.
  Reply del = api().ApiAction({}, Find("archive.delete"),
                              {"DELETE",
                               "/api/v1/admin/archives/" + name,
                               bearer,
                               R"({"name":"tessik-20210101-000000.tar.gz"})",
                               {}},
                              {{"name", "x"}}, {{"name", name}});
  // The archive does not exist, and the error text shows which of the three names was used: the
  // one of 2020 from the path, not x or the one of 2021.
  EXPECT_EQ(del.Status, 404);
  EXPECT_EQ(del.JsonBody()->dump(), R"({"error":"archief )" + name + R"( bestaat niet"})");

  // The body wins over the query.
  Reply sync = api().ApiAction({}, Find("sync"),
                               {"POST", "/api/v1/admin/sync", bearer, R"({"wait": false})", {}},
                               {{"wait", ""}}, {});
  // Status 202 means accepted but not finished: the false from the body replaced the empty wait of
  // the query, so the call did not wait for the sync.
  EXPECT_EQ(sync.Status, 202);

  // The token is good here, so the 400 comes from the body, which is an array.
  Reply bad = api().ApiAction({}, Find("sync"), {"POST", "/x", bearer, "[1]", {}}, {}, {});
  EXPECT_EQ(bad.Status, 400);
  EXPECT_EQ(bad.JsonBody()->dump(), R"({"error":"ongeldige JSON: verwacht een object"})");

  protocol::Headers none;
  // Without credentials the refusal from Authorize becomes the reply.
  Reply refused = api().ApiAction({}, Find("archives"), {"GET", "/x", none, "", {}}, {}, {});
  EXPECT_EQ(refused.Status, 401);

  Reply list = api().ApiAction({}, Find("actions"), {"GET", "/x", bearer, "", {}}, {}, {});
  EXPECT_EQ(list.Status, 200);
  EXPECT_EQ((*list.JsonBody())["actions"].size(), 13U);

  // A row without an operation is not served.
  Action unbound = Find("status");
  // The row was copied out of the table, so clearing its operation leaves the table as it was.
  unbound.Do = nullptr;
  Reply status = api().ApiAction({}, unbound, {"GET", "/x", bearer, "", {}}, {}, {});
  EXPECT_EQ(status.Status, 404);
}

}  // namespace
}  // namespace tb::server
