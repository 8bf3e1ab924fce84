// The real service against a paired instance that was broken into: what the
// instance may call with its signature must not erase the backups while the
// configuration file's guard: holds them, nor send the admin's token
// elsewhere, nor wipe the copy for an instance that cannot be synced. And
// what a local user or a mistyped path can do at start.

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <ctime>
#include <set>

#include "e2e/service.h"

namespace tb::e2e {
namespace {

using namespace std::chrono_literals;

class Guard : public Service {
 protected:
  void TearDown() override {
    if (svc) StopService();
    for (Sim* s : {&sim, &other}) {
      if (s->proc) s->Stop();
    }
  }

  // An archive made `days` days ago, as the store dates it: by its
  // modification time.
  std::string OldArchive(int days) {
    std::time_t t = std::time(nullptr) - static_cast<std::time_t>(days) * 86400;
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char name[64];
    std::strftime(name, sizeof name, "tessik-%Y%m%d-%H%M%S.tar.gz", &tm);
    fs::path p = data / "archives" / name;
    WriteFile(p, "old archive " + std::to_string(days), fs::perms(0640));
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(24) * days);
    return name;
  }

  std::set<std::string> Archives() {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(data / "archives", ec)) {
      out.insert(e.path().filename().string());
    }
    return out;
  }

  // A call signed by the paired instance, with the stand-in's own client:
  // what a compromised instance can send. The reply's JSON body; for a
  // refusal, which the client reports as "... antwoordde N: TEXT", the
  // text as its error.
  Json Call(const std::string& method, const std::string& path, const std::string& body = "") {
    std::vector<std::string> argv = {kSim, "call", method, path};
    if (!body.empty()) argv.push_back(body);
    argv.insert(argv.end(), {"--home", sim.home.string()});
    Ran r = RunToEnd(argv);
    if (r.status != 0) {
      const std::string mark = "antwoordde ";
      std::size_t at = r.err.find(mark);
      if (at == std::string::npos) return Json{{"error", "<" + r.err + ">"}};
      std::size_t colon = r.err.find(": ", at);
      return Json{{"error", Trimmed(r.err.substr(colon + 2))}};
    }
    Json j = Json::parse(r.out, nullptr, false);
    return j.is_discarded() ? Json{{"error", "<geen JSON: " + r.out + ">"}} : j;
  }

  Sim sim, other;
};

// Each attack on its own service: with the guard the archives younger than
// its days stay and the refusal says until when; without it the service
// does what it always did.
TEST_F(Guard, SignedCallsCannotEraseProtectedArchives) {
  TB_NEEDS_TEST_SWITCHES();  // the simulated volume
  struct Attack {
    std::string name;
    std::vector<std::array<std::string, 3>> calls;
  };
  const std::vector<Attack> attacks = {
      {"retention of one day, then an archive run",
       {{"PUT", "/api/v1/admin/config", R"({"retention_days":1})"},
        {"POST", "/api/v1/admin/archive", ""}}},
      {"a free-space demand past the disk, then a prune",
       {{"PUT", "/api/v1/admin/config", R"({"min_free_mb":"999999999"})"},
        {"POST", "/api/v1/admin/prune", ""}}},
      {"deleting the youngest by name", {{"DELETE", "/api/v1/admin/archives/{3}", ""}}},
  };
  struct Case {
    int attack;
    bool guarded;
    std::set<int> left;  // of the archives 3, 10 and 20 days old
  };
  const std::vector<Case> cases = {
      {0, true, {3, 10}}, {0, false, {}},         {1, true, {3, 10}},
      {1, false, {3}},    {2, true, {3, 10, 20}}, {2, false, {10, 20}},
  };
  ASSERT_NO_FATAL_FAILURE(sim.Start(tmp.path() / "sim"));
  int round = 0;
  for (const Case& c : cases) {
    const Attack& a = attacks[c.attack];
    SCOPED_TRACE(a.name + (c.guarded ? ", with guard" : ", without guard"));
    data = tmp.path() / ("data" + std::to_string(++round));
    std::map<int, std::string> old;
    for (int days : {3, 10, 20}) old[days] = OldArchive(days);
    // The volume is simulated, so that a free-space demand finds it short;
    // no archive is due and the stored retention (30 days) keeps all, so
    // only the attack removes anything.
    ASSERT_NO_FATAL_FAILURE(
        StartService(Config(std::string("archive_interval: 720h\n") +
                            (c.guarded ? "guard:\n  keep_days: 15\n" : "")),
                     {"TESSIK_BACKUP_TEST_DISK_BYTES=" + std::to_string(uint64_t{8} << 30)}));
    ASSERT_NO_FATAL_FAILURE(SetPublicURL());
    ASSERT_NO_FATAL_FAILURE(PairAndSync(sim));

    for (auto call : a.calls) {
      if (std::size_t at = call[1].find("{3}"); at != std::string::npos) {
        call[1].replace(at, 3, old[3]);
      }
      Json said = Call(call[0], call[1], call[2]);
      if (c.guarded && call[0] == "DELETE") {
        EXPECT_TRUE(said.value("error", "").starts_with("archief beschermd tot ")) << said;
      }
    }
    std::set<std::string> want, got = Archives();
    for (int days : c.left) want.insert(old[days]);
    std::set<std::string> stillOld;
    for (const auto& [days, name] : old) {
      if (got.contains(name)) stillOld.insert(name);
    }
    EXPECT_EQ(stillOld, want);
    // The floor beside the stored retention, for the administrator.
    Json st = Status();
    EXPECT_EQ(st.value("keep_days", int64_t{0}), c.guarded ? 15 : 0) << st;
    StopService();
    svc.reset();
  }
}

// Pairing with wipe: refused before anything is deleted, for an instance
// whose versions do not fit and while the guard holds archives; and a
// refused attempt with another instance does not judge the paired one.
TEST_F(Guard, RefusedPairingsDeleteNothingAndKeepTheVerdict) {
  ASSERT_NO_FATAL_FAILURE(sim.Start(tmp.path() / "sim"));
  ASSERT_NO_FATAL_FAILURE(other.Setup(tmp.path() / "other"));
  ASSERT_NO_FATAL_FAILURE(StartService(Config("guard:\n  keep_days: 7\n")));
  ASSERT_NO_FATAL_FAILURE(SetPublicURL());
  ASSERT_NO_FATAL_FAILURE(PairAndSync(sim));
  ASSERT_FALSE(MakeArchive().empty());
  ASSERT_EQ(Status().value("compat", ""), "ok");
  const auto before = Snapshot(data);

  struct Attempt {
    std::string name;
    std::vector<std::string> serve;  // the other instance's flags
    std::string onConflict;
    int status;
    std::string error;  // the start of the error
  };
  const std::vector<Attempt> attempts = {
      {"a newer instance, no choice", {"--protocol", "99", "--min-protocol", "99"}, "", 409, ""},
      {"a newer instance, wipe",
       {"--protocol", "99", "--min-protocol", "99"},
       "wipe",
       502,
       "niet compatibel: "},
      {"a fitting instance, wipe, archives protected", {}, "wipe", 403, "archief beschermd: "},
  };
  for (const Attempt& a : attempts) {
    SCOPED_TRACE(a.name);
    ASSERT_NO_FATAL_FAILURE(other.Serve(a.serve));
    HttpReply r = Connect(other, a.onConflict);
    EXPECT_EQ(r.status, a.status) << r.body;
    Json said = Json::parse(r.body, nullptr, false);
    if (!a.error.empty()) {
      EXPECT_TRUE(said.value("error", "").starts_with(a.error)) << r.body;
    }
    other.Stop();
    other.proc.reset();
    EXPECT_EQ(Differences(before, Snapshot(data)), "");
    EXPECT_EQ(Status().value("compat", ""), "ok");
  }
}

// What the paired instance may not do beyond the archives: point the
// clients elsewhere, or pass a byte-order mark as JSON.
TEST_F(Guard, PeerCannotRedirectTheAdminNorSendAByteOrderMark) {
  ASSERT_NO_FATAL_FAILURE(sim.Start(tmp.path() / "sim"));
  ASSERT_NO_FATAL_FAILURE(StartService(Config()));
  ASSERT_NO_FATAL_FAILURE(SetPublicURL());
  ASSERT_NO_FATAL_FAILURE(PairAndSync(sim));
  const std::string settings = ReadFile(data / "settings.yml");

  Json moved = Call("PUT", "/api/v1/admin/config", R"({"listen":"127.0.0.2:47999"})");
  EXPECT_EQ(moved.value("error", ""), "Tessik mag dit niet") << moved;
  EXPECT_EQ(ReadFile(data / "settings.yml"), settings);
  // The value that stands passes, as from a form that sends every field.
  Json same = Call("PUT", "/api/v1/admin/config", R"({"listen":"127.0.0.1:0"})");
  EXPECT_FALSE(same.contains("error")) << same;

  const std::string bom = "\xEF\xBB\xBF";
  Json signedBom = Call("POST", "/api/v1/rollback", bom + R"({"archive":"x"})");
  EXPECT_EQ(signedBom.value("error", ""), "ongeldige JSON: verwacht een object") << signedBom;
  HttpReply adminBom =
      Fetch("PUT", base + "/api/v1/admin/config", {bearer, "Content-Type: application/json"},
            bom + R"({"retention_days":2})");
  EXPECT_EQ(adminBom.status, 400);
  EXPECT_NE(adminBom.body.find("ongeldige JSON: verwacht een object"), std::string::npos);
}

// A configuration file that is named and missing stops the service and
// the client commands; the defaults would listen on every interface.
TEST_F(Guard, ANamedConfigurationThatIsMissingIsRefused) {
  const std::string missing = (tmp.path() / "confg.yml").string();
  const std::vector<std::vector<std::string>> runs = {
      {kBackup, "serve", "--config", missing},
      {kBackup, "status", "--config", missing},
      {"/usr/bin/env", "TESSIK_BACKUP_CONFIG=" + missing, kBackup, "serve"},
      {"/usr/bin/env", "TESSIK_BACKUP_CONFIG=" + missing, kBackup, "status"},
  };
  for (const auto& argv : runs) {
    SCOPED_TRACE(argv[1] + " " + argv[2]);
    Ran r = RunToEnd(argv);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("configuratiebestand \"" + missing + "\" bestaat niet"), std::string::npos)
        << r.err << r.out;
    EXPECT_EQ(r.out.find("luistert"), std::string::npos);
  }
}

// At start: a data directory open to others is tightened and the log says
// so; a link in place of a directory the service writes into stops it.
TEST_F(Guard, TheStartTightensTheDataDirectoryAndRefusesLinks) {
  fs::create_directories(data);
  fs::permissions(data, fs::perms(0777));
  ASSERT_NO_FATAL_FAILURE(StartService(Config()));
  EXPECT_EQ(fs::status(data).permissions() & fs::perms(0777), fs::perms(0750));
  EXPECT_NE(svc->Out().find("gegevensmap strakker gezet"), std::string::npos) << svc->Out();
  StopService();
  svc.reset();

  for (const char* sub : {"archives", "mirror", "tmp"}) {
    SCOPED_TRACE(sub);
    fs::path elsewhere = tmp.path() / (std::string("elsewhere-") + sub);
    fs::create_directories(elsewhere);
    fs::remove_all(data / sub);
    fs::create_directory_symlink(elsewhere, data / sub);
    ASSERT_NO_FATAL_FAILURE(Launch(Config()));
    EXPECT_NE(svc->Wait(), 0);
    EXPECT_NE(svc->Err().find((data / sub).string() + " is een koppeling"), std::string::npos)
        << svc->Err();
    svc.reset();
    fs::remove(data / sub);
  }
}

// A monitoring user, in the metrics directory's group only, reads the
// metrics token and nothing of the backups; and a mirror file that the
// instance marked writable for all is not writable on this disk.
TEST_F(Guard, AMonitoringUserReadsTheMetricsAndNothingElse) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs setpriv";
  constexpr gid_t kMonitoring = 64123;  // a group of no one else's
  ASSERT_NO_FATAL_FAILURE(sim.Setup(tmp.path() / "sim"));
  const fs::path shared = sim.home / "instance" / "data" / "artifacts" / "1" / "shared.log";
  WriteFile(shared, "written by the instance\n");
  fs::permissions(shared, fs::perms(0666));
  ASSERT_NO_FATAL_FAILURE(sim.Serve());

  // The test directory is reachable for the user; the data directory is
  // the service's own.
  fs::permissions(tmp.path(), fs::perms(0755));
  const fs::path metrics = tmp.path() / "metrics";
  fs::create_directory(metrics);
  ASSERT_EQ(::chown(metrics.c_str(), 0, kMonitoring), 0);
  ASSERT_EQ(::chmod(metrics.c_str(), 02750), 0);
  ASSERT_NO_FATAL_FAILURE(
      StartService(Config(), {"TESSIK_BACKUP_METRICS_DIR=" + metrics.string()}));
  ASSERT_NO_FATAL_FAILURE(SetPublicURL());
  ASSERT_NO_FATAL_FAILURE(PairAndSync(sim));
  const std::string archive = MakeArchive();
  ASSERT_FALSE(archive.empty());
  EXPECT_FALSE(fs::exists(data / "metrics.token"));

  const fs::path copy = data / "mirror" / "data" / "artifacts" / "1" / "shared.log";
  struct stat st {};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 022, 0u) << std::oct << (st.st_mode & 07777);
  Json index = Json::parse(ReadFile(data / "mirror.index.json"), nullptr, false);
  ASSERT_TRUE(index.contains("data/artifacts/1/shared.log")) << index;
  EXPECT_EQ(index["data/artifacts/1/shared.log"].value("mode", 0) & 0777, 0666);

  auto asMonitoring = [&](const fs::path& p) {
    return RunToEnd({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                     "--groups=" + std::to_string(kMonitoring), "/bin/cat", p.string()});
  };
  Ran token = asMonitoring(metrics / "metrics.token");
  EXPECT_EQ(token.status, 0) << token.err;
  EXPECT_TRUE(token.out.starts_with("tbm")) << token.out;
  HttpReply scraped =
      Fetch("GET", base + "/metrics", {"Authorization: Bearer " + Trimmed(token.out)});
  EXPECT_EQ(scraped.status, 200) << scraped.body;
  for (const fs::path& p : {data / "archives" / archive, copy, data / "admin.token"}) {
    SCOPED_TRACE(p.string());
    EXPECT_NE(asMonitoring(p).status, 0);
  }
}

}  // namespace
}  // namespace tb::e2e
