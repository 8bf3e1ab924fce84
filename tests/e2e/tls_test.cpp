// HTTPS with the real binaries: the service's own TLS (curl, the client
// subcommands, the stand-in's signed calls, a renewal read on SIGHUP, old
// protocol versions refused) and the README's nginx configuration in front
// of a service on the loopback.

#include <fstream>

#include "e2e/service.h"
#include "testutil/testca.h"

namespace tb::e2e {
namespace {

// The certificate's name; the requests reach it on 127.0.0.1.
constexpr std::string_view kName = "backup.test";

class HTTPS : public Service {
 protected:
  void SetUp() override {
    Service::SetUp();
    cert = ca.Issue(certs, std::string(kName), "DNS:backup.test,IP:127.0.0.1", "service");
    caFile = certs.Write("ca.pem", ca.RootPEM()).string();
    port = FreePort();
    ASSERT_FALSE(port.empty());
  }

  // The service on 127.0.0.1:port with the certificate, known as
  // https://backup.test:port.
  void StartHTTPS(const std::string& extra = "") {
    std::string own = "listen: 127.0.0.1:" + port + "\npublic_url: https://" + std::string(kName) +
                      ":" + port + "\ntls:\n  cert_file: " + cert.cert.string() +
                      "\n  key_file: " + cert.key.string() + "\n  ca_file: " + caFile + "\n" +
                      extra;
    ASSERT_NO_FATAL_FAILURE(Launch(Config(own)));
    ASSERT_TRUE(svc->WaitLine("msg=\"tessik-backup luistert\"")) << svc->Out() << svc->Err();
    base = "https://" + std::string(kName) + ":" + port;
    bearer = "Authorization: Bearer " + Trimmed(ReadFile(data / "admin.token"));
  }

  Via Trusting(const std::string& caPEM) const {
    return {caPEM, std::string(kName) + ":" + port + ":127.0.0.1"};
  }
  HttpReply Healthz(const std::string& caPEM) {
    return Fetch("GET", base + "/healthz", {}, "", Trusting(caPEM));
  }

  testutil::TempDir certs;
  testutil::TestCA ca;
  testutil::TestCA::Issued cert;
  std::string caFile, port;
};

TEST_F(HTTPS, TheServiceSpeaksHTTPSOnly) {
  ASSERT_NO_FATAL_FAILURE(StartHTTPS());

  // curl on its own, with the CA.
  Ran curl = RunToEnd({"/usr/bin/curl", "-sS", "--cacert", caFile, "--resolve",
                       std::string(kName) + ":" + port + ":127.0.0.1", base + "/healthz"});
  EXPECT_EQ(curl.status, 0) << curl.err;
  EXPECT_EQ(Trimmed(curl.out), "ok");
  // Without the CA the certificate is no one's word; plain HTTP gets no
  // answer on the HTTPS port.
  EXPECT_FALSE(Healthz("").error.empty());
  HttpReply plain = Fetch("GET", "http://127.0.0.1:" + port + "/healthz");
  EXPECT_NE(plain.status, 200);

  // The client subcommands, through tls.ca_file.
  Ran status = RunToEnd({kBackup, "status", "--config", configFile.string()});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find("\"last_sync\""), std::string::npos) << status.out;

  // The session cookie never travels in clear.
  HttpReply login =
      Fetch("POST", base + "/login", {"Content-Type: application/x-www-form-urlencoded"},
            "token=" + Trimmed(ReadFile(data / "admin.token")), Trusting(caFile));
  EXPECT_EQ(login.status, 303) << login.error;
  EXPECT_NE(login.headers["set-cookie"].find("; Secure;"), std::string::npos)
      << login.headers["set-cookie"];

  // TLS 1.1 is refused (Debian's client refuses it on its own unless told
  // to lower its level); 1.2 is served.
  struct Case {
    std::string version;
    bool served;
  };
  for (const Case& c : {Case{"-tls1_1", false}, Case{"-tls1_2", true}, Case{"-tls1_3", true}}) {
    SCOPED_TRACE(c.version);
    Ran s = RunToEnd({"/usr/bin/openssl", "s_client", c.version, "-cipher", "DEFAULT@SECLEVEL=0",
                      "-connect", "127.0.0.1:" + port, "-servername", std::string(kName)});
    EXPECT_EQ(s.status == 0, c.served) << s.out << s.err;
  }
  StopService();
}

// The stand-in instance signs its calls to a paired server on HTTPS.
TEST_F(HTTPS, SignedCallsOfTheInstance) {
  Sim sim;
  ASSERT_NO_FATAL_FAILURE(sim.Start(tmp.path() / "sim"));
  ASSERT_NO_FATAL_FAILURE(WritePairing(sim));
  ASSERT_NO_FATAL_FAILURE(StartHTTPS());
  ASSERT_NO_FATAL_FAILURE(Announce(sim));

  // The server's address as the instance knows it, with the CA; without
  // it the call fails.
  const std::string server = "https://127.0.0.1:" + port;
  Ran ok = RunToEnd({kSim, "status", "--home", sim.home, "--server", server, "--ca-file", caFile});
  EXPECT_EQ(ok.status, 0) << ok.err;
  Ran refused = RunToEnd({kSim, "status", "--home", sim.home, "--server", server});
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.err.find(server), std::string::npos) << refused.err;
  sim.Stop();
  StopService();
}

// A renewed certificate is served after SIGHUP, to new connections; a file
// that does not load leaves the one in use, and the process runs on.
TEST_F(HTTPS, SIGHUPReadsARenewalAndKeepsTheOldOneOnAFault) {
  ASSERT_NO_FATAL_FAILURE(StartHTTPS());
  ASSERT_EQ(Healthz(caFile).status, 200);

  // A broken renewal: the key of another certificate.
  testutil::TempDir other;
  testutil::TestCA::Issued stray = ca.Issue(other, "stray", "DNS:backup.test");
  fs::copy_file(stray.key, cert.key, fs::copy_options::overwrite_existing);
  svc->Signal(SIGHUP);
  ASSERT_TRUE(svc->WaitLine("certificaat niet opnieuw gelezen")) << svc->Out();
  EXPECT_EQ(Healthz(caFile).status, 200);

  // A renewal by another authority: served from then on.
  testutil::TestCA renewed("renewed CA");
  std::string renewedCA = certs.Write("renewed-ca.pem", renewed.RootPEM()).string();
  renewed.Issue(certs, std::string(kName), "DNS:backup.test,IP:127.0.0.1", "service");
  svc->Signal(SIGHUP);
  ASSERT_TRUE(svc->WaitLine("msg=\"certificaat opnieuw gelezen\"")) << svc->Out();
  EXPECT_EQ(Healthz(renewedCA).status, 200);
  EXPECT_FALSE(Healthz(caFile).error.empty());
  StopService();
}

// The nginx server block of the README, as it stands but for the site's
// own values (port, certificate files, the service's port), in front of the
// service on the loopback: HTTPS outside, the session cookie Secure.
TEST_F(HTTPS, TheREADMEsReverseProxy) {
  std::ifstream readme(std::string(TB_SOURCE_DIR) + "/README.md");
  std::string text((std::istreambuf_iterator<char>(readme)), std::istreambuf_iterator<char>());
  std::size_t from = text.find("```nginx\n");
  ASSERT_NE(from, std::string::npos) << "no nginx block in the README";
  from += 9;
  std::string site = text.substr(from, text.find("```", from) - from);

  ASSERT_NO_FATAL_FAILURE(StartService(Config("public_url: https://backup.example.lan\n")));
  testutil::TestCA::Issued proxyCert =
      ca.Issue(certs, "backup.example.lan", "DNS:backup.example.lan", "proxy");
  auto replace = [&](const std::string& what, const std::string& with) {
    std::size_t at = site.find(what);
    ASSERT_NE(at, std::string::npos) << what << " is not in the README's block";
    site.replace(at, what.size(), with);
  };
  ASSERT_NO_FATAL_FAILURE(replace("listen 443 ssl;", "listen 127.0.0.1:" + port + " ssl;"));
  ASSERT_NO_FATAL_FAILURE(
      replace("/etc/ssl/certs/backup.example.lan.pem", proxyCert.cert.string()));
  ASSERT_NO_FATAL_FAILURE(
      replace("/etc/ssl/private/backup.example.lan.key", proxyCert.key.string()));
  ASSERT_NO_FATAL_FAILURE(replace("http://127.0.0.1:8080", base));

  // What /etc/nginx/nginx.conf gives around a site, in the test's directory.
  fs::path dir = tmp.path() / "nginx";
  fs::create_directories(dir);
  WriteFile(dir / "site.conf", site);
  WriteFile(dir / "nginx.conf", "daemon off;\nuser root;\npid " + (dir / "nginx.pid").string() +
                                    ";\nerror_log stderr;\nevents {}\nhttp {\n  access_log off;\n"
                                    "  client_body_temp_path " +
                                    (dir / "body").string() + ";\n  proxy_temp_path " +
                                    (dir / "proxy").string() + ";\n  include " +
                                    (dir / "site.conf").string() + ";\n}\n");
  std::unique_ptr<Child> nginx = Child::Start(
      {"/usr/sbin/nginx", "-e", "stderr", "-p", dir.string(), "-c", (dir / "nginx.conf").string()});
  ASSERT_TRUE(nginx);
  const std::string front = "https://backup.example.lan:" + port;
  const Via via{caFile, "backup.example.lan:" + port + ":127.0.0.1"};
  // nginx says nothing once it listens: ask until it answers.
  HttpReply health;
  for (auto deadline = std::chrono::steady_clock::now() + kSafety;
       std::chrono::steady_clock::now() < deadline;) {
    health = Fetch("GET", front + "/healthz", {}, "", via);
    if (health.error.empty()) break;
    ASSERT_EQ(::waitpid(nginx->Pid(), nullptr, WNOHANG), 0) << nginx->Err();
  }
  EXPECT_EQ(health.status, 200) << health.error << nginx->Err();

  HttpReply status = Fetch("GET", front + "/api/v1/admin/status", {bearer}, "", via);
  EXPECT_EQ(status.status, 200) << status.error << status.body;
  HttpReply login =
      Fetch("POST", front + "/login", {"Content-Type: application/x-www-form-urlencoded"},
            "token=" + Trimmed(ReadFile(data / "admin.token")), via);
  EXPECT_EQ(login.status, 303) << login.error;
  EXPECT_NE(login.headers["set-cookie"].find("; Secure;"), std::string::npos)
      << login.headers["set-cookie"];

  nginx->Signal(SIGQUIT);
  EXPECT_EQ(nginx->Wait(), 0) << nginx->Err();
  StopService();
}

}  // namespace
}  // namespace tb::e2e
