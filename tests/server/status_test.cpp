/*
 * Checks the status document and the settings as the API gives them out and changes them. The
 * status tests take one server from unpaired through a sync, an archive, a failure, an
 * incompatible peer and a disconnect, and look at which keys appear and in what order. The
 * settings tests send text values through ActConfigUpdate and compare the places a change can
 * reach: the running config, the stored overlay, settings.yml, the restart flag and the wake-up of
 * the sync loop. Values in cfg are set before Start, so that the server runs with them.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/file.h"
#include "fixture.h"

namespace tb::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ordered_json iterates in insertion order, so comparing the result with a list also checks the
// order of the keys. Plain nlohmann::json would sort them.
std::vector<std::string> Keys(const nlohmann::ordered_json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

class StatusDoc : public ServerTest {};

TEST_F(StatusDoc, BeforeAnySyncAndNeverPaired) {
  ASSERT_TRUE(Start());
  nlohmann::ordered_json j = ToJson(srv->Status());
  // Times that never happened are written as the zero time, but the address, instance, sync error
  // and peer protocol are left out altogether. The retention and the rate come from cfg, so the
  // fixture's values can change without touching this text.
  EXPECT_EQ(j.dump(),
            R"({"version":"v0.2.0","server_id":")" + Peek::serverID(*srv) +
                R"(","connected":false,"last_sync":"0001-01-01T00:00:00Z",)"
                R"("last_stats":{"files":0,"downloaded":0,"bytes":0,"deleted":0,"skipped":0},)"
                R"("syncs":0,"notifies":0,"mirror_bytes":0,"archives":0,)"
                R"("last_archive":"0001-01-01T00:00:00Z","archive_interval":"24h0m0s",)"
                R"("retention_days":)" +
                std::to_string(cfg.RetentionDays) + R"(,"rate_limit_kib":)" +
                std::to_string(cfg.RateLimitKiB) +
                R"(,"rollback":{"state":"idle","at":"0001-01-01T00:00:00Z"},)"
                R"("protocol":1,"min_protocol":1,"compat":""})");
  // The API action has to give the same document as the direct call, down to the order of the
  // keys.
  EXPECT_EQ(api().ActStatus().JsonBody()->dump(), j.dump());
}

TEST_F(StatusDoc, WhenPairedSyncedAndArchived) {
  Pair();
  PeerFile("data/repos/a/r.git/HEAD", "ref: refs/heads/main\n");
  // With the 21 bytes of the HEAD file above this makes a mirror of 1021 bytes, the number
  // expected further down.
  PeerFile("data/repos/b.txt", std::string(1000, 'b'));
  cfg.ArchiveInterval = 90s;
  ASSERT_TRUE(Start());
  ASSERT_TRUE(srv->SyncNow({}));
  ASSERT_TRUE(srv->ArchiveNow());
  // Set only after one good sync and an archive, so that the status shows an error next to earlier
  // results.
  peer->SetFailure(std::string(sim::kManifestPath), sim::Failure{500, R"({"error":"stuk"})"});
  ASSERT_FALSE(srv->SyncNow({}));
  api().ApiNotify();

  nlohmann::ordered_json j = ToJson(srv->Status());
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"version",
                                               "server_id",
                                               "tessik_url",
                                               "instance_id",
                                               "connected",
                                               "last_sync",
                                               "sync_error",
                                               "last_stats",
                                               "syncs",
                                               "notifies",
                                               "mirror_bytes",
                                               "archives",
                                               "last_archive",
                                               "archive_interval",
                                               "retention_days",
                                               "rate_limit_kib",
                                               "rollback",
                                               "protocol",
                                               "min_protocol",
                                               "tessik_protocol",
                                               "tessik_min_protocol",
                                               "tessik_version",
                                               "compat"}));
  EXPECT_EQ(j["tessik_url"], peer->URL());
  EXPECT_EQ(j["instance_id"], kInstance);
  EXPECT_EQ(j["connected"], true);
  // The fake clock is not moved in this test, so the sync and the archive both carry the current
  // time.
  EXPECT_EQ(j["last_sync"], FormatRFC3339(clock.Now()));
  EXPECT_EQ(j["sync_error"], "Tessik HTTP 500: stuk");
  // Failed attempts count too: one good sync and one that got the HTTP 500.
  EXPECT_EQ(j["syncs"], 2);
  EXPECT_EQ(j["notifies"], 1);
  // 21 + 1000 bytes; the failed sync took nothing away from the mirror.
  EXPECT_EQ(j["mirror_bytes"], 1021);
  EXPECT_EQ(j["archives"], 1);
  EXPECT_EQ(j["last_archive"], FormatRFC3339(clock.Now()));
  // The 90 s set above, written with minutes and seconds.
  EXPECT_EQ(j["archive_interval"], "1m30s");
  EXPECT_EQ(j["tessik_protocol"], 1);
  EXPECT_EQ(j["tessik_min_protocol"], 1);
  EXPECT_EQ(j["tessik_version"], "sim");
  EXPECT_EQ(j["compat"], "ok");

  // A peer too old, and an index that cannot be read.
  Peek::setTessik(*srv, protocol::Peer{1, 2, "oud"});
  // The text is not valid JSON. The status must still be produced, with 0 for the size of the
  // mirror, and not fail as a whole.
  ASSERT_TRUE(WriteFileAtomic(dataDir / "mirror.index.json", "{kapot", 0600));
  j = ToJson(srv->Status());
  // The peer speaks protocol 1 but asks for at least 2, while this server has 1, so the backup
  // server is the side that is too old.
  EXPECT_EQ(j["compat"], "backup_too_old");
  EXPECT_TRUE(
      j["compat_message"].get<std::string>().starts_with("Deze backup server is verouderd"));
  EXPECT_EQ(j["mirror_bytes"], 0);

  // After a disconnect the last instance is still named.
  ASSERT_TRUE(srv->Disconnect());
  j = ToJson(srv->Status());
  EXPECT_EQ(j["connected"], false);
  EXPECT_EQ(j["tessik_url"], peer->URL());
  EXPECT_EQ(j["instance_id"], kInstance);
  // What was known about the peer's protocol goes with the pairing, so the verdict is empty again
  // and its message is gone.
  EXPECT_EQ(j["compat"], "");
  EXPECT_FALSE(j.contains("tessik_protocol"));
  EXPECT_FALSE(j.contains("compat_message"));
}

// Starts the server with a fixed listen address before each test, so that a test can tell the
// running address from a newly saved one. A failed ASSERT in SetUp keeps the test body from
// running.
class Settings : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    cfg.Listen = "0.0.0.0:8080";
    ASSERT_TRUE(Start());
  }
  // Finds the shown value of one field. An unknown key marks the test as failed and gives an empty
  // string, so the caller can go on to its other checks.
  std::string Value(const server::ConfigView& v, std::string_view key) {
    for (const ConfigField& f : v.Fields) {
      if (f.Key == key) return f.Value;
    }
    ADD_FAILURE() << "no field " << key;
    return "";
  }
  Reply Update(const Input& in) { return api().ActConfigUpdate(in); }
};

TEST_F(Settings, TheView) {
  // The fields are copied within this statement, because the Reply is a temporary that is gone
  // after it.
  nlohmann::ordered_json j = api().ActConfig().JsonBody()->at("fields");
  std::vector<std::string> keys;
  for (const auto& f : j) keys.push_back(f["key"]);
  EXPECT_EQ(keys, (std::vector<std::string>{"public_url", "archive_interval", "retention_days",
                                            "min_free_mb", "rate_limit_kib", "full_sync_interval",
                                            "min_sync_interval", "listen"}));
  // The form shows the short "24h" where the status document writes "24h0m0s". This field has no
  // "restart" key, since a change to it works at once.
  EXPECT_EQ(j[1].dump(),
            R"({"key":"archive_interval","label":"Archiefinterval","help":"Zo vaak wordt de hele )"
            R"(kopie gecomprimeerd opgeslagen (bijvoorbeeld 24h, 12h, 7d).","kind":"duration",)"
            R"("value":"24h"})");
  EXPECT_EQ(j[7]["restart"], true);
  EXPECT_EQ(j[7]["value"], "0.0.0.0:8080");
  EXPECT_EQ(Keys(*api().ActConfig().JsonBody()),
            (std::vector<std::string>{"fields", "data_dir", "restart_pending"}));
  EXPECT_EQ(api().ActConfig().JsonBody()->at("data_dir"), dataDir.string());
}

TEST_F(Settings, AChangeThatTakesEffectAtOnce) {
  // A rate that differs from the configured one, so the check below can see that the update set it
  // again.
  Peek::setRate(*srv, 1);
  // The blanks around 14 are cut off, and 7d becomes 7 * 24 = 168 hours in the running config.
  Reply r = Update({{"retention_days", " 14 "}, {"archive_interval", "7d"}});
  ASSERT_EQ(r.Status, 200) << r.JsonBody()->dump();
  EXPECT_EQ(srv->Config().RetentionDays, 14);
  EXPECT_EQ(srv->Config().ArchiveInterval, 168h);
  // The overlay file keeps the duration as it was typed and sorts by key. The quotes make 14 a
  // string in YAML.
  EXPECT_EQ(*ReadFile(dataDir / "settings.yml"),
            "# Door de webinterface, API of Tessik ingesteld. Gaat boven config.yml.\n"
            "archive_interval: 7d\nretention_days: \"14\"\n");
  EXPECT_FALSE(Peek::restartPending(*srv));
  EXPECT_FALSE((*r.JsonBody())["restart_pending"].get<bool>());
  // The limiter's rate is set on every change, also when it did not change.
  EXPECT_EQ(Peek::rate(*srv), cfg.RateLimitKiB * 1024);
  // A refused update leaves no kick, as RefusalsChangeNothing checks, so this one comes from the
  // change.
  EXPECT_TRUE(Peek::kickPending(*srv));
  EXPECT_EQ(
      Count("level=INFO msg=\"instellingen gewijzigd\" keys=archive_interval,retention_days\n"), 1)
      << Log();
  EXPECT_EQ(ToJson(srv->Status())["archive_interval"], "168h0m0s");

  ASSERT_EQ(Update({{"rate_limit_kib", "0"}}).Status, 200);
  EXPECT_EQ(Peek::rate(*srv), 0);
  // The second update adds to the overlay; the two values saved before it stay.
  EXPECT_EQ(Peek::settings(*srv),
            (config::Overlay{
                {"archive_interval", "7d"}, {"rate_limit_kib", "0"}, {"retention_days", "14"}}));
}

TEST_F(Settings, AChangeThatNeedsARestart) {
  // The running value with blanks around it is no change.
  ASSERT_EQ(Update({{"listen", " 0.0.0.0:8080 "}}).Status, 200);
  EXPECT_FALSE(Peek::restartPending(*srv));
  // Though nothing changed for the running server, the value is stored, without its blanks.
  EXPECT_EQ(Peek::settings(*srv).at("listen"), "0.0.0.0:8080");

  Reply r = Update({{"listen", "0.0.0.0:9090"}});
  ASSERT_EQ(r.Status, 200) << r.JsonBody()->dump();
  // The server keeps running on the old address. The view and settings.yml already show the new
  // one, and the flag tells the user that the two differ.
  EXPECT_EQ(srv->Config().Listen, "0.0.0.0:8080");
  EXPECT_TRUE(Peek::restartPending(*srv));
  EXPECT_EQ(Value(srv->ConfigView(), "listen"), "0.0.0.0:9090");
  EXPECT_TRUE((*r.JsonBody())["restart_pending"].get<bool>());
  EXPECT_NE(ReadFile(dataDir / "settings.yml")->find("listen: 0.0.0.0:9090\n"), std::string::npos);

  // Another change keeps the pending restart and the overlay's listen.
  ASSERT_EQ(Update({{"min_free_mb", "5"}}).Status, 200);
  // Working out the flag from the last update alone would lose it here, since min_free_mb needs no
  // restart.
  EXPECT_TRUE(Peek::restartPending(*srv));
  EXPECT_EQ(srv->Config().Listen, "0.0.0.0:8080");
  EXPECT_EQ(Peek::settings(*srv).at("listen"), "0.0.0.0:9090");
}

TEST_F(Settings, RefusalsChangeNothing) {
  // A directory that is not empty takes the name of the temporary file, so writing the overlay
  // fails. It stands there for all cases, but only the last one has valid input and gets as far as
  // the write.
  File(dataDir / "settings.yml.tmp" / "in-de-weg", "");
  config::Config before = srv->Config();
  struct Case {
    Input in;
    std::string error;  // empty: any error of the file system
  };
  // In the third case the 12h is valid and the -1 is not. One bad field refuses the whole update,
  // so the 12h must not be applied either.
  for (const Case& c : std::vector<Case>{
           {{}, "geen instellingen meegegeven"},
           {{{"data_dir", "/elders"}}, "onbekende instelling \"data_dir\""},
           {{{"archive_interval", "12h"}, {"retention_days", "-1"}},
            "retention_days: geef een geheel getal van 0 of meer"},
           {{{"full_sync_interval", "0s"}}, "full_sync_interval moet minstens 1s zijn"},
           {{{"retention_days", "3"}}, ""},  // the overlay cannot be written
       }) {
    SCOPED_TRACE(c.error);
    Reply r = Update(c.in);
    EXPECT_EQ(r.Status, 400);
    if (!c.error.empty()) {
      EXPECT_EQ(r.JsonBody()->dump(), nlohmann::json({{"error", c.error}}).dump());
    }
    // The same server serves all cases and is compared with the config from before the first, so a
    // change that slipped through would show in the later cases as well.
    EXPECT_EQ(srv->Config(), before);
    EXPECT_TRUE(Peek::settings(*srv).empty());
    EXPECT_FALSE(fs::exists(dataDir / "settings.yml"));
    EXPECT_FALSE(Peek::kickPending(*srv));
  }
}

// Separate from Settings, whose SetUp already starts the server: this test has to put its odd
// values in cfg first.
class SettingsFromTheFile : public ServerTest {};

// The settings form sends every field as the view shows it. Values that the
// file gave and that no save would take as new ones pass as they are, the
// field that did change changes, and the next start runs with the same
// settings, since the overlay holds none of those values.
TEST_F(SettingsFromTheFile, TheFormSavesWhatTheServiceRunsWith) {
  cfg.PublicURL = "http://";
  cfg.MinFreeMB = -5;
  cfg.Listen = "localhost";
  ASSERT_TRUE(Start());
  Input form;
  // Builds the form from the view itself, so all fields are sent back exactly as shown, the three
  // odd ones included.
  for (const ConfigField& f : srv->ConfigView().Fields) form[std::string(f.Key)] = f.Value;
  form["retention_days"] = "14";
  Reply r = api().ActConfigUpdate(form);
  ASSERT_EQ(r.Status, 200) << r.JsonBody()->dump();
  config::Config want = cfg;
  want.RetentionDays = 14;
  EXPECT_EQ(srv->Config(), want);
  EXPECT_FALSE(Peek::restartPending(*srv));
  config::Overlay stored = Peek::settings(*srv);
  EXPECT_EQ(stored.at("retention_days"), "14");
  // Stored in the overlay, these values would go above the config file and have to be accepted
  // again at the next start.
  for (const char* key : {"public_url", "min_free_mb", "listen"}) {
    EXPECT_FALSE(stored.contains(key)) << key;
  }

  // Starts again with the same cfg. Only the stored overlay can bring back the 14 days, so this
  // shows that the file and the overlay together give the same settings.
  ASSERT_TRUE(Start());
  EXPECT_EQ(srv->Config(), want);
  EXPECT_EQ(Peek::settings(*srv), stored);

  // A new value like those is still refused, with the cause it has.
  form["public_url"] = "https://";
  r = api().ActConfigUpdate(form);
  EXPECT_EQ(r.Status, 400);
  EXPECT_EQ(r.JsonBody()->dump(), nlohmann::json({{"error",
                                               "public_url moet een host bevatten, bijvoorbeeld "
                                               "http://backup.lan:8080"}})
                                  .dump());
  EXPECT_EQ(srv->Config(), want);
}

}  // namespace
}  // namespace tb::server
