#include "cli/serve.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <stop_token>
#include <thread>
#include <vector>

#include "apppaths/apppaths.h"
#include "base/duration.h"
#include "base/fd.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/text.h"
#include "base/version.h"
#include "cli/dispatch.h"
#include "cli/flags.h"
#include "config/config.h"
#include "config/fields.h"
#ifdef TB_TEST_SWITCHES
#include "env/switches.h"
#endif
#include "http/server.h"
#include "offsite/config.h"
#include "offsite/uploader.h"
#include "server/routes.h"
#include "server/server.h"
#include "transfer/transfer.h"
#include "web/ui.h"

namespace tb::cli {

namespace {

using namespace std::chrono_literals;

constexpr auto kGrace = 10s;

// SIGINT, SIGTERM and SIGHUP, taken from their default action for the
// whole process: blocked in this thread before any other thread exists
// (threads inherit the mask) and read by one watcher thread. SIGINT and
// SIGTERM stop `stop` at the first of them and the later ones are dropped;
// SIGHUP (certificate renewals, systemctl reload) runs `hangup` on the
// watcher each time, and never ends the process. Their actions are reset to
// the default first: a job that a script starts with & has them ignored, and
// a system may drop an ignored signal even while it is blocked. The
// destructor ends the watcher and restores the mask and the actions.
class Signals {
 public:
  static Result<std::unique_ptr<Signals>> Start(std::stop_source stop,
                                                std::function<void()> hangup) {
    std::unique_ptr<Signals> s(new Signals());
    sigemptyset(&s->set_);
    for (int sig : kSignals) sigaddset(&s->set_, sig);
    if (int e = ::pthread_sigmask(SIG_BLOCK, &s->set_, &s->old_); e != 0) {
      return Fail(SysError("pthread_sigmask", "", e));
    }
    s->masked_ = true;
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (std::size_t i = 0; i < kCount; ++i) ::sigaction(kSignals[i], &dfl, &s->oldActions_[i]);
    s->signals_ = Fd(::signalfd(-1, &s->set_, SFD_CLOEXEC));
    if (s->signals_.get() < 0) return Fail(SysError("signalfd", "", errno));
    s->wake_ = Fd(::eventfd(0, EFD_CLOEXEC));
    if (s->wake_.get() < 0) return Fail(SysError("eventfd", "", errno));
    s->watcher_ = std::thread([p = s.get(), stop = std::move(stop),
                               hangup = std::move(hangup)]() mutable { p->watch(stop, hangup); });
    return s;
  }

  ~Signals() {
    if (watcher_.joinable()) {
      uint64_t one = 1;
      while (::write(wake_.get(), &one, sizeof one) < 0 && errno == EINTR) {
      }
      watcher_.join();
    }
    if (masked_) {
      for (std::size_t i = 0; i < kCount; ++i) ::sigaction(kSignals[i], &oldActions_[i], nullptr);
      ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
  }
  Signals(const Signals&) = delete;
  Signals& operator=(const Signals&) = delete;

 private:
  Signals() = default;

  void watch(std::stop_source& stop, const std::function<void()>& hangup) {
    for (;;) {
      pollfd fds[2] = {{signals_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      signalfd_siginfo info{};
      if (::read(signals_.get(), &info, sizeof info) != static_cast<ssize_t>(sizeof info)) {
        continue;
      }
      if (info.ssi_signo == SIGHUP) {
        if (hangup) hangup();
      } else {
        stop.request_stop();  // a second request changes nothing
      }
    }
  }

  static constexpr std::size_t kCount = 3;
  static constexpr int kSignals[kCount] = {SIGINT, SIGTERM, SIGHUP};
  sigset_t set_{};
  sigset_t old_{};
  struct sigaction oldActions_[kCount] {};
  bool masked_ = false;
  Fd signals_;
  Fd wake_;
  std::thread watcher_;
};

// What systemd is told about the service (Type=notify): ready once the socket
// listens, stopping once a signal came. Outside systemd (no NOTIFY_SOCKET)
// nothing is sent. A signal during the start makes the readiness moot, so
// READY=1 never follows STOPPING=1.
class Readiness {
 public:
  explicit Readiness(Logger& log) : log_(log) {}

  void Ready(std::string_view addr) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (stopping_) return;
    send("READY=1\nSTATUS=luistert op " + std::string(addr));
  }
  void Stopping() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    send("STOPPING=1");
  }

 private:
  // Under mu, so that the two messages go out in the order decided.
  void send(const std::string& state) REQUIRES(mu_) {
    if (int r = ::sd_notify(0, state.c_str()); r < 0) {
      log_.Warn("systemd niet bereikt", {{"err", SysError("sd_notify", "", -r)}});
    }
  }
  Logger& log_;
  Mutex mu_;
  bool stopping_ GUARDED_BY(mu_) = false;
};

// The end of a service that served until a signal: its loops, a running
// archive and the handlers still waiting are not waited for, and nothing
// they use is destroyed; the log is flushed and the process ends here.
[[noreturn]] void exitServed(std::ostream& out, std::ostream& err) {
  out.flush();
  err.flush();
  std::fflush(nullptr);
  ::_exit(0);
}

#ifdef TB_TEST_SWITCHES
// Test builds only: tests of the real binary shorten the wait for a peer
// that stops sending and make an endless manifest end early.
void applyTestLimits(const env::Switches& sw, server::Options& o) {
  if (sw.PeerStall) {
    o.PeerLimits.stall = *sw.PeerStall;
    o.PeerLimits.firstByte = *sw.PeerStall;
    o.PeerLimits.slowFirstByte = *sw.PeerStall;
  }
  if (sw.ManifestFiles) o.PeerManifest.maxFiles = *sw.ManifestFiles;
}
#endif

}  // namespace

Result<std::string> configPath(std::string_view flagValue) {
  constexpr std::string_view kEnv = "TESSIK_BACKUP_CONFIG";
  std::string path = apppaths::ConfigFile(flagValue, kEnv, "tessik-backup.yml",
                                          "/etc/tessik-backup/config.yml", config::kAppFolder);
  // Only the default may be missing (the defaults then count): a named file
  // that is not there is a typo, and a service that started on the defaults
  // instead would listen on every interface.
  const char* env = std::getenv(std::string(kEnv).c_str());
  bool named = !TrimSpace(flagValue).empty() || (env != nullptr && !TrimSpace(env).empty());
  struct stat st {};
  if (named && ::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    return Fail("configuratiebestand " + Quote(path) + " bestaat niet");
  }
  return path;
}

Result<void> serve(std::span<const std::string> args, std::istream&, std::ostream& out,
                   std::ostream& err) {
  std::string configFlag;
  FlagSet flags{"serve", {{"config", "pad naar config.yml", &configFlag}}};
  std::vector<std::string> rest;  // words after the flags are ignored
  if (std::optional<int> code = flags.Parse(args, err, rest)) return Fail(ExitWith(*code));

  Result<std::string> path = configPath(configFlag);
  if (!path) return Fail(path.error());
  Result<config::File> file = config::LoadFile(*path);
  if (!file) return Fail(file.error());
  // The off-site mapping with its secret: a mistake there stops the start
  // like any other configuration error, before the data directory is
  // touched.
  std::optional<offsite::Settings> offsite;
  if (file->Offsite) {
    Result<offsite::Settings> loaded = offsite::Load(*file->Offsite);
    if (!loaded) return Fail(loaded.error());
    offsite = std::move(*loaded);
  }
  // The certificate likewise, checked against the public_url of the file,
  // which the client subcommands take its name from.
  std::shared_ptr<http::TLSContext> tls;
  if (file->TLS) {
    Result<std::shared_ptr<http::TLSContext>> loaded =
        detail::LoadServiceTLS(*file->TLS, file->Settings.PublicURL);
    if (!loaded) return Fail(loaded.error());
    tls = std::move(*loaded);
  }
  auto log = std::make_shared<Logger>(out);
  // Every connection is a descriptor: the most the system allows, before the
  // connection cap is taken from it.
  if (Result<http::FileLimit> raised = http::RaiseFileLimit(); !raised) {
    log->Warn("limiet open bestanden niet verhoogd", {{"err", raised.error()}});
  } else if (raised->raised) {
    log->Info("limiet open bestanden verhoogd",
              {{"before", raised->before}, {"after", raised->after}});
  }
  server::Options options;
  options.Guard = file->Guard;
  // Set by the packaged unit: the directory of metrics.token, with the
  // group that may read it.
  if (const char* dir = std::getenv("TESSIK_BACKUP_METRICS_DIR"); dir != nullptr && *dir != '\0') {
    options.MetricsDir = dir;
  }
#ifdef TB_TEST_SWITCHES
  // Read at the start and warned of, so that no run with one goes
  // unnoticed. The environment they shape outlives the Server.
  Result<env::Switches> switches = env::ReadSwitches();
  if (!switches) return Fail(switches.error());
  for (const env::Switch& sw : switches->Active) {
    log->Warn("testschakelaar actief", {{"name", sw.Name}, {"value", sw.Value}});
  }
  std::unique_ptr<Env> switched = env::SwitchedEnv(*switches, file->Settings.DataDir);
  options.Env = switched.get();
  applyTestLimits(*switches, options);
#endif
  Result<std::unique_ptr<server::Server>> made = server::Server::New(file->Settings, log, options);
  if (!made) return Fail(made.error());
  std::unique_ptr<server::Server> s = std::move(*made);
  if (offsite) {
    TB_TRY(s->EnableOffsite(*offsite));
  }

  std::stop_source stop;
  // A renewed certificate is read again on SIGHUP; connections keep the one
  // they began with, and a file that does not load leaves the old one in use.
  auto hangup = [tls, log, host = file->Settings.PublicURL] {
    if (!tls) return log->Info("SIGHUP: geen tls: ingesteld, niets opnieuw te lezen");
    if (Result<void> r = tls->Reload(); !r) {
      return log->Error("certificaat niet opnieuw gelezen; het oude blijft in gebruik",
                        {{"err", r.error()}});
    }
    log->Info("certificaat opnieuw gelezen", {{"cert_file", tls->CertFile()}});
    Result<std::string> name = transfer::HostOf(host);
    if (name && !tls->Covers(*name)) {
      log->Warn("het nieuwe certificaat geldt niet voor de host van public_url", {{"host", *name}});
    }
  };
  Result<std::unique_ptr<Signals>> signals = Signals::Start(stop, hangup);
  if (!signals) return Fail(signals.error());
  // A bucket that is to lock the copies says so before the service starts;
  // one that cannot be reached delays nothing (the uploader asks again).
  if (offsite::Uploader* up = s->Offsite()) {
    if (Result<void> r = up->CheckLock(stop.get_token()); !r && !r.error().Is(ErrCanceled)) {
      return Fail(r.error());
    }
  }

  // The pages keep the sessions that the admin API asks about; like the
  // Server, the UI is never destroyed while a handler may still use it.
  auto ui = std::make_unique<web::UI>(*s);
  Result<http::Router> routes =
      server::Routes(*s, [&ui = *ui](const http::Request& req) { return ui.FormToken(req); });
  if (!routes) return Fail(routes.error());
  if (Result<void> mounted = web::MountUI(*ui, *routes); !mounted) return Fail(mounted.error());
  http::Options opt;
  opt.decorate = server::SecurityHeaders;
  opt.log = log.get();
  opt.tls = tls;
  // The transport's caps and deadlines as they are, stated here so that the
  // service's figures are read in one place: 10 s for a header and for an
  // idle connection, 30 s for a body, 64 connections per client address.
  opt.readHeaderTimeout = 10s;
  opt.readBodyTimeout = 30s;
  opt.maxConnectionsPerAddress = 64;
  opt.maxBodyMemory = std::size_t{256} << 20;
  opt.maxConnections = http::DefaultMaxConnections();
  const std::size_t maxConnections = opt.maxConnections;
  config::Config effective = s->Config();  // after the settings overlay
  Result<std::unique_ptr<http::Server>> listening =
      http::Server::Listen(effective.Listen, std::move(*routes), std::move(opt));
  if (!listening) return Fail(listening.error());
  std::unique_ptr<http::Server> web = std::move(*listening);

  // The shutdown task: runs on the signal watcher (or at once, for a signal
  // that came during the start) and returns at once.
  Readiness readiness(*log);
  std::stop_callback shutdown(stop.get_token(), [&web, &readiness] {
    readiness.Stopping();
    web->Shutdown(kGrace);
  });
  s->Run(stop.get_token());
  // The file that gave such a value started the service before and still
  // does; what is wrong is said once, where the administrator looks.
  for (const config::Flaw& f : config::Flaws(effective)) {
    log->Warn("instelling onbruikbaar", {{"key", f.Key}, {"err", f.Why}});
  }
  if (tls && effective.PublicURL != file->Settings.PublicURL) {
    // The saved public_url is what the peer is told; one that HTTPS cannot
    // serve is said where the administrator looks, as the flaws above are.
    Result<std::string> name = transfer::HostOf(effective.PublicURL);
    if (!effective.PublicURL.starts_with("https://") || !name || !tls->Covers(*name)) {
      log->Warn("instelling onbruikbaar",
                {{"key", "public_url"},
                 {"err",
                  "met tls: moet public_url met https:// beginnen en een host noemen "
                  "waarvoor het certificaat geldt"}});
    }
  }
  log->Info("HTTP-grenzen", {{"https", tls != nullptr},
                             {"max_connections", static_cast<uint64_t>(maxConnections)}});
  log->Info(
      "tessik-backup luistert",
      {{"addr", web->Addr()}, {"public_url", effective.PublicURL}, {"version", ProgramVersion}});
  readiness.Ready(web->Addr());
  Result<void> served = web->Serve();
  if (served || stop.stop_requested()) {
    // A running rollback is not waited for either: it ends with the process,
    // and the next start undoes what it left half done.
    if (server::RollbackStatus rb = s->RollbackProgress(); rb.State == "running") {
      log->Warn("rollback onderbroken door het stoppen", {{"archive", rb.Archive}});
    }
    exitServed(out, err);
  }

  // The transport itself failed: stop everything and wait for it, since the
  // error still has to be reported.
  stop.request_stop();
  return Fail(served.error());
}

}  // namespace tb::cli
