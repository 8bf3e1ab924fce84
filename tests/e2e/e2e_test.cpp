// The real `tessik-backup serve` against the real `tessik-sim serve`.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>

#include "e2e/service.h"

namespace tb::e2e {
namespace {

// A listening socket on 127.0.0.1 that holds a port, and that port.
struct HeldPort {
  HeldPort() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "no port";
    }
    port = ntohs(a.sin_port);
  }
  ~HeldPort() { ::close(fd); }
  int fd = -1;
  int port = 0;
};

// A request sent on a connection of its own, whose reply is read later.
class Pending {
 public:
  Pending(const std::string& base, const std::string& request) {
    std::string hostPort = base.substr(base.find("//") + 2);
    int port = std::stoi(hostPort.substr(hostPort.rfind(':') + 1));
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{static_cast<time_t>(kSafety.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sent_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) ==
                static_cast<ssize_t>(request.size());
  }
  ~Pending() { ::close(fd_); }
  bool Sent() const { return sent_; }
  // Everything the server sends until it ends the connection; nullopt when
  // it never does.
  std::optional<std::string> ReadToEnd() {
    std::string all;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno == ECONNRESET)) return all;
      if (n < 0) return std::nullopt;
      all.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool sent_ = false;
};

// The service with a data directory, and a stand-in instance with demo data
// and a key.
class EndToEnd : public Service {
 protected:
  Sim sim;
};

TEST_F(EndToEnd, SyncArchiveDownloadDeleteAndPrune) {
  ASSERT_NO_FATAL_FAILURE(sim.Start(tmp.path() / "sim"));
  ASSERT_NO_FATAL_FAILURE(WritePairing(sim));
  StartService(Config("archive_interval: 2s\n"));
  ASSERT_NO_FATAL_FAILURE(Announce(sim));

  // The first sync runs at start; a scheduled archive follows it.
  std::optional<std::string> first = svc->WaitLine("msg=sync ");
  ASSERT_TRUE(first) << svc->Err();
  EXPECT_NE(LogValue(*first, "downloaded"), "0");
  EXPECT_EQ(LogValue(*first, "downloaded"), LogValue(*first, "files"));
  std::optional<std::string> made = svc->WaitLine("msg=\"archief gemaakt\"");
  ASSERT_TRUE(made) << svc->Out();
  const std::string name = LogValue(*made, "archive");

  // A signed notification brings the change over.
  fs::create_directories(sim.home / "instance/data/repos/e2e");
  WriteFile(sim.home / "instance/data/repos/e2e/melding.txt", "na de melding\n", fs::perms(0640));
  Ran notified = RunToEnd({kSim, "notify", "--home", sim.home});
  EXPECT_EQ(notified.status, 0) << notified.err;
  EXPECT_EQ(notified.out, "melding verstuurd (204)\n");
  std::optional<std::string> second = svc->WaitLine("msg=sync ");
  ASSERT_TRUE(second) << svc->Out();
  EXPECT_EQ(LogValue(*second, "downloaded"), "1");
  EXPECT_EQ(testutil::ReadAll(data / "mirror/data/repos/e2e/melding.txt"), "na de melding\n");

  // The instance lists the archives with a signed call.
  Ran listed = RunToEnd({kSim, "archives", "--home", sim.home});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("\"name\":\"" + name + "\""), std::string::npos) << listed.out;

  // The archive downloads whole and in part, byte for byte.
  const std::string file = testutil::ReadAll(data / "archives" / name);
  ASSERT_GT(file.size(), 2000u);
  const std::string url = base + "/api/v1/admin/archives/" + name + "/download";
  HttpReply whole = Fetch("GET", url, {bearer});
  EXPECT_EQ(whole.status, 200) << whole.error;
  EXPECT_TRUE(whole.body == file);
  EXPECT_EQ(whole.headers["content-type"], "application/gzip");
  EXPECT_EQ(whole.headers["content-disposition"], "attachment; filename=\"" + name + "\"");
  EXPECT_EQ(whole.headers.count("cache-control"), 0u);
  HttpReply part = Fetch("GET", url, {bearer, "Range: bytes=1000-1999"});
  EXPECT_EQ(part.status, 206) << part.error;
  EXPECT_EQ(part.headers["content-range"], "bytes 1000-1999/" + std::to_string(file.size()));
  EXPECT_TRUE(part.body == file.substr(1000, 1000));

  // Deleted by hand.
  HttpReply del = Fetch("DELETE", base + "/api/v1/admin/archives/" + name, {bearer});
  EXPECT_EQ(del.status, 200) << del.error;
  EXPECT_EQ(del.body, "{\"deleted\":\"" + name + "\"}\n");
  EXPECT_FALSE(fs::exists(data / "archives" / name));
  EXPECT_TRUE(svc->WaitLine("msg=\"archief verwijderd met de hand\" archive=" + name));
  // The schedule goes on.
  std::optional<std::string> next = svc->WaitLine("msg=\"archief gemaakt\"");
  ASSERT_TRUE(next) << svc->Out();
  const std::string kept = LogValue(*next, "archive");
  StopService();

  // After a restart, an archive older than the retention is pruned; the
  // long interval keeps the loop's own first pruning a minute away.
  const std::string old = "tessik-20200101-000000.tar.gz";
  fs::copy_file(data / "archives" / kept, data / "archives" / old);
  fs::last_write_time(data / "archives" / old,
                      fs::last_write_time(data / "archives" / kept) - std::chrono::days(400));
  StartService(Config("archive_interval: 24h\nretention_days: 1\n"));
  HttpReply pruned = Fetch("POST", base + "/api/v1/admin/prune", {bearer});
  EXPECT_EQ(pruned.status, 200) << pruned.error;
  EXPECT_EQ(pruned.body, "{\"removed\":[\"" + old + "\"]}\n");
  EXPECT_TRUE(svc->WaitLine("msg=\"archief verwijderd\" archive=" + old));
  EXPECT_FALSE(fs::exists(data / "archives" / old));
  EXPECT_TRUE(fs::exists(data / "archives" / kept));
  StopService();
  sim.Stop();
}

// The exit does not wait for an archive run: the loops are not waited for,
// and nothing they use is destroyed under them.
// The real binary's test switch damages the new archive on the disk before
// it is read back: the run fails, the file stays, the status says why, and
// after a restart without the switch the next run writes a sound one.
TEST_F(EndToEnd, ANewArchiveDamagedOnTheDiskIsFound) {
  TB_NEEDS_TEST_SWITCHES();
  ASSERT_NO_FATAL_FAILURE(sim.Start(tmp.path() / "sim"));
  ASSERT_NO_FATAL_FAILURE(WritePairing(sim));
  StartService(Config(), {"TESSIK_BACKUP_TEST_TAMPER_AT=archived"});
  ASSERT_NO_FATAL_FAILURE(Announce(sim));
  ASSERT_TRUE(svc->WaitLine("msg=sync ")) << svc->Err();

  HttpReply r = Admin("POST", "archive");
  EXPECT_EQ(r.status, 409) << r.body;
  std::string error = Json::parse(r.body, nullptr, false).value("error", "");
  EXPECT_TRUE(error.starts_with("archief beschadigd: tessik-")) << r.body;
  std::optional<std::string> found = svc->WaitLine("msg=\"archief beschadigd\"");
  ASSERT_TRUE(found) << svc->Out();
  const std::string damaged = LogValue(*found, "archive");
  EXPECT_TRUE(fs::exists(data / "archives" / damaged));
  EXPECT_EQ(Status().value("archive_error", ""), error);
  StopService();

  StartService(Config());
  std::string sound = MakeArchive();
  EXPECT_FALSE(sound.empty());
  EXPECT_NE(sound, damaged);
  EXPECT_EQ(Status().value("archive_error", ""), "");
  StopService();
}

TEST_F(EndToEnd, SigtermDuringALongArchiveRun) {
  ASSERT_NO_FATAL_FAILURE(sim.Start(tmp.path() / "sim"));
  // Incompressible data makes the archive run long enough to be caught.
  {
    std::ofstream big(sim.home / "instance/data/artifacts/groot.bin", std::ios::binary);
    uint64_t x = 0x9E3779B97F4A7C15ull;
    std::vector<uint64_t> block(1 << 16);
    for (int i = 0; i < 96; ++i) {
      for (uint64_t& w : block) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        w = x;
      }
      big.write(reinterpret_cast<const char*>(block.data()),
                static_cast<std::streamsize>(block.size() * sizeof(uint64_t)));
    }
  }
  ASSERT_NO_FATAL_FAILURE(WritePairing(sim));
  fs::create_directories(data / "archives");
  StartService(Config("archive_interval: 1s\nrate_limit_kib: 100000000\n"));
  ASSERT_TRUE(WaitForEntry(data / "archives",
                           [](const std::string& n) { return n.ends_with(".partial"); }));
  svc->Signal(SIGTERM);
  EXPECT_EQ(svc->Wait(), 0);
  EXPECT_FALSE(SanitizerReport(svc->Err())) << svc->Err();
  EXPECT_EQ(svc->Out().find("archief gemaakt"), std::string::npos) << svc->Out();
  for (const auto& e : fs::directory_iterator(data / "archives")) {
    EXPECT_TRUE(e.path().filename().string().ends_with(".partial")) << e.path();
  }
}

// A sync request waiting for the work lock (held by the loop's sync, which
// crawls at 1 KiB/s) does not keep the process from ending: the shutdown
// gives it the grace period, then cuts it.
TEST_F(EndToEnd, SigtermWithASyncRequestWaitingForTheWorkLock) {
  ASSERT_NO_FATAL_FAILURE(sim.Start(tmp.path() / "sim"));
  ASSERT_NO_FATAL_FAILURE(WritePairing(sim));
  StartService(Config("archive_interval: 24h\nrate_limit_kib: 1\n"));
  ASSERT_TRUE(WaitForEntry(data, [](const std::string& n) { return n == "tmp"; }));
  Pending sync(base, "POST /api/v1/admin/sync HTTP/1.1\r\nHost: x\r\n" + bearer +
                         "\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(sync.Sent());
  // Sent before this request, so the service has read it by the time this
  // one is answered (neither waits for the other).
  EXPECT_EQ(Fetch("GET", base + "/healthz").status, 200);
  svc->Signal(SIGTERM);
  svc->Signal(SIGINT);  // a second signal changes nothing
  EXPECT_EQ(svc->Wait(), 0);
  EXPECT_FALSE(SanitizerReport(svc->Err())) << svc->Err();
  EXPECT_TRUE(sync.ReadToEnd());  // the connection was ended, not left open
}

// serve on its own: the listen address after the settings overlay, the
// bound address in the start line, and the platform's error for an address
// in use.
TEST_F(EndToEnd, ServeListensWhereTheSettingsSay) {
  HeldPort held;
  const std::string taken = "127.0.0.1:" + std::to_string(held.port);
  WriteFile(configFile, "listen: " + taken + "\ndata_dir: " + data.string() + "\n");
  Ran refused = RunToEnd({kBackup, "serve", "--config", configFile});
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(refused.err.starts_with("tessik-backup: ")) << refused.err;
  EXPECT_NE(refused.err.find(taken), std::string::npos) << refused.err;
  EXPECT_TRUE(fs::exists(data / "admin.token"));  // the data directory was prepared first

  // settings.yml overrides the file; an empty host listens on IPv4 and IPv6.
  // Started the way a script starts a job with &: with SIGINT and SIGTERM
  // ignored, which the service must not inherit.
  WriteFile(data / "settings.yml", "listen: \":0\"\n", fs::perms(0600));
  svc = Child::Start(
      {"/bin/sh", "-c", "trap '' INT TERM; exec \"$0\" serve -config=\"$1\"", kBackup, configFile});
  ASSERT_TRUE(svc);
  std::optional<std::string> up = svc->WaitLine("msg=\"tessik-backup luistert\"");
  ASSERT_TRUE(up) << svc->Err();
  std::string addr = LogValue(*up, "addr");
  ASSERT_TRUE(addr.starts_with("[::]:")) << *up;
  EXPECT_NE(addr, "[::]:0");
  EXPECT_EQ(LogValue(*up, "version"), "v0.2.0");
  HttpReply health = Fetch("GET", "http://127.0.0.1:" + addr.substr(5) + "/healthz");
  EXPECT_EQ(health.status, 200) << health.error;
  EXPECT_EQ(health.body, "ok\n");
  svc->Signal(SIGINT);
  EXPECT_EQ(svc->Wait(), 0);
  EXPECT_FALSE(SanitizerReport(svc->Err())) << svc->Err();
}

}  // namespace
}  // namespace tb::e2e
