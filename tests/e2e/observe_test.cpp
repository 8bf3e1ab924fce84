// What an administrator's monitoring and systemd see of the real service:
// GET /metrics after a sync and an archive, and the readiness messages.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/un.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "e2e/service.h"

namespace tb::e2e {
namespace {

// An RFC 3339 time of the status document as the metrics write a time:
// Unix seconds with the fraction as far as needed, 0 for the unset time.
std::string UnixText(const std::string& rfc3339) {
  if (rfc3339 == "0001-01-01T00:00:00Z") return "0";
  std::tm tm{};
  int consumed = 0;
  if (std::sscanf(rfc3339.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon,
                  &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &consumed) != 6) {
    return "unreadable " + rfc3339;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  std::string out = std::to_string(::timegm(&tm));
  std::string rest = rfc3339.substr(static_cast<std::size_t>(consumed));
  if (rest.starts_with(".")) out += rest.substr(0, rest.find('Z'));
  return out;
}

// The samples of a metrics text, "name{labels}" to value.
std::map<std::string, std::string> Samples(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line.starts_with("#")) continue;
    std::size_t blank = line.rfind(' ');
    out[line.substr(0, blank)] = line.substr(blank + 1);
  }
  return out;
}

uint64_t FreeBytes(const fs::path& dir) {
  struct statvfs st {};
  EXPECT_EQ(::statvfs(dir.c_str(), &st), 0);
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

class Observe : public Service {
 protected:
  Sim sim;
};

TEST_F(Observe, MetricsAfterASyncAndAnArchive) {
  ASSERT_NO_FATAL_FAILURE(sim.Start(tmp.path() / "sim"));
  ASSERT_NO_FATAL_FAILURE(WritePairing(sim));
  time_t before = ::time(nullptr);
  ASSERT_NO_FATAL_FAILURE(StartService(Config()));
  const std::string& admin = bearer;
  const std::string metrics =
      "Authorization: Bearer " + Trimmed(testutil::ReadAll(data / "metrics.token"));
  struct stat st {};
  ASSERT_EQ(::stat((data / "metrics.token").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // The server's address reaches the instance, which then signs a
  // notification of a change: a second sync that downloads one file.
  ASSERT_NO_FATAL_FAILURE(Announce(sim));
  ASSERT_TRUE(svc->WaitLine("msg=sync ")) << svc->Out();
  WriteFile(sim.home / "instance/data/repos/metrics/nieuw.txt", "nieuw\n");
  Ran notified = RunToEnd({kSim, "notify", "--home", sim.home});
  ASSERT_EQ(notified.status, 0) << notified.err;
  ASSERT_TRUE(svc->WaitLine("msg=sync ")) << svc->Out();
  HttpReply made = Fetch("POST", base + "/api/v1/admin/archive", {admin});
  ASSERT_EQ(made.status, 201) << made.error << made.body;

  // Refused without a token, and with a wrong one; the metrics token is not
  // an admin token.
  HttpReply none = Fetch("GET", base + "/metrics");
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(none.body, "{\"error\":\"admin.token, metrics.token of sessie nodig\"}\n");
  EXPECT_EQ(Fetch("GET", base + "/metrics", {"Authorization: Bearer tbm_fout"}).status, 401);
  EXPECT_EQ(Fetch("GET", base + "/api/v1/admin/archives", {metrics}).status, 401);
  EXPECT_EQ(Fetch("GET", base + "/metrics", {admin}).status, 200);

  uint64_t freeBefore = FreeBytes(data / "archives");
  HttpReply scraped = Fetch("GET", base + "/metrics", {metrics});
  uint64_t freeAfter = FreeBytes(data / "archives");
  ASSERT_EQ(scraped.status, 200) << scraped.error << scraped.body;
  EXPECT_EQ(scraped.headers["content-type"], "text/plain; version=0.0.4; charset=utf-8");
  std::map<std::string, std::string> m = Samples(scraped.body);

  // From the mirror index, the archive directory and the free-space query.
  nlohmann::json index = nlohmann::json::parse(testutil::ReadAll(data / "mirror.index.json"));
  EXPECT_EQ(m["tessik_backup_mirror_files"], std::to_string(index.size()));
  int64_t archives = 0, archiveBytes = 0;
  for (const auto& e : fs::directory_iterator(data / "archives")) {
    ++archives;
    archiveBytes += static_cast<int64_t>(e.file_size());
  }
  EXPECT_EQ(m["tessik_backup_archives"], std::to_string(archives));
  EXPECT_EQ(m["tessik_backup_archives_bytes"], std::to_string(archiveBytes));
  // Others write to the same disk meanwhile: the value lies between the two
  // readings around the scrape, give or take a little.
  uint64_t free = std::stoull(m["tessik_backup_archive_volume_free_bytes"]);
  constexpr uint64_t kSlack = 64 << 20;
  EXPECT_GE(free + kSlack, std::min(freeBefore, freeAfter));
  EXPECT_LE(free, std::max(freeBefore, freeAfter) + kSlack);
  int64_t started = std::stoll(m["tessik_backup_start_time_seconds"]);
  EXPECT_GE(started, before);
  EXPECT_LE(started, ::time(nullptr));
  // No off-site copies configured, so no off-site figures.
  EXPECT_EQ(scraped.body.find("offsite"), std::string::npos);
  HttpReply statusReply = Fetch("GET", base + "/api/v1/admin/status", {admin});
  ASSERT_EQ(statusReply.status, 200) << statusReply.body;
  nlohmann::json status = nlohmann::json::parse(statusReply.body);
  auto text = [](const nlohmann::json& v) { return std::to_string(v.get<int64_t>()); };

  // From the status document.
  EXPECT_EQ(m["tessik_backup_build_info{version=\"" + status["version"].get<std::string>() + "\"}"],
            "1");
  EXPECT_EQ(m["tessik_backup_paired"], status["connected"] ? "1" : "0");
  ASSERT_FALSE(status.contains("sync_error"));  // so the last sync succeeded
  EXPECT_EQ(m["tessik_backup_last_sync_success_timestamp_seconds"], UnixText(status["last_sync"]));
  EXPECT_EQ(m["tessik_backup_last_sync_failure_timestamp_seconds"], "0");
  EXPECT_EQ(m["tessik_backup_syncs_total"], text(status["syncs"]));
  EXPECT_EQ(m["tessik_backup_notifications_total"], text(status["notifies"]));
  EXPECT_EQ(m["tessik_backup_last_sync_downloaded_files"],
            text(status["last_stats"]["downloaded"]));
  EXPECT_EQ(m["tessik_backup_last_sync_downloaded_bytes"], text(status["last_stats"]["bytes"]));
  EXPECT_EQ(m["tessik_backup_last_sync_deleted_files"], text(status["last_stats"]["deleted"]));
  EXPECT_EQ(m["tessik_backup_mirror_bytes"], text(status["mirror_bytes"]));
  EXPECT_EQ(m["tessik_backup_archives"], text(status["archives"]));
  EXPECT_EQ(m["tessik_backup_last_archive_timestamp_seconds"], UnixText(status["last_archive"]));
  EXPECT_EQ(m["tessik_backup_last_archive_failed"], status.contains("archive_error") ? "1" : "0");
  std::string rollback = status["rollback"]["state"];
  for (const char* state : {"idle", "running", "done", "failed"}) {
    EXPECT_EQ(m["tessik_backup_rollback_state{state=\"" + std::string(state) + "\"}"],
              rollback == state ? "1" : "0")
        << state;
  }
  EXPECT_EQ(m["tessik_backup_peer_compatible"], status["compat"] == "ok" ? "1" : "0");
  // What this run did, so that the comparisons above compare something.
  EXPECT_EQ(m["tessik_backup_syncs_total"], "2");
  EXPECT_EQ(m["tessik_backup_notifications_total"], "1");
  EXPECT_EQ(m["tessik_backup_last_sync_downloaded_files"], "1");
  EXPECT_EQ(m["tessik_backup_peer_compatible"], "1");

  StopService();
}

// A datagram socket in the place of systemd's notification socket.
class NotifySocket {
 public:
  explicit NotifySocket(const fs::path& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << path;
    timeval tv{static_cast<time_t>(kSafety.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~NotifySocket() { ::close(fd_); }
  // The next message; empty when none comes.
  std::string Next() {
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }

 private:
  fs::path path_;
  int fd_ = -1;
};

TEST_F(Observe, ReadyOnceListeningAndStoppingAtSigterm) {
  NotifySocket notify(tmp.path() / "notify");
  ::setenv("NOTIFY_SOCKET", (tmp.path() / "notify").c_str(), 1);
  WriteFile(configFile, "listen: 127.0.0.1:0\ndata_dir: " + data.string() + "\n");
  svc = Child::Start({kBackup, "serve", "--config", configFile});
  ::unsetenv("NOTIFY_SOCKET");
  ASSERT_TRUE(svc);

  // The first message says ready and where; the socket answers by then.
  std::string ready = notify.Next();
  ASSERT_TRUE(ready.starts_with("READY=1\n")) << ready << svc->Err();
  const std::string kStatus = "\nSTATUS=luistert op ";
  std::size_t at = ready.find(kStatus);
  ASSERT_NE(at, std::string::npos) << ready;
  std::string addr = Trimmed(ready.substr(at + kStatus.size()));
  HttpReply health = Fetch("GET", "http://" + addr + "/healthz");
  EXPECT_EQ(health.status, 200) << health.error;
  EXPECT_TRUE(svc->WaitLine("addr=" + addr));

  svc->Signal(SIGTERM);
  EXPECT_EQ(notify.Next(), "STOPPING=1");
  EXPECT_EQ(svc->Wait(), 0);
  EXPECT_FALSE(SanitizerReport(svc->Err())) << svc->Err();
}

TEST_F(Observe, PrioritiesOnlyWhenStandardOutputIsTheJournal) {
  // The shell hands the binary its own standard output, so the device and
  // inode it names are those of the stream the test reads.
  WriteFile(configFile, "listen: 127.0.0.1:0\ndata_dir: " + data.string() + "\n");
  struct Case {
    std::string label, setup;
    bool prefixed;
  } cases[] = {
      {"the journal", "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/$$/fd/1); export JOURNAL_STREAM",
       true},
      {"another stream", "export JOURNAL_STREAM=1:1", false},
      {"no journal", "unset JOURNAL_STREAM", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    svc = Child::Start({"/bin/sh", "-c", c.setup + " && exec \"$0\" serve --config \"$1\"", kBackup,
                        configFile.string()});
    ASSERT_TRUE(svc);
    auto up = svc->WaitLine("msg=\"tessik-backup luistert\"");
    ASSERT_TRUE(up) << svc->Err();
    EXPECT_TRUE(up->starts_with(c.prefixed ? "<6>time=" : "time=")) << *up;
    svc->Signal(SIGTERM);
    ASSERT_EQ(svc->Wait(), 0);
    EXPECT_FALSE(SanitizerReport(svc->Err())) << svc->Err();
    std::istringstream lines(svc->Out());
    for (std::string line; std::getline(lines, line);) {
      EXPECT_TRUE(line.starts_with(c.prefixed ? "<" : "time=")) << line;
    }
  }
}

}  // namespace
}  // namespace tb::e2e
