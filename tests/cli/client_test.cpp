/*
 * Tests the commands that talk to the running service, from pure helpers up to whole command
 * lines. Reindent, BaseURL and ServiceEndpoint are checked directly. The commands then run
 * in-process through Dispatch, with string streams as terminal, against a fake HTTP service that
 * records requests and gives scripted replies. They find that service through a configuration file
 * and a token file in a temporary directory. Replies must be scripted before the command runs, and
 * unused ones would go to the next command.
 */
#include "cli/client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <deque>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/dispatch.h"
#include "http/client.h"
#include "testutil/rawserver.h"
#include "testutil/tempdir.h"
#include "testutil/testca.h"

namespace tb::cli {
namespace {

namespace fs = std::filesystem;

// The reply is laid out again as text and not decoded, because decoding would lose its spelling:
// 12345678901234567890 is too large for an int64, and 1E+2 would come back as another form of 100.
// It still has to be one complete valid JSON value, otherwise the result is nullopt.
TEST(CliReindent, Table) {
  struct Case {
    std::string in;
    std::optional<std::string> want;  // nullopt: not JSON, printed as it came
  };
  const std::vector<Case> cases = {
      // Key order, numbers and escapes as the service wrote them; the
      // reply's line break stays.
      {"{\"b\":1,\"a\":[1e5,-0.5,12345678901234567890,1E+2,0],\"c\":\"\\u003cx\\u003e\"}\n",
       "{\n  \"b\": 1,\n  \"a\": [\n    1e5,\n    -0.5,\n    12345678901234567890,\n    1E+2,\n"
       "    0\n  ],\n  \"c\": \"\\u003cx\\u003e\"\n}\n"},
      // Empty containers stay on one line, also with blanks inside.
      {"{\"o\":{ },\"a\":[\n],\"n\":[[],[{}]]}",
       "{\n  \"o\": {},\n  \"a\": [],\n  \"n\": [\n    [],\n    [\n      {}\n    ]\n  ]\n}"},
      {"{}", "{}"},
      {"[ ]", "[]"},
      // White space before the value goes, white space after it stays.
      {" \r\n\t[ 1 , true,false ,null ]  \n \n", "[\n  1,\n  true,\n  false,\n  null\n]  \n \n"},
      {"\"\xC3\xA9\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\"",
       "\"\xC3\xA9\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\""},
      {"-0", "-0"},
      {"0.25e-3\n", "0.25e-3\n"},
      // Not one valid JSON value.
      {"", std::nullopt},
      {" \n", std::nullopt},
      {"404 page not found\n", std::nullopt},
      {"{", std::nullopt},
      {"{}}", std::nullopt},
      {"{} {}", std::nullopt},
      {"[1]x", std::nullopt},
      {"[1,]", std::nullopt},
      {"[,1]", std::nullopt},
      {"{\"a\":1,}", std::nullopt},
      {"{\"a\"}", std::nullopt},
      {"{\"a\":}", std::nullopt},
      {"{\"a\" 1}", std::nullopt},
      {"{1:2}", std::nullopt},
      {"[1}", std::nullopt},
      {"{\"a\":1]", std::nullopt},
      {"[true false]", std::nullopt},
      {"[01]", std::nullopt},
      {"[1.]", std::nullopt},
      {"[.5]", std::nullopt},
      {"[1e]", std::nullopt},
      {"[-]", std::nullopt},
      {"[+1]", std::nullopt},
      {"tru", std::nullopt},
      {"nulls", std::nullopt},
      {"\"a\tb\"", std::nullopt},
      {"\"\\x\"", std::nullopt},
      {"\"\\u12G4\"", std::nullopt},
      {"\"abc", std::nullopt},
      {"\"\\", std::nullopt},
      {"'a'", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(detail::Reindent(c.in), c.want);
  }
}

// Nesting is followed without recursion, up to a bound that also bounds the
// indentation written per byte of input.
TEST(CliReindent, DeepNesting) {
  // 1000 levels are the most that is accepted.
  const std::size_t deep = 1000;
  std::string want;
  // Opening level k writes a bracket, a line break and 2k blanks. The loop for the closing side
  // counts from 999 down to 0, testing k before it is lowered, so the unsigned counter does not
  // wrap inside the loop.
  for (std::size_t k = 1; k <= deep; ++k) want += "[\n" + std::string(2 * k, ' ');
  want += "1";
  for (std::size_t k = deep; k-- > 0;) want += "\n" + std::string(2 * k, ' ') + "]";
  EXPECT_EQ(detail::Reindent(std::string(deep, '[') + "1" + std::string(deep, ']')), want);
  // One level more is valid JSON and yet gives nullopt, which means the text is shown as it came.
  EXPECT_EQ(detail::Reindent(std::string(deep + 1, '[') + std::string(deep + 1, ']')),
            std::nullopt);
}

TEST(CliBaseURL, ListenForms) {
  const std::vector<std::pair<std::string, std::string>> good = {
      {"0.0.0.0:8080", "http://127.0.0.1:8080"},       {":8080", "http://127.0.0.1:8080"},
      {"[::]:9000", "http://127.0.0.1:9000"},          {"[::1]:9000", "http://[::1]:9000"},
      {"192.168.1.5:8080", "http://192.168.1.5:8080"}, {"backup.lan:80", "http://backup.lan:80"},
      {"127.0.0.1:0", "http://127.0.0.1:0"},
  };
  for (const auto& [listen, want] : good) {
    SCOPED_TRACE(listen);
    Result<std::string> got = detail::BaseURL(listen);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, want);
  }
  for (std::string listen : {"8080", "0.0.0.0", "", "::1:80"}) {
    SCOPED_TRACE(listen);
    Result<std::string> got = detail::BaseURL(listen);
    ASSERT_FALSE(got);
    // The error of SplitHostPort comes through without added context.
    EXPECT_EQ(got.error().Message(), SplitHostPort(listen).error().Message());
  }
}

// With tls: the name of public_url in the configuration file, the port of
// listen, the address of listen.
TEST(CliServiceEndpoint, Forms) {
  const config::TLS tls{.CertFile = "c.pem", .KeyFile = "k.pem", .CAFile = "/etc/ca.pem"};
  struct Case {
    std::string listen, publicURL;
    bool withTLS;
    detail::Endpoint want;  // an empty base: the error `fails`
    std::string fails;
  };
  const Case cases[] = {
      {"0.0.0.0:8080", "https://backup.lan", false, {"http://127.0.0.1:8080", "", ""}, ""},
      {"0.0.0.0:8443",
       "https://backup.lan:443/pad",
       true,
       {"https://backup.lan:8443", "backup.lan:8443:127.0.0.1:8443", "/etc/ca.pem"},
       ""},
      {"[::1]:8443",
       "https://Backup.LAN",
       true,
       {"https://Backup.LAN:8443", "Backup.LAN:8443:[::1]:8443", "/etc/ca.pem"},
       ""},
      {"127.0.0.1:8443",
       "https://[fd00::5]:9",
       true,
       {"https://[fd00::5]:8443", "[fd00::5]:8443:127.0.0.1:8443", "/etc/ca.pem"},
       ""},
      {"127.0.0.1:8443",
       "http://backup.lan",
       true,
       {},
       "public_url moet met https:// beginnen als tls: gegeven is (nu \"http://backup.lan\")"},
      {"127.0.0.1:8443",
       "",
       true,
       {},
       "public_url moet met https:// beginnen als tls: gegeven is (nu \"\")"},
      {"8443", "https://backup.lan", true, {}, SplitHostPort("8443").error().Message()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listen + " " + c.publicURL);
    std::optional<config::TLS> t;
    if (c.withTLS) t = tls;
    Result<detail::Endpoint> got = detail::ServiceEndpoint(c.listen, t, c.publicURL);
    // A row without a base expects an error, and its other fields are not compared.
    if (c.want.base.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.fails);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->base, c.want.base);
    EXPECT_EQ(got->connectTo, c.want.connectTo);
    EXPECT_EQ(got->caFile, c.want.caFile);
  }
}

// ---- the commands against a stand-in for the service ------------------------

struct Seen {
  // One request as the service received it; auth and type are the Authorization and Content-Type
  // headers.
  std::string method, target, auth, type, body;
};

// Answers every admin path the client uses with the next scripted reply (200
// {"ok":true} when none is left) and records each request.
class FakeService {
 public:
  // Plain HTTP, or HTTPS with tls.
  explicit FakeService(std::shared_ptr<http::TLSContext> tls = nullptr) {
    http::Router r;
    // The handler holds a pointer to this object and runs outside the test's thread, so it takes
    // the lock before touching the replies or the log. The request is logged before a reply is
    // chosen, so it counts whatever the answer is.
    auto record = [this](const http::Request& req, http::Response& res) {
      std::lock_guard l(mu_);
      seen_.push_back({req.method, req.target, req.Header("Authorization"),
                       req.Header("Content-Type"), req.body});
      std::pair<int, std::string> reply{200, "{\"ok\":true}\n"};
      if (!replies_.empty()) {
        reply = replies_.front();
        replies_.pop_front();
      }
      res.status = reply.first;
      res.headers.Set("Content-Type", "application/json");
      res.body = reply.second;
    };
    for (const char* route :
         {"GET status", "GET archives", "POST archive", "POST sync", "POST prune", "GET config",
          "PUT config", "POST disconnect", "GET actions", "DELETE archives/{name}", "POST rollback",
          "POST connect"}) {
      std::string_view rt(route);
      std::size_t sp = rt.find(' ');
      // Each entry is split at its blank: "GET status" registers GET for /api/v1/admin/status. A
      // command that uses another path does not reach the handler and so leaves no request behind.
      EXPECT_TRUE(
          r.Handle(rt.substr(0, sp), "/api/v1/admin/" + std::string(rt.substr(sp + 1)), record));
    }
    http::Options opt;
    opt.tls = std::move(tls);
    // Started last, once the routes are in place, since the router is moved into the server here.
    running_ = std::make_unique<http::testing::Running>(std::move(r), std::move(opt));
    EXPECT_TRUE(running_->Ok()) << running_->Error();
  }

  std::string Listen() const { return "127.0.0.1:" + running_->Port(); }
  void Reply(int status, std::string body) {
    // Replies are used in the order in which they were added, one for each request.
    std::lock_guard l(mu_);
    replies_.emplace_back(status, std::move(body));
  }
  // Drops the replies that were not used.
  void Unscript() {
    std::lock_guard l(mu_);
    replies_.clear();
  }
  std::vector<Seen> Requests() {
    // Returns a copy made under the lock, so a test can go through it while the service keeps
    // running.
    std::lock_guard l(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::deque<std::pair<int, std::string>> replies_;
  // Declared last and therefore destroyed first: its handlers use the lock, the log and the
  // replies above, which must outlive it.
  std::unique_ptr<http::testing::Running> running_;
};

struct Outcome {
  int status;
  std::string out, err;
};

// Gives each test its own service, with a data directory and configuration that lead to it. The
// command line is the only way in, so these tests cover argument parsing, configuration, token and
// request together.
class ClientCommandsTest : public testutil::TempDirTest {
 protected:
  // A TESSIK_BACKUP_KEY in the environment would stand in for a missing --key and change what
  // connect does. It is cleared here because some tests set it and leave it set.
  void SetUp() override {
    ::unsetenv("TESSIK_BACKUP_KEY");
    data_ = dir_ / "data";
    // The blanks around the token are deliberate: requests must carry "Bearer tba_secret", which
    // holds only if the client trims the file's content.
    Write("data/admin.token", " tba_secret \n");
    config_ =
        Write("config.yml", "listen: " + svc_.Listen() + "\ndata_dir: " + data_.string() + "\n");
  }

  Outcome Run(std::vector<std::string> args, const std::string& input = "") {
    // The flag goes right after the command, so {"delete", "x"} becomes delete --config <path> x.
    // At the end it would be taken for a name, because flags stop at the first name. args must
    // hold at least the command.
    args.insert(args.begin() + 1, {"--config", config_.string()});
    return RunBare(args, input);
  }
  // Calls Dispatch as it stands, without adding --config. An empty input acts as a terminal that
  // is already at its end.
  Outcome RunBare(const std::vector<std::string>& args, const std::string& input = "") {
    std::istringstream in(input);
    std::ostringstream out, err;
    int status = Dispatch(args, in, out, err, Handlers());
    return {status, out.str(), err.str()};
  }

  FakeService svc_;
  fs::path data_, config_;
};

// The text ends without a line break, so whatever the command prints next follows on the same
// line. The tests compare the output as a whole and rely on that.
constexpr std::string_view kRollbackPrompt =
    "LET OP: een rollback vervangt alle gegevens van Tessik door dit archief en kan niet "
    "ongedaan worden gemaakt.\nTyp de archiefnaam over om door te gaan: ";

TEST_F(ClientCommandsTest, RequestsAndOutput) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string method, target, body;
    std::string out;
  };
  // The default reply {"ok":true} after Reindent, with the line break the service sent.
  const std::string indented = "{\n  \"ok\": true\n}\n";
  // set splits at the first equals sign, so "a=b=c" is key a with value "b=c", and "=x" has an
  // empty key. The last value for a repeated key wins, here 15 for retention_days, and values are
  // sent as strings. In a name to delete the slash becomes %2F, which keeps the name a single path
  // segment for the {name} route.
  const std::vector<Case> cases = {
      // The plain commands print the reply with its line break, and a blank
      // line follows.
      {{"status"}, "", "GET", "/api/v1/admin/status", "", indented + "\n"},
      {{"list", "ignored"}, "", "GET", "/api/v1/admin/archives", "", indented + "\n"},
      {{"archive"}, "", "POST", "/api/v1/admin/archive", "", indented + "\n"},
      {{"sync"}, "", "POST", "/api/v1/admin/sync", "", indented + "\n"},
      {{"prune"}, "", "POST", "/api/v1/admin/prune", "", indented + "\n"},
      {{"config"}, "", "GET", "/api/v1/admin/config", "", indented + "\n"},
      {{"disconnect"}, "", "POST", "/api/v1/admin/disconnect", "", indented + "\n"},
      {{"actions"}, "", "GET", "/api/v1/admin/actions", "", indented + "\n"},
      // set, delete and rollback trim.
      {{"set", "retention_days=14", "archive_interval=12h", "a=b=c", "=x", "retention_days=15"},
       "",
       "PUT",
       "/api/v1/admin/config",
       R"({"":"x","a":"b=c","archive_interval":"12h","retention_days":"15"})",
       indented},
      {{"delete", "a/b c%\xC3\xA9"},
       "",
       "DELETE",
       "/api/v1/admin/archives/a%2Fb%20c%25%C3%A9",
       "",
       indented},
      {{"rollback", "tessik-1.tar.gz"},
       "tessik-1.tar.gz \t\nrest\n",
       "POST",
       "/api/v1/admin/rollback",
       R"({"archive":"tessik-1.tar.gz","confirm":"tessik-1.tar.gz"})",
       std::string(kRollbackPrompt) + indented},
      {{"rollback", "x"},
       "x",
       "POST",
       "/api/v1/admin/rollback",
       R"({"archive":"x","confirm":"x"})",
       std::string(kRollbackPrompt) + indented},
      // connect prints the body as it came, trimmed.
      {{"connect", "-url", "http://t", "--key=tbkp_1", "--on-conflict", "wipe"},
       "",
       "POST",
       "/api/v1/admin/connect",
       R"({"url":"http://t","key":"tbkp_1","on_conflict":"wipe"})",
       "{\"ok\":true}\n"},
  };
  // The service lives through all rows, so the log has to grow by exactly one for each command. A
  // second request would fail here.
  std::size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Outcome r = Run(c.args, c.input);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, c.out);
    std::vector<Seen> seen = svc_.Requests();
    ASSERT_EQ(seen.size(), ++n);
    EXPECT_EQ(seen.back().method, c.method);
    EXPECT_EQ(seen.back().target, c.target);
    EXPECT_EQ(seen.back().body, c.body);
    EXPECT_EQ(seen.back().auth, "Bearer tba_secret");
    EXPECT_EQ(seen.back().type, "application/json");
  }
}

// Success is any status from 200 to 299, with 299 and 300 as the two sides of the border. The body
// goes to standard output in either case, and a failure adds its status to standard error, so a
// script can still read the service's own message.
TEST_F(ClientCommandsTest, StatusOfTheReply) {
  struct Case {
    std::string command;
    int status;
    std::string body;
    int exit;
    std::string out, err;
  };
  const std::vector<Case> cases = {
      {"status", 202, "{}\n", 0, "{}\n\n", ""},
      {"status", 299, "[]", 0, "[]\n", ""},
      {"status", 300, "{}", 1, "{}\n", "tessik-backup: HTTP 300\n"},
      {"list", 401, "{\"error\":\"ongeldig token\"}\n", 1,
       "{\n  \"error\": \"ongeldig token\"\n}\n\n", "tessik-backup: HTTP 401\n"},
      // A body that is not JSON is printed as it came.
      {"sync", 404, "404 page not found\n", 1, "404 page not found\n\n",
       "tessik-backup: HTTP 404\n"},
      {"delete", 404, "  {\"error\":\"archief x bestaat niet\"}\n", 1,
       "{\n  \"error\": \"archief x bestaat niet\"\n}\n", "tessik-backup: HTTP 404\n"},
      {"delete", 500, " kapot \n", 1, "kapot\n", "tessik-backup: HTTP 500\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + std::to_string(c.status));
    svc_.Reply(c.status, c.body);
    std::vector<std::string> args{c.command};
    // Without a name delete would stop at its argument check and the scripted reply would stay
    // queued for the next row.
    if (c.command == "delete") args.push_back("x");
    Outcome r = Run(args);
    EXPECT_EQ(r.status, c.exit);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

// Argument errors are found before the configuration is read: here it does
// not even parse.
TEST_F(ClientCommandsTest, ArgumentErrorsBeforeTheConfiguration) {
  config_ = Write("config.yml", "listen: [\n");
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"set"}, "geef minstens \xC3\xA9\xC3\xA9n sleutel=waarde"},
      {{"set", "a=1", "foo"}, "verwacht sleutel=waarde, kreeg \"foo\""},
      {{"set", "a\tb"}, "verwacht sleutel=waarde, kreeg \"a\\tb\""},
      {{"delete"}, "geef precies \xC3\xA9\xC3\xA9n archiefnaam"},
      {{"delete", "a", "b"}, "geef precies \xC3\xA9\xC3\xA9n archiefnaam"},
      {{"rollback"}, "geef precies \xC3\xA9\xC3\xA9n archiefnaam"},
      // Flags end at the first name: three names.
      {{"rollback", "a", "--config", "c"}, "geef precies \xC3\xA9\xC3\xA9n archiefnaam"},
      {{"connect", "--key", "k"}, "--url en --key (of TESSIK_BACKUP_KEY) zijn nodig"},
      {{"connect", "--url", "http://t"}, "--url en --key (of TESSIK_BACKUP_KEY) zijn nodig"},
  };
  for (const auto& [args, message] : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    // The input would answer rollback's question for archive a. The empty output below shows that
    // the question was not asked at all.
    Outcome r = Run(args, "a\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tessik-backup: " + message + "\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(svc_.Requests().empty());
}

// The answers differ from the name in case, are empty, hit the end of input, are cut short or
// carry an extra word. White space after the name is allowed, as the table above shows, but the
// rest must match exactly.
TEST_F(ClientCommandsTest, RollbackSendsNothingUnlessTheNameIsTypedAgain) {
  for (std::string answer :
       {"Tessik-1.tar.gz\n", "\n", "", "tessik-1.tar.g\n", "tessik-1.tar.gz x\n"}) {
    SCOPED_TRACE(testing::PrintToString(answer));
    Outcome r = Run({"rollback", "tessik-1.tar.gz"}, answer);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kRollbackPrompt);
    EXPECT_EQ(r.err, "tessik-backup: afgebroken; er is niets veranderd\n");
  }
  EXPECT_TRUE(svc_.Requests().empty());
}

// The fields previous_url, previous_instance and archives fill the blanks in the question below,
// so these texts must change together.
constexpr std::string_view kConflictBody =
    R"({"conflict":true,"error":"deze backup server hoort bij een andere Tessik",)"
    R"("previous_url":"http://oud","previous_instance":"inst-1","new_instance":"inst-2",)"
    R"("archives":3,"choices":["wipe","restore"]})"
    "\n";

constexpr std::string_view kConflictQuestion =
    "Deze backup server hoort bij een andere Tessik (http://oud, instance inst-1) en heeft 3 "
    "archief/archieven.\n"
    "Een backup server kan maar aan \xC3\xA9\xC3\xA9n Tessik gekoppeld zijn. Kies:\n"
    "  1) Oude backups verwijderen en met de nieuwe instantie verbinden\n"
    "  2) De nieuwe instantie terugzetten naar de gegevens in deze backup server (overschrijft "
    "alles daar)\n"
    "Keuze [1/2, leeg = afbreken]: ";

// A 409 reply makes connect ask, and the answer decides the second request: 1 sends "wipe" and 2
// sends "restore", with blanks around the digit ignored. Any other answer in the table, even the
// word "wipe" itself, ends the command after the first request.
TEST_F(ClientCommandsTest, ConnectAsksAfterAConflict) {
  struct Case {
    std::string flag;    // --on-conflict
    std::string answer;  // to the question
    std::string second;  // on_conflict of the second request; empty: none sent
  };
  const std::vector<Case> cases = {
      {"", "2\n", "restore"},
      {"", " 1 \n", "wipe"},
      // Asked even though the flag chose already.
      {"restore", "1", "wipe"},
      {"", "3\n", ""},
      {"", "\n", ""},
      {"", "", ""},
      {"", "wipe\n", ""},
      {"", "12\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag + " " + testing::PrintToString(c.answer));
    ::setenv("TESSIK_BACKUP_KEY", "tbkp_env", 1);
    // The service keeps the requests of earlier rows. Remembering their number lets the row look
    // at its own only.
    std::size_t before = svc_.Requests().size();
    // Both replies are scripted beforehand: the conflict for the first request and a success for
    // the second, if it comes.
    svc_.Reply(409, std::string(kConflictBody));
    svc_.Reply(200, "  {\"mode\":\"x\"}\n");
    std::vector<std::string> args{"connect", "--url", "http://neu"};
    if (!c.flag.empty()) args.insert(args.end(), {"--on-conflict", c.flag});
    Outcome r = Run(args, c.answer);
    std::vector<Seen> seen = svc_.Requests();
    seen.erase(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(before));
    ASSERT_FALSE(seen.empty());
    // on_conflict is sent even when no flag was given, as an empty string.
    EXPECT_EQ(seen[0].body,
              R"({"url":"http://neu","key":"tbkp_env","on_conflict":")" + c.flag + "\"}");
    if (c.second.empty()) {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "tessik-backup: afgebroken; er is niets veranderd\n");
      EXPECT_EQ(r.out, kConflictQuestion);
      EXPECT_EQ(seen.size(), 1u);
      // After a refusal the second reply is still queued, and the next row would get it instead of
      // its conflict.
      svc_.Unscript();
    } else {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, std::string(kConflictQuestion) + "{\"mode\":\"x\"}\n");
      ASSERT_EQ(seen.size(), 2u);
      EXPECT_EQ(seen[1].body,
                R"({"url":"http://neu","key":"tbkp_env","on_conflict":")" + c.second + "\"}");
    }
  }
}

// Two conflicts in a row: the answer 2 sends "restore", and the second 409 is reported as a
// failure. The "1" on the next line of input stays unused, as a third request would show in the
// count below.
TEST_F(ClientCommandsTest, ConnectAsksOnlyOnce) {
  // --key wins over the environment.
  ::setenv("TESSIK_BACKUP_KEY", "tbkp_env", 1);
  // A conflict that does not decode leaves the question's blanks empty.
  svc_.Reply(409, "kapot");
  svc_.Reply(409, std::string(kConflictBody));
  Outcome r = Run({"connect", "--url", "http://neu", "--key", "tbkp_flag"}, "2\n1\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tessik-backup: HTTP 409\n");
  // The first line is written out because its blanks are empty and the count is 0. The rest of the
  // question does not depend on the reply, so it is taken from the constant, starting after its
  // first line break. The body of the second reply follows, trimmed.
  EXPECT_EQ(r.out,
            "Deze backup server hoort bij een andere Tessik (, instance ) en heeft 0 "
            "archief/archieven.\n" +
                std::string(kConflictQuestion.substr(kConflictQuestion.find('\n') + 1)) +
                std::string(TrimSpace(kConflictBody)) + "\n");
  std::vector<Seen> seen = svc_.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].body, R"({"url":"http://neu","key":"tbkp_flag","on_conflict":"restore"})");
}

// The listen address saved in the settings counts before the service has
// restarted with it; settings that do not apply are left out as a whole.
TEST_F(ClientCommandsTest, FindsTheServiceThroughTheSettings) {
  // The file names port 1, where the fake service does not listen. The command can only succeed by
  // taking the address from settings.yml.
  const std::string elsewhere = "listen: 127.0.0.1:1\ndata_dir: " + data_.string() + "\n";
  config_ = Write("config.yml", elsewhere);
  Write("data/settings.yml", "listen: \"" + svc_.Listen() + "\"\n");
  Outcome r = Run({"status"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(svc_.Requests().size(), 1u);

  config_ =
      Write("config.yml", "listen: " + svc_.Listen() + "\ndata_dir: " + data_.string() + "\n");
  // Now the file is right and the settings name the dead port. An invalid retention_days, a
  // data_dir or broken YAML must make the whole overlay drop out, because using its listen line
  // alone would send the request to port 1.
  for (std::string settings : {"listen: \"127.0.0.1:1\"\nretention_days: \"-1\"\n",
                               "listen: \"127.0.0.1:1\"\ndata_dir: /x\n", "listen: [\n"}) {
    SCOPED_TRACE(settings);
    Write("data/settings.yml", settings);
    r = Run({"status"});
    EXPECT_EQ(r.status, 0) << r.err;
  }
  // One request from the first part and one for each of the three settings.
  EXPECT_EQ(svc_.Requests().size(), 4u);
}

TEST_F(ClientCommandsTest, ServiceNotFound) {
  // Without the token no request is made.
  fs::remove(data_ / "admin.token");
  Outcome r = Run({"status"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with(
      "tessik-backup: admin.token lezen (draai als de gebruiker van de dienst of root): "))
      << r.err;
  EXPECT_NE(r.err.find((data_ / "admin.token").string()), std::string::npos) << r.err;

  // A port where nothing listens: one line that names the address.
  Write("data/admin.token", "t\n");
  // The socket is bound but never listens. Port 0 lets the kernel pick a free one, and keeping the
  // socket open holds that port, so a connection is refused and no other program can start
  // answering there during the test.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string port = std::to_string(ntohs(a.sin_port));
  config_ = Write("config.yml", "listen: 0.0.0.0:" + port + "\ndata_dir: " + data_.string() + "\n");
  r = Run({"archive"});
  ::close(fd);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(
      r.err.starts_with("tessik-backup: POST http://127.0.0.1:" + port + "/api/v1/admin/archive: "))
      << r.err;
  // The only line break is the last character, so the message is a single line.
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
}

// A reply whose body breaks off counts with what came.
TEST_F(ClientCommandsTest, ABodyCutShortCountsAsRead) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Listening starts before the thread and the command, so the client can connect even if accept
  // has not been called yet.
  ASSERT_EQ(::listen(fd, 1), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  std::jthread server([fd] {
    int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    std::string got;
    char buf[4096];
    // The request is read up to the blank line that ends its headers. Closing a socket with unread
    // data can reset the connection, and the client might then lose the reply.
    while (got.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    // Promises 100 bytes and sends 7 before closing.
    std::string reply =
        "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 100\r\n\r\n{\"cut\":";
    ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(c);
  });
  config_ = Write("config.yml", "listen: 127.0.0.1:" + std::to_string(ntohs(a.sin_port)) +
                                    "\ndata_dir: " + data_.string() + "\n");
  Outcome r = Run({"status"});
  // The thread uses fd, so it has to finish before the descriptor is closed.
  server.join();
  ::close(fd);
  EXPECT_EQ(r.status, 1);
  // What arrived is not valid JSON, so it is printed unchanged with the line break that status
  // adds. The exit status comes from the 500, not from the broken body.
  EXPECT_EQ(r.out, "{\"cut\":\n");
  EXPECT_EQ(r.err, "tessik-backup: HTTP 500\n");
}

TEST_F(ClientCommandsTest, ReplyHeaderLinesAreCapped) {
  using testutil::RawServer;
  RawServer raw;
  std::jthread server([&] {
    int c = raw.Accept();
    RawServer::ReadRequest(c);
    // The reply is a valid 200 apart from its size: the padding takes the header lines over 65536
    // bytes. Nothing of it may be printed, not even the complete body.
    RawServer::Send(c,
                    "HTTP/1.1 200 OK\r\n" + RawServer::Padding(70) + "Content-Length: 2\r\n\r\n{}");
  });
  config_ = Write("config.yml", "listen: 127.0.0.1:" + std::to_string(raw.Port()) +
                                    "\ndata_dir: " + data_.string() + "\n");
  Outcome r = Run({"status"});
  server.join();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "tessik-backup: kopregels van de dienst zijn te groot (meer dan 65536 bytes)\n");
}

// Over HTTPS the request goes to listen's address, and the certificate is
// checked for the name of public_url in the configuration file against
// tls.ca_file: a name taken from the settings overlay, which the service
// writes, never counts.
TEST(ClientCommandsTLS, TheCertificateIsCheckedForTheFilesPublicName) {
  testutil::TempDir tmp;
  testutil::TestCA ca;
  // The certificate is valid for backup.test alone, which makes any other name in public_url fail
  // the check.
  testutil::TestCA::Issued cert = ca.Issue(tmp, "backup.test", "DNS:backup.test");
  fs::path caFile = tmp.Write("ca.pem", ca.RootPEM());
  // A root that did not issue the certificate, for the row where the name is right but the issuer
  // is unknown.
  fs::path otherCA = tmp.Write("other.pem", testutil::TestCA("another CA").RootPEM());
  Result<std::shared_ptr<http::TLSContext>> ctx =
      http::TLSContext::Load(cert.cert.string(), cert.key.string());
  ASSERT_TRUE(ctx) << ctx.error().Message();
  FakeService svc(*ctx);
  fs::path data = tmp.path() / "data";
  tmp.Write("data/admin.token", "tba_secret\n");

  struct Case {
    std::string publicURL, caFile, overlay;
    std::string err;  // empty: the request is made
  };
  const Case cases[] = {
      {"https://backup.test", caFile, "", ""},
      {"https://BACKUP.test:9/", caFile, "", ""},
      {"https://backup.test", caFile, "public_url: \"https://elsewhere.test\"\n", ""},
      {"https://elsewhere.test", caFile, "public_url: \"https://backup.test\"\n",
       "tessik-backup: GET https://elsewhere.test:" + svc.Listen().substr(10) +
           "/api/v1/admin/status: "},
      {"https://backup.test", otherCA, "", "tessik-backup: GET https://backup.test:"},
      {"https://backup.test", "", "", "tessik-backup: GET https://backup.test:"},
      {"http://backup.test", caFile, "",
       "tessik-backup: public_url moet met https:// beginnen als tls: gegeven is"},
  };
  // Counts the requests that should have arrived. A row that fails must leave the number as it
  // was, which shows that the token was not sent to a service whose certificate did not pass.
  std::size_t made = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.publicURL + " " + c.caFile + " " + c.overlay);
    // Written for every row, also when empty, so that the overlay of the row before does not
    // linger.
    tmp.Write("data/settings.yml", c.overlay);
    fs::path config =
        tmp.Write("config.yml", "listen: " + svc.Listen() + "\ndata_dir: " + data.string() +
                                    "\npublic_url: " + c.publicURL + "\ntls:\n  cert_file: " +
                                    cert.cert.string() + "\n  key_file: " + cert.key.string() +
                                    (c.caFile.empty() ? "" : "\n  ca_file: " + c.caFile) + "\n");
    std::istringstream in;
    std::ostringstream out, err;
    const std::vector<std::string> args = {"status", "--config", config.string()};
    int status = Dispatch(args, in, out, err, Handlers());
    if (c.err.empty()) {
      EXPECT_EQ(status, 0) << err.str();
      EXPECT_EQ(svc.Requests().size(), ++made);
      EXPECT_EQ(svc.Requests().back().auth, "Bearer tba_secret");
    } else {
      EXPECT_EQ(status, 1);
      EXPECT_TRUE(err.str().starts_with(c.err)) << err.str();
      EXPECT_EQ(svc.Requests().size(), made);
    }
  }
}

// Prints the token from the data directory, trimmed and with one line break. It works without the
// service, as the check for no requests at the end confirms, and on failure nothing reaches
// standard output, where a script would take it for the token.
TEST_F(ClientCommandsTest, Token) {
  Outcome r = Run({"token"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "tba_secret\n");

  // Unreadable even for root: a directory in its place.
  fs::remove(data_ / "admin.token");
  fs::create_directory(data_ / "admin.token");
  r = Run({"token"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with(
      "tessik-backup: admin.token niet leesbaar (start de server eerst, en draai als de "
      "gebruiker tessik-backup): "))
      << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(svc_.Requests().empty());
}

}  // namespace
}  // namespace tb::cli
