/*
 * Tests the metrics from their source to their reader. Facts are gathered from a server after
 * syncs, archive runs and off-site uploads, written as text by WriteMetrics, and read back by
 * Samples, a strict parser that shares no code with the writer. Time comes from the fixture's fake
 * clock, so timestamps can be compared exactly. Other tests look at progress from inside running
 * work and at which credentials open the metrics.
 */
#include "server/metrics.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "bucket.h"
#include "fixture.h"
#include "offsite/uploader.h"
#include "testutil/tempdir.h"

namespace tb::server {
namespace {

using namespace std::chrono_literals;

// The samples of a metrics text, "name{labels}" to value, read with a
// grammar of its own: every sample line must follow a "# TYPE" line of its
// family, every name must carry the prefix, and no sample may come twice.
std::map<std::string, std::string> Samples(const std::string& text) {
  std::map<std::string, std::string> out;
  std::set<std::string> typed;
  std::istringstream in(text);
  static const std::regex typeLine(R"(# TYPE (tessik_backup_[a-z_]+) (gauge|counter))");
  // The groups are the name, the optional labels and the value. A value may hold only digits, dots
  // and a leading minus, so an exponent or "NaN" is reported as a bad line.
  static const std::regex sample(R"((tessik_backup_[a-z_]+)(\{[^}]*\})? (-?[0-9.]+))");
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (line.starts_with("# HELP tessik_backup_")) continue;
    if (std::regex_match(line, m, typeLine)) {
      typed.insert(m[1]);
    } else if (std::regex_match(line, m, sample)) {
      EXPECT_TRUE(typed.contains(m[1])) << "no TYPE before " << line;
      // Without labels the second group is empty and the key is the bare name. emplace does not
      // overwrite, so its false result reveals a sample that comes twice.
      EXPECT_TRUE(out.emplace(m[1].str() + m[2].str(), m[3]).second) << "twice: " << line;
    } else {
      ADD_FAILURE() << "not a metrics line: " << line;
    }
  }
  return out;
}

class Metrics : public ServerTest {};

TEST_F(Metrics, TheFactsFollowWhatTheServiceRecords) {
  Pair();
  PeerFile("data/repos/a/r.git/HEAD", "ref: refs/heads/main\n");
  ASSERT_TRUE(Start());
  // A fixed answer for the free space, so that FreeBytes can be compared with a known number.
  clock.SetFree([](const std::filesystem::path&) -> Result<uint64_t> { return 12345; });
  Time t0 = clock.Now();
  ASSERT_TRUE(srv->SyncNow({}));
  clock.Advance(5s);
  // From here on the manifest request fails. The attempt at t0 + 5s therefore counts as a sync,
  // making two, but must leave LastSyncOK at t0.
  peer->SetFailure(std::string(sim::kManifestPath), sim::Failure{500, "{}"});
  ASSERT_FALSE(srv->SyncNow({}));
  clock.Advance(5s);
  Reply made = api().ActArchive();
  ASSERT_EQ(made.Status, 201);
  api().ApiNotify();

  MetricsFacts f = srv->Metrics();
  EXPECT_EQ(f.Version, "v0.2.0");
  EXPECT_TRUE(f.Paired);
  EXPECT_EQ(f.LastSyncOK, t0);
  EXPECT_EQ(f.LastSyncFailed, t0 + 5s);
  EXPECT_EQ(f.Syncs, 2);
  EXPECT_EQ(f.Notifies, 1);
  EXPECT_EQ(f.LastStats, mirror::Stats{});  // the failed attempt's
  EXPECT_EQ(f.MirrorFiles, 1);
  EXPECT_EQ(f.MirrorBytes, 21);
  EXPECT_EQ(f.Archives, 1);
  // The size in the reply to the archive action is the reference, since the size of a compressed
  // archive is not known beforehand.
  EXPECT_EQ(f.ArchiveBytes, (*made.JsonBody())["size"].get<int64_t>());
  EXPECT_EQ(f.LastArchive, t0 + 10s);
  EXPECT_FALSE(f.ArchiveFailed);
  EXPECT_EQ(f.FreeBytes, 12345u);
  EXPECT_EQ(f.Rollback, "idle");
  EXPECT_EQ(f.Compat, "ok");
  EXPECT_FALSE(f.Offsite);

  // A failed archive run shows; the newest archive's time stays.
  std::filesystem::remove_all(dataDir / "archives");
  // A plain file where the archive directory belongs makes the next run fail.
  File(dataDir / "archives", "geen map");
  clock.Advance(5s);
  EXPECT_EQ(api().ActArchive().Status, 409);
  f = srv->Metrics();
  EXPECT_TRUE(f.ArchiveFailed);
  EXPECT_EQ(f.LastArchive, t0 + 10s);
  // The count follows what is on disk now, while LastArchive above keeps the time of an archive
  // that is no longer there.
  EXPECT_EQ(f.Archives, 0);

  // The rollback record and the verdict on the peer, as the status has them.
  Peek::setRollback(*srv, "failed", "tessik-20260501-100000.tar.gz", "kapot", clock.Now());
  Peek::setTessik(*srv, protocol::Peer{1, 2, "nieuw"});  // wants a newer protocol than this one
  f = srv->Metrics();
  server::Status status = srv->Status();
  EXPECT_EQ(f.Rollback, "failed");
  EXPECT_EQ(f.Rollback, status.Rollback.State);
  EXPECT_EQ(f.Compat, status.Compat);
  EXPECT_NE(f.Compat, "ok");
  EXPECT_EQ(f.MirrorBytes, status.MirrorBytes);
}

TEST_F(Metrics, TheTextShowsEachFactOnce) {
  MetricsFacts f;
  // A quote, a backslash and a newline are the three characters that must be escaped in a label
  // value; a raw newline would split the sample over two lines.
  f.Version = "v9 \"x\"\\\n";
  f.Started = Time::FromUnix(1700000000, 250000000);
  f.LastSyncOK = Time::FromUnix(1700000100, 0);
  // The nanoseconds count upwards from the second, also before 1970: -2 s plus 0.5 s is -1.5.
  // Writing the two parts side by side would give -2.5.
  f.LastSyncFailed = Time::FromUnix(-2, 500000000);  // 1.5 s before 1970
  f.Syncs = 7;
  f.MirrorDamaged = 3;
  f.LastStats = mirror::Stats{3, 2, 4096, 1, 0};
  f.Rollback = "running";
  f.Compat = "tessik_too_old";
  WorkProgress& restore = f.Work[static_cast<std::size_t>(WorkKind::Restore)];
  // Of these values the text must show that the work runs, the 700 bytes done and the 2000
  // expected.
  restore = WorkProgress{WorkKind::Restore, true, Time(), PushStep::Pushing, 700, 2000, 0, 0, 0};

  std::string text = WriteMetrics(f);
  EXPECT_NE(text.find("tessik_backup_build_info{version=\"v9 \\\"x\\\"\\\\\\n\"} 1\n"),
            std::string::npos)
      << text;
  // Indexing the map with a missing name yields an empty string, so an absent sample fails its
  // comparison. It also inserts that name, which is why absence is checked with contains.
  std::map<std::string, std::string> s = Samples(text);
  EXPECT_EQ(s["tessik_backup_start_time_seconds"], "1700000000.25");
  EXPECT_EQ(s["tessik_backup_last_sync_success_timestamp_seconds"], "1700000100");
  EXPECT_EQ(s["tessik_backup_last_sync_failure_timestamp_seconds"], "-1.5");
  EXPECT_EQ(s["tessik_backup_last_archive_timestamp_seconds"], "0");  // never
  EXPECT_EQ(s["tessik_backup_syncs_total"], "7");
  EXPECT_EQ(s["tessik_backup_mirror_damaged_files_total"], "3");
  EXPECT_EQ(s["tessik_backup_last_sync_downloaded_files"], "2");
  EXPECT_EQ(s["tessik_backup_last_sync_downloaded_bytes"], "4096");
  EXPECT_EQ(s["tessik_backup_last_sync_deleted_files"], "1");
  // Every state has its own sample, with 1 for the current one and 0 for another.
  EXPECT_EQ(s["tessik_backup_rollback_state{state=\"running\"}"], "1");
  EXPECT_EQ(s["tessik_backup_rollback_state{state=\"idle\"}"], "0");
  EXPECT_EQ(s["tessik_backup_peer_compatible"], "0");
  EXPECT_FALSE(s.contains("tessik_backup_archive_volume_free_bytes"));  // query failed
  EXPECT_EQ(s["tessik_backup_work_running{kind=\"restore\"}"], "1");
  EXPECT_EQ(s["tessik_backup_work_done_bytes{kind=\"restore\"}"], "700");
  EXPECT_EQ(s["tessik_backup_work_expected_bytes{kind=\"restore\"}"], "2000");
  EXPECT_EQ(s["tessik_backup_work_expected_bytes{kind=\"sync\"}"], "0");

  // Unknown peer versions: no verdict rather than a false alarm.
  f.Compat = "";
  // The search leaves out the prefix, so it would also find a HELP or TYPE line left behind
  // without a sample.
  EXPECT_EQ(WriteMetrics(f).find("peer_compatible"), std::string::npos);
  EXPECT_EQ(WriteMetrics(f).find("offsite"), std::string::npos);
}

// Running work is seen while it runs, from another thread and without the
// work lock, and reads as nothing once it is over.
TEST_F(Metrics, RunningWorkShowsWhileItRunsAndIsZeroWhenIdle) {
  Pair();
  PeerFile("data/repos/a/r.git/HEAD", "ref: refs/heads/main\n");
  ASSERT_TRUE(Start());
  const std::size_t sync = static_cast<std::size_t>(WorkKind::Sync);
  const std::size_t archive = static_cast<std::size_t>(WorkKind::Archive);
  std::optional<WorkProgress> fetching;
  // The hook runs while the sync waits for this file, which makes the moment of the snapshot
  // certain. Only the first file request is kept.
  peer->SetRequestHook([&](const std::string& path) {
    if (path == sim::kFilePath && !fetching) fetching = srv->Progress()[sync];
  });
  Time t0 = clock.Now();
  ASSERT_TRUE(srv->SyncNow({}));
  ASSERT_TRUE(fetching);
  EXPECT_TRUE(fetching->Running);
  EXPECT_EQ(fetching->Since, t0);
  EXPECT_EQ(fetching->ExpectedFiles, 1);
  EXPECT_EQ(fetching->ExpectedBytes, 21);
  // The peer has not yet sent the content, so the expected 21 bytes are known from the manifest
  // while none are done.
  EXPECT_EQ(fetching->DoneBytes, 0);

  // The store asks for free space inside the run, before it writes.
  std::optional<WorkProgress> archiving;
  // Only the first query is recorded, and the answer of 1 GiB leaves ample room for the archive to
  // go on.
  clock.SetFree([&](const std::filesystem::path&) -> Result<uint64_t> {
    if (!archiving) archiving = srv->Progress()[archive];
    return uint64_t{1} << 30;
  });
  ASSERT_EQ(api().ActArchive().Status, 201);
  // The function refers to locals of this test, but the clock belongs to the fixture and outlives
  // them. It has to be removed before they go.
  clock.SetFree(nullptr);
  ASSERT_TRUE(archiving);
  EXPECT_TRUE(archiving->Running);
  EXPECT_EQ(archiving->ExpectedBytes, 21);

  std::map<std::string, std::string> s = Samples(WriteMetrics(srv->Metrics()));
  // Asked before anything indexes the map with this name, since that would create it.
  EXPECT_FALSE(s.contains("tessik_backup_work_running{kind=\"offsite\"}"))
      << "no off-site copies here";
  // Finished work must not leave its last numbers behind: both sync and archive had 21 bytes
  // expected while they ran.
  for (std::string_view kind : {"sync", "archive", "rollback", "restore"}) {
    SCOPED_TRACE(kind);
    const std::string label = "{kind=\"" + std::string(kind) + "\"}";
    EXPECT_EQ(s["tessik_backup_work_running" + label], "0");
    EXPECT_EQ(s["tessik_backup_work_done_bytes" + label], "0");
    EXPECT_EQ(s["tessik_backup_work_expected_bytes" + label], "0");
  }
}

// How far work has come is the administrator's to know: the paired
// instance's signature opens the signed endpoints, not the metrics.
TEST_F(Metrics, ThePeersSignatureDoesNotOpenThem) {
  Pair();
  ASSERT_TRUE(Start());
  protocol::Headers h;
  std::string ts = std::to_string(clock.Now().UnixSeconds());
  h.Set("X-Tessik-Timestamp", ts);
  // The signature is made with the paired key, the right method and path, and the time of the
  // server's clock. The refusal is thus about the endpoint, not about a badly formed signature.
  h.Set("X-Tessik-Signature",
        protocol::Signature(protocol::SigningSecret(kKey), "GET", "/metrics", ts, ""));
  h.Set("X-Tessik-Instance", kInstance);
  Request r{"GET", "/metrics", h, "", {}};
  // The answer is the same as for a request without any credentials.
  EXPECT_EQ(api().AuthorizeMetrics(r),
            (Refusal{401, "admin.token, metrics.token of sessie nodig"}));
}

TEST_F(Metrics, TheTokenIsGroupReadableAndKept) {
  ASSERT_TRUE(Start());
  std::string token = srv->MetricsToken();
  EXPECT_TRUE(std::regex_match(token, std::regex("tbm_[0-9a-f]{48}"))) << token;
  EXPECT_NE(token, srv->AdminToken());
  struct stat st {};
  ASSERT_EQ(::stat((dataDir / "metrics.token").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // The file ends with a newline that is not part of the token.
  EXPECT_EQ(testutil::ReadAll(dataDir / "metrics.token"), token + "\n");
  srv.reset();
  ASSERT_TRUE(Start());
  // The token is read back from the file and not made anew, so a reader configured with it keeps
  // working after a restart.
  EXPECT_EQ(srv->MetricsToken(), token);
}

TEST_F(Metrics, WhoMayReadThem) {
  ASSERT_TRUE(Start());
  const std::string admin = "Bearer " + srv->AdminToken();
  const std::string metrics = "Bearer " + srv->MetricsToken();
  struct Case {
    const char* name;
    std::string authorization;
    bool session;
    std::optional<Refusal> want;
  } cases[] = {
      {"nothing", "", false, Refusal{401, "admin.token, metrics.token of sessie nodig"}},
      {"admin token", admin, false, std::nullopt},
      {"metrics token with blanks", metrics + "  ", false, std::nullopt},
      {"session", "", true, std::nullopt},
      {"wrong token beside a session", "Bearer tbm_x", true, Refusal{401, "ongeldig token"}},
      {"empty bearer", "Bearer ", false, Refusal{401, "ongeldig token"}},
  };
  // An Authorization header, once present, decides alone: a wrong token is refused even beside a
  // valid session, and "Bearer " without a token counts as wrong and not as absent. The two
  // messages keep these cases apart. Blanks after a valid token are ignored.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    protocol::Headers h;
    // An empty string in the table means that the header is not sent at all, which is not the same
    // as sending it empty.
    if (!c.authorization.empty()) h.Set("Authorization", c.authorization);
    Request r{"GET", "/metrics", h, "", {}};
    if (c.session) r.Session = [] { return std::optional<std::string>("csrf"); };
    EXPECT_EQ(api().AuthorizeMetrics(r), c.want);
  }

  // The metrics token is read-only: no admin action takes it.
  protocol::Headers h;
  h.Set("Authorization", metrics);
  Request r{"GET", "/api/v1/admin/archives", h, "", {}};
  // The loop goes over the server's own list, so an action added later is covered as well.
  for (const Action& a : api().Actions()) {
    SCOPED_TRACE(a.Name);
    EXPECT_EQ(api().Authorize(r, a), (Refusal{401, "ongeldig token"}));
  }
}

class OffsiteMetrics : public ServerTest {};

TEST_F(OffsiteMetrics, OnlyWithOffsiteCopiesAndAsTheUploaderCountsThem) {
  sim::Bucket bucket;
  ASSERT_TRUE(bucket.Start());
  // Gives the archive run something to pack without a peer or a sync.
  SeedMirror();
  ASSERT_TRUE(Start());
  offsite::Settings s;
  s.Cfg.Endpoint = bucket.URL();
  s.Cfg.Region = bucket.Options().region;
  s.Cfg.Bucket = bucket.Options().bucket;
  s.Cfg.PathStyle = true;
  s.Cfg.AccessKeyID = bucket.Options().accessKey;
  s.Cfg.SecretAccessKeyFile = "/unused";
  // The secret is handed over directly, so the path above only fills its field.
  s.Secret = bucket.Options().secret;
  ASSERT_TRUE(srv->EnableOffsite(s));
  // With a single try a failed upload shows up at once instead of being retried.
  srv->Offsite()->tuning.tries = 1;
  bucket.Put("vreemd.txt", "niet van ons");  // not an archive: not counted
  std::stop_source service;
  srv->Run(service.get_token());
  srv->Offsite()->Drain();
  ASSERT_EQ(api().ActArchive().Status, 201);
  // The upload happens apart from the archive action, so the metrics may only be read once the
  // uploader has finished.
  srv->Offsite()->Drain();

  std::map<std::string, std::string> m = Samples(WriteMetrics(srv->Metrics()));
  int64_t remoteBytes = 0;
  // The expected size is taken from what the bucket really holds, leaving out the foreign object,
  // and not from the server's own count.
  for (const auto& [key, size] : bucket.Sizes()) {
    if (key != "vreemd.txt") remoteBytes += size;
  }
  EXPECT_EQ(m["tessik_backup_offsite_archives"], "1");
  EXPECT_EQ(m["tessik_backup_offsite_archives_bytes"], std::to_string(remoteBytes));
  EXPECT_EQ(m["tessik_backup_offsite_uploaded_bytes_total"], std::to_string(remoteBytes));
  EXPECT_EQ(m["tessik_backup_offsite_failed_uploads_total"], "0");
  EXPECT_EQ(m["tessik_backup_work_running{kind=\"offsite\"}"], "0") << "the upload is over";
  EXPECT_EQ(m["tessik_backup_offsite_failed_deletions_total"], "0");
  // The clock is not moved in this test, so the upload and the archive's name carry the same
  // instant as the reading here.
  EXPECT_EQ(m["tessik_backup_offsite_last_upload_timestamp_seconds"],
            std::to_string(clock.Now().UnixSeconds()));
  // The archive was named at this instant, and it is the only one.
  EXPECT_EQ(m["tessik_backup_offsite_oldest_archive_timestamp_seconds"],
            std::to_string(clock.Now().UnixSeconds()));
  EXPECT_EQ(m["tessik_backup_offsite_encrypted"], "0");
  EXPECT_EQ(m["tessik_backup_offsite_object_lock_days"], "0");
  // The server must end before the bucket it talks to. The bucket is a local and would be gone
  // before TearDown resets the server.
  srv.reset();
}

}  // namespace
}  // namespace tb::server
