// The client subcommands of the real `tessik-backup` against the real
// service, paired with the real stand-in.

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "e2e/service.h"

namespace tb::e2e {
namespace {

constexpr std::string_view kRollbackPrompt =
    "LET OP: een rollback vervangt alle gegevens van Tessik door dit archief en kan niet "
    "ongedaan worden gemaakt.\nTyp de archiefnaam over om door te gaan: ";

// out is one JSON value laid out with two blanks per level, as an
// independent printer lays it out, followed by exactly `after`. Gives the
// value.
nlohmann::ordered_json Indented(const std::string& out, std::string_view after) {
  if (!out.ends_with(after)) {
    ADD_FAILURE() << "does not end with " << testing::PrintToString(after) << ": " << out;
    return {};
  }
  std::string json = out.substr(0, out.size() - after.size());
  nlohmann::ordered_json j = nlohmann::ordered_json::parse(json, nullptr, false);
  if (j.is_discarded()) {
    ADD_FAILURE() << "not JSON: " << out;
    return {};
  }
  EXPECT_EQ(j.dump(2), json);
  return j;
}

class CliEndToEnd : public Service {
 protected:
  void SetUp() override {
    Service::SetUp();
    ::unsetenv("TESSIK_BACKUP_KEY");
    ::unsetenv("TESSIK_BACKUP_CONFIG");
  }
  void TearDown() override { ::unsetenv("TESSIK_BACKUP_KEY"); }

  // The pairing state before the start: with the stand-in, or with an
  // instance that has gone, whose key the disconnect removed.
  void WriteState(bool withSim) {
    if (withSim) {
      ASSERT_NO_FATAL_FAILURE(WritePairing(sim));
      return;
    }
    Service::WriteState({{"tessik_url", "http://oud.example"},
                         {"instance_id", "oude-instantie"},
                         {"connected_at", "0001-01-01T00:00:00Z"}});
  }

  // serve on host:0; the client's own configuration then names the bound
  // port in the same listen form.
  void StartServiceAt(const std::string& host = "127.0.0.1") {
    ASSERT_NO_FATAL_FAILURE(StartService(
        Config("listen: \"" + host + ":0\"\npublic_url: http://backup.invalid:8080\n")));
    port = base.substr(base.rfind(':') + 1);
    WriteFile(clientConfig,
              "listen: \"" + host + ":" + port + "\"\ndata_dir: " + data.string() + "\n",
              fs::perms(0600));
  }

  // tessik-backup <command> --config <client config> <args...>, with
  // `answer` on its standard input.
  Ran Cli(std::vector<std::string> args, const std::string& answer = "") {
    const fs::path in = tmp.path() / "answer";
    WriteFile(in, answer, fs::perms(0600));
    args.insert(args.begin(), kBackup);
    args.insert(args.begin() + 2, {"--config", clientConfig.string()});
    Ran r = RunToEnd(args, in);
    EXPECT_FALSE(SanitizerReport(r.err)) << r.err;
    return r;
  }

  Sim sim;
  fs::path clientConfig = tmp.path() / "client.yml";
  std::string port;
};

// The client reaches the service for each IPv4 listen form, and says where
// it looked when nothing answers there.
TEST_F(CliEndToEnd, ListenFormsAndAServiceThatIsNotRunning) {
  for (std::string host : {"127.0.0.1", "0.0.0.0", ""}) {
    SCOPED_TRACE(host);
    StartServiceAt(host);
    Ran listed = Cli({"list"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out, "{\n  \"archives\": []\n}\n\n");
    EXPECT_EQ(listed.err, "");
    StopService();
  }
  Ran down = Cli({"list"});
  EXPECT_EQ(down.status, 1);
  EXPECT_EQ(down.out, "");
  EXPECT_TRUE(down.err.starts_with("tessik-backup: GET http://127.0.0.1:" + port +
                                   "/api/v1/admin/archives: "))
      << down.err;
  EXPECT_EQ(down.err.find('\n'), down.err.size() - 1) << down.err;
}

TEST_F(CliEndToEnd, SyncArchiveListPruneDelete) {
  ASSERT_NO_FATAL_FAILURE(sim.Start(tmp.path() / "sim"));
  ASSERT_NO_FATAL_FAILURE(WriteState(true));
  StartServiceAt();
  ASSERT_TRUE(svc->WaitLine("msg=sync ")) << svc->Err();

  Ran actions = Cli({"actions"});
  EXPECT_EQ(actions.status, 0) << actions.err;
  nlohmann::ordered_json list = Indented(actions.out, "\n\n");
  EXPECT_EQ(list["actions"].size(), 13u);

  Ran synced = Cli({"sync"});
  EXPECT_EQ(synced.status, 0) << synced.err;
  EXPECT_EQ(Indented(synced.out, "\n\n")["downloaded"], 0);

  Ran made = Cli({"archive"});
  EXPECT_EQ(made.status, 0) << made.err;  // 201
  const std::string name = Indented(made.out, "\n\n")["name"];
  ASSERT_TRUE(fs::exists(data / "archives" / name)) << made.out;

  Ran listed = Cli({"list"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(Indented(listed.out, "\n\n")["archives"][0]["name"], name);

  Ran pruned = Cli({"prune"});
  EXPECT_EQ(pruned.status, 0) << pruned.err;
  EXPECT_EQ(pruned.out, "{\n  \"removed\": []\n}\n\n");

  // Zero or two names: refused before anything is sent.
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"delete"}, {"delete", name, name}}) {
    Ran refused = Cli(args);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "tessik-backup: geef precies \xC3\xA9\xC3\xA9n archiefnaam\n");
  }
  EXPECT_TRUE(fs::exists(data / "archives" / name));

  // The reply's body reaches standard output before the status line goes to
  // standard error.
  const std::string missing = "tessik-20200101-000000.tar.gz";
  Ran both = RunToEnd({"/bin/sh", "-c", "exec \"$0\" delete --config \"$1\" \"$2\" 2>&1", kBackup,
                       clientConfig, missing});
  EXPECT_EQ(both.status, 1);
  EXPECT_EQ(both.out, "{\n  \"error\": \"archief " + missing +
                          " bestaat niet\"\n}\ntessik-backup: HTTP 404\n");

  Ran deleted = Cli({"delete", name});
  EXPECT_EQ(deleted.status, 0) << deleted.err;
  EXPECT_EQ(deleted.out, "{\n  \"deleted\": \"" + name + "\"\n}\n");
  EXPECT_FALSE(fs::exists(data / "archives" / name));
  StopService();
}

// A sync run from a terminal shows how far it has come on standard error,
// one line written over itself and cleared before the reply; standard
// output holds the reply as always, and without a terminal nothing is
// added anywhere.
TEST_F(CliEndToEnd, SyncShowsProgressOnATerminalOnly) {
  ASSERT_NO_FATAL_FAILURE(sim.Setup(tmp.path() / "sim"));
  ASSERT_NO_FATAL_FAILURE(sim.Serve({"--delay", "200ms"}));
  ASSERT_NO_FATAL_FAILURE(WriteState(true));
  StartServiceAt();
  ASSERT_TRUE(svc->WaitLine("msg=sync ")) << svc->Err();
  for (int i = 0; i < 12; ++i) {
    WriteFile(sim.home / "instance" / "data" / "repos" / "voortgang" / std::to_string(i),
              std::string(4096, 'v'));
  }

  // Standard error on a pseudo-terminal, standard output into a file.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string slave = ::ptsname(master);
  const fs::path outFile = tmp.path() / "sync.out";
  std::vector<std::string> argv = {kBackup, "sync", "--config", clientConfig.string()};
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, slave.c_str(), O_RDWR | O_NOCTTY, 0);
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, args.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  // Everything the terminal shows, until the child has closed its side.
  std::string terminal;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EIO once no process holds the terminal
    terminal.append(buf, static_cast<std::size_t>(n));
  }
  ::close(master);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << terminal;

  EXPECT_NE(terminal.find("\r\033[Ksynchroniseren: "), std::string::npos)
      << testing::PrintToString(terminal);
  EXPECT_TRUE(terminal.ends_with("\r\033[K")) << testing::PrintToString(terminal);
  EXPECT_EQ(terminal.find('\n'), std::string::npos) << "one line, written over itself";
  nlohmann::ordered_json reply = Indented(ReadFile(outFile), "\n\n");
  EXPECT_EQ(reply["downloaded"], 12) << ReadFile(outFile);

  // Without a terminal: the reply alone, and nothing on standard error.
  Ran plain = Cli({"sync"});
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(plain.err, "");
  EXPECT_EQ(Indented(plain.out, "\n\n")["downloaded"], 0);
  StopService();
}

// token reads the data directory alone; a token file that can't be read
// (a directory in its place, which stops root as well) is named.
TEST_F(CliEndToEnd, Token) {
  StartServiceAt();
  StopService();
  Ran shown = Cli({"token"});
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.out, Trimmed(testutil::ReadAll(data / "admin.token")) + "\n");
  EXPECT_TRUE(shown.out.starts_with("tba_")) << shown.out;

  fs::remove(data / "admin.token");
  fs::create_directory(data / "admin.token");
  Ran token = Cli({"token"});
  EXPECT_EQ(token.status, 1);
  EXPECT_EQ(token.out, "");
  EXPECT_TRUE(token.err.starts_with(
      "tessik-backup: admin.token niet leesbaar (start de server eerst, en draai als de "
      "gebruiker tessik-backup): "))
      << token.err;
  Ran status = Cli({"status"});
  EXPECT_EQ(status.status, 1);
  EXPECT_TRUE(status.err.starts_with(
      "tessik-backup: admin.token lezen (draai als de gebruiker van de dienst of root): "))
      << status.err;
}

TEST_F(CliEndToEnd, StatusConfigAndSet) {
  ASSERT_NO_FATAL_FAILURE(sim.Start(tmp.path() / "sim"));
  ASSERT_NO_FATAL_FAILURE(WriteState(true));
  StartServiceAt();

  Ran status = Cli({"status"});
  EXPECT_EQ(status.status, 0) << status.err;
  nlohmann::ordered_json doc = Indented(status.out, "\n\n");  // a blank line follows
  EXPECT_EQ(doc["version"], "v0.2.0");
  EXPECT_EQ(doc["connected"], true);

  Ran config = Cli({"config"});
  EXPECT_EQ(config.status, 0) << config.err;
  EXPECT_EQ(Indented(config.out, "\n\n")["fields"].size(), 8u);

  // Several pairs in one request; no blank line after the reply.
  Ran set = Cli({"set", "retention_days=14", "archive_interval=12h", "retention_days= 15 "});
  EXPECT_EQ(set.status, 0) << set.err;
  nlohmann::ordered_json view = Indented(set.out, "\n");
  for (const auto& f : view["fields"]) {
    if (f["key"] == "retention_days") {
      EXPECT_EQ(f["value"], "15");
    } else if (f["key"] == "archive_interval") {
      EXPECT_EQ(f["value"], "12h");
    }
  }
  const std::string settings = testutil::ReadAll(data / "settings.yml");
  EXPECT_NE(settings.find("retention_days: \"15\""), std::string::npos) << settings;
  EXPECT_NE(settings.find("archive_interval: 12h"), std::string::npos) << settings;

  struct Bad {
    std::vector<std::string> args;
    std::string out, err;
  };
  const std::vector<Bad> bad = {
      {{"set"}, "", "geef minstens \xC3\xA9\xC3\xA9n sleutel=waarde"},
      {{"set", "retention_days=1", "foo"}, "", "verwacht sleutel=waarde, kreeg \"foo\""},
      // The service refuses; its reply comes first.
      {{"set", "data_dir=/x"},
       "{\n  \"error\": \"onbekende instelling \\\"data_dir\\\"\"\n}\n",
       "HTTP 400"},
      {{"set", "archive_interval=1h", "=x"},
       "{\n  \"error\": \"onbekende instelling \\\"\\\"\"\n}\n",
       "HTTP 400"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(testing::PrintToString(b.args));
    Ran r = Cli(b.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, b.out);
    EXPECT_EQ(r.err, "tessik-backup: " + b.err + "\n");
  }
  EXPECT_EQ(testutil::ReadAll(data / "settings.yml"), settings);
  StopService();
}

TEST_F(CliEndToEnd, Rollback) {
  ASSERT_NO_FATAL_FAILURE(sim.Start(tmp.path() / "sim"));
  ASSERT_NO_FATAL_FAILURE(WriteState(true));
  StartServiceAt();
  ASSERT_TRUE(svc->WaitLine("msg=sync ")) << svc->Err();
  Ran made = Cli({"archive"});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string name = Indented(made.out, "\n\n")["name"];

  std::string upper = name;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& answer : {upper + "\n", std::string("\n")}) {
    SCOPED_TRACE(testing::PrintToString(answer));
    Ran refused = Cli({"rollback", name}, answer);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, kRollbackPrompt);
    EXPECT_EQ(refused.err, "tessik-backup: afgebroken; er is niets veranderd\n");
  }

  Ran started = Cli({"rollback", name}, name + "  \t\n");
  EXPECT_EQ(started.status, 0) << started.err;  // 202
  EXPECT_EQ(started.out, std::string(kRollbackPrompt) +
                             "{\n  \"state\": \"running\",\n  "
                             "\"archive\": \"" +
                             name + "\"\n}\n");
  ASSERT_TRUE(svc->WaitLine("msg=\"rollback klaar\"")) << svc->Out();
  // Only the confirmed one started.
  EXPECT_EQ(svc->Out().find("rollback gestart"), svc->Out().rfind("rollback gestart"));
  StopService();
}

TEST_F(CliEndToEnd, ConnectWithTheKeyFromTheEnvironmentAndDisconnect) {
  ASSERT_NO_FATAL_FAILURE(sim.Start(tmp.path() / "sim"));
  StartServiceAt();
  ::setenv("TESSIK_BACKUP_KEY", sim.key.c_str(), 1);
  Ran paired = Cli({"connect", "--url", sim.url + "/"});
  EXPECT_EQ(paired.status, 0) << paired.err;
  // As received, trimmed: the service's compact JSON.
  EXPECT_TRUE(paired.out.starts_with("{\"instance_id\":\"")) << paired.out;
  EXPECT_TRUE(
      paired.out.ends_with("\"tessik_url\":\"" + sim.url + "\",\"mode\":\"\",\"compat\":\"ok\"}\n"))
      << paired.out;
  EXPECT_TRUE(svc->WaitLine("msg=gekoppeld")) << svc->Out();

  Ran gone = Cli({"disconnect"});
  EXPECT_EQ(gone.status, 0) << gone.err;
  EXPECT_EQ(gone.out, "{\n  \"connected\": false\n}\n\n");
  Ran again = Cli({"disconnect"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "{\n  \"error\": \"er is geen Tessik gekoppeld\"\n}\n\n");
  EXPECT_EQ(again.err, "tessik-backup: HTTP 409\n");
  StopService();
}

// A server that held another instance's data asks what to do with it.
TEST_F(CliEndToEnd, ConnectAfterAConflict) {
  ASSERT_NO_FATAL_FAILURE(sim.Start(tmp.path() / "sim"));
  ASSERT_NO_FATAL_FAILURE(WriteState(true));
  StartServiceAt();
  ASSERT_TRUE(svc->WaitLine("msg=sync ")) << svc->Err();
  ASSERT_EQ(Cli({"archive"}).status, 0);
  StopService();
  ::setenv("TESSIK_BACKUP_KEY", sim.key.c_str(), 1);
  const std::string question =
      "Deze backup server hoort bij een andere Tessik (http://oud.example, instance "
      "oude-instantie) en heeft 1 archief/archieven.\n"
      "Een backup server kan maar aan \xC3\xA9\xC3\xA9n Tessik gekoppeld zijn. Kies:\n"
      "  1) Oude backups verwijderen en met de nieuwe instantie verbinden\n"
      "  2) De nieuwe instantie terugzetten naar de gegevens in deze backup server "
      "(overschrijft alles daar)\n"
      "Keuze [1/2, leeg = afbreken]: ";

  // 3: nothing more is sent, nothing changes.
  ASSERT_NO_FATAL_FAILURE(WriteState(false));
  const std::string before = testutil::ReadAll(data / "state.json");
  StartServiceAt();
  Ran aborted = Cli({"connect", "--url", sim.url}, "3\n");
  EXPECT_EQ(aborted.status, 1);
  EXPECT_EQ(aborted.out, question);
  EXPECT_EQ(aborted.err, "tessik-backup: afgebroken; er is niets veranderd\n");
  EXPECT_EQ(testutil::ReadAll(data / "state.json"), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(data / "archives"), fs::directory_iterator()), 1);

  // 2: the second request asks for a restore of the new instance.
  Ran restored = Cli({"connect", "--url", sim.url}, "2\n");
  EXPECT_EQ(restored.status, 0) << restored.err;
  ASSERT_TRUE(restored.out.starts_with(question)) << restored.out;
  nlohmann::json reply =
      nlohmann::json::parse(restored.out.substr(question.size()), nullptr, false);
  EXPECT_EQ(reply["mode"], "restore") << restored.out;
  EXPECT_EQ(reply["restored"], true) << restored.out;
  StopService();

  // " 1 ": the old backups are wiped.
  ASSERT_NO_FATAL_FAILURE(WriteState(false));
  StartServiceAt();
  Ran wiped = Cli({"connect", "--url", sim.url}, " 1 \n");
  EXPECT_EQ(wiped.status, 0) << wiped.err;
  ASSERT_TRUE(wiped.out.starts_with(question)) << wiped.out;
  EXPECT_EQ(nlohmann::json::parse(wiped.out.substr(question.size()), nullptr, false)["mode"],
            "wipe")
      << wiped.out;
  EXPECT_EQ(std::distance(fs::directory_iterator(data / "archives"), fs::directory_iterator()), 0);
  StopService();
}

}  // namespace
}  // namespace tb::e2e
