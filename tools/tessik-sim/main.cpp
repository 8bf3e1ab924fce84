// tessik-sim: a stand-in for the Tessik instance that a backup server is
// paired with, for trying the service out and for tests on one machine.

#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/duration.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "home.h"
#include "instance.h"
#include "outbound.h"
#include "seed.h"

namespace {

using namespace tb;
using namespace tb::sim;

// The options named here are kept in step by hand with the sets passed to Parse; a name missing
// there is refused as unknown, whatever this text says.
constexpr std::string_view kUsage = R"(gebruik: tessik-sim <opdracht> [opties]

Een nagebootste Tessik-instantie voor tessik-backup, op 127.0.0.1.

opdrachten:
  seed DIR [--scale N]         demogegevens in DIR (of --home DIR: in DIR/instance)
  key --home DIR               nieuwe Backupserver-Key; wordt één keer getoond
  serve --home DIR [opties]    de backup-API van de instantie aanbieden
      --listen 127.0.0.1:PORT  adres (standaard 127.0.0.1:0, een vrije poort;
                               het gekozen adres staat daarna in DIR/addr)
      --protocol N --min-protocol N --version TEKST
                               wat de instantie over haar protocol zegt
      --no-storage             has_storage false in de info
      --restart-delay DUUR     onbereikbaar na een herstel (standaard 2s)
      --refuse-restore         elk herstel weigeren (503), zonder de data te lezen
      --delay DUUR             elk verzoek wacht zo lang (een trage sync om te volgen)
      --watch DUUR             bij wijzigingen een melding sturen (bijv. 5s)
      --ca-file PEM            een backup server op https:// tegen deze CA's controleren
  notify --home DIR            melding aan de backup server (POST /api/v1/notify)
  status --home DIR            status van de backup server
  archives --home DIR          archieflijst van de backup server
  rollback NAAM --home DIR     de backup server een rollback laten doen
  call METHODE PAD [JSON] --home DIR
                               een willekeurige ondertekende aanroep, bijv.
                               call PUT /api/v1/admin/config '{"archive_interval":"12h"}';
                               het antwoord komt op de standaarduitvoer
      (deze vijf ook met --server URL, --ca-file PEM, --protocol, --min-protocol,
       --version)
)";

// Empty tag carried as an error's payload. Run looks for it with As<Usage>() to tell a mistake on
// the command line (exit 2) from a failure while working (exit 1).
struct Usage {};

Error UsageError(std::string msg) {
  return Error::WithPayload(std::move(msg), Usage{});
}

// One parsed command line: pos keeps the bare words in order, flags maps names without their
// leading dashes to their text, with "true" for a flag that takes no value.
struct Args {
  std::vector<std::string> pos;
  std::map<std::string, std::string, std::less<>> flags;
  bool Has(std::string_view k) const { return flags.contains(k); }
  // def stands in only for an absent flag. A flag given with an empty value, such as --version=,
  // returns the empty text, and SignedHeaders then sends no X-Tessik-Version.
  std::string Get(std::string_view k, std::string def = "") const {
    auto it = flags.find(k);
    return it == flags.end() ? def : it->second;
  }
};

// --name value, --name=value, and the flags without value in `bools`.
Result<Args> Parse(std::span<const std::string> in,
                   const std::set<std::string, std::less<>>& values,
                   const std::set<std::string, std::less<>>& bools) {
  // A repeated flag keeps its last value. Names in neither set fail, so a command accepts a flag
  // only once it is listed in its call to Parse.
  Args a;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const std::string& w = in[i];
    // A word with a single dash, or a bare "--", counts as positional; "--" does not end the
    // options here.
    if (!w.starts_with("--") || w == "--") {
      a.pos.push_back(w);
      continue;
    }
    std::string name = w.substr(2), value;
    bool inline_ = false;
    // Cut at the first '=', so --version=a=b gives the name "version" and the value "a=b".
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      inline_ = true;
    }
    if (bools.contains(name)) {
      if (inline_) return Fail(UsageError("optie --" + name + " neemt geen waarde"));
      a.flags[name] = "true";
    } else if (values.contains(name)) {
      if (!inline_) {
        if (i + 1 >= in.size()) return Fail(UsageError("optie --" + name + " mist een waarde"));
        // The next word is taken as it is, even when it starts with dashes: --version --home makes
        // "--home" the version. ++i keeps the loop from reading that word again.
        value = in[++i];
      }
      a.flags[name] = value;
    } else {
      return Fail(UsageError("onbekende optie --" + name));
    }
  }
  return a;
}

Result<Home> HomeOf(const Args& a) {
  std::string h = a.Get("home");
  // An empty value is refused along with a missing flag, so --home= cannot become a Home with an
  // empty path.
  if (h.empty()) return Fail(UsageError("--home DIR ontbreekt"));
  return Home(h);
}

Result<int64_t> IntFlag(const Args& a, std::string_view k, int64_t def) {
  if (!a.Has(k)) return def;
  auto v = ParseInt64(a.Get(k));
  if (!v) return Fail(UsageError("--" + std::string(k) + ": geen geheel getal"));
  return *v;
}

Result<Duration> DurationFlag(const Args& a, std::string_view k, Duration def) {
  if (!a.Has(k)) return def;
  auto d = ParseStdDuration(a.Get(k));
  if (!d) return Fail(UsageError("--" + std::string(k) + ": " + d.error().Message()));
  // Zero passes, and CmdServe relies on that: a zero --watch means no polling and a zero --delay
  // sets no delay.
  if (*d < Duration::zero()) return Fail(UsageError("--" + std::string(k) + ": negatief"));
  return *d;
}

Result<protocol::Peer> PeerFlags(const Args& a) {
  auto p = IntFlag(a, "protocol", 1);
  if (!p) return Fail(p.error());
  auto m = IntFlag(a, "min-protocol", 1);
  if (!m) return Fail(m.error());
  return protocol::Peer{*p, *m, a.Get("version", "sim")};
}

// The flags CallerOf and its helpers read, shared by CmdCall and CmdGeneric. CmdServe lists its
// own set without "server", so its notifications go to the stored address.
const std::set<std::string, std::less<>> kPeerFlags = {"home",     "server",  "ca-file",
                                                       "protocol", "version", "min-protocol"};

// ---- seed, key ----------------------------------------------------------------

Result<void> CmdSeed(std::span<const std::string> args, std::ostream& out) {
  auto a = Parse(args, {"scale", "home"}, {});
  if (!a) return Fail(a.error());
  std::filesystem::path dir;
  // The target is named in exactly one way: DIR is used as it is, --home DIR goes through Home to
  // its instance directory. Both, neither or two directories is a usage error.
  if (a->Has("home") && a->pos.empty()) {
    dir = Home(a->Get("home")).Instance();
  } else if (a->pos.size() == 1 && !a->Has("home")) {
    dir = a->pos[0];
  } else {
    return Fail(UsageError("seed: geef precies één map (DIR of --home DIR)"));
  }
  auto scale = IntFlag(*a, "scale", 1);
  if (!scale) return Fail(scale.error());
  // Checked before the cast below, so the value fits an int, as do products in Seed such as 8 *
  // scale (at most 8000).
  if (*scale < 1 || *scale > 1000) return Fail(UsageError("--scale: 1 tot en met 1000"));
  TB_TRY(Seed(dir, static_cast<int>(*scale)));
  out << "demogegevens geschreven in " << dir.string() << "\n";
  return {};
}

Result<void> CmdKey(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  auto a = Parse(args, {"home"}, {});
  if (!a) return Fail(a.error());
  if (!a->pos.empty()) return Fail(UsageError("key: onverwacht argument " + a->pos[0]));
  auto home = HomeOf(*a);
  if (!home) return Fail(home.error());
  auto key = home->IssueKey();
  if (!key) return Fail(key.error());
  // The explanation goes to err and the key alone to out, so redirecting standard output captures
  // just the key.
  err << "Nieuwe Backupserver-Key (wordt maar één keer getoond; de vorige is vervangen):\n";
  out << *key << "\n";
  return {};
}

// ---- signed calls to the backup server ----------------------------------------

Result<Caller> CallerOf(const Args& a) {
  // Puts together what SignedCall needs: address, signing secret and instance id from the stored
  // state, protocol numbers and CA file from the flags. --server replaces the stored address for
  // this call; the secret has no flag. The state is loaded on each call, which lets CmdServe pick
  // up a pairing made while it runs.
  auto home = HomeOf(a);
  if (!home) return Fail(home.error());
  auto st = home->Load();
  if (!st) return Fail(st.error());
  auto self = PeerFlags(a);
  if (!self) return Fail(self.error());
  Caller c{a.Get("server", st->serverURL), st->signingSecret, st->instanceID, *self,
           a.Get("ca-file", "")};
  // The order decides the message: a missing key is reported first, even when the address is
  // missing too.
  if (c.secret.empty()) return Fail("geen Backupserver-Key; maak er een met tessik-sim key");
  if (c.serverURL.empty()) {
    return Fail("geen backup server gekoppeld; koppel eerst of geef --server URL");
  }
  return c;
}

std::string ErrorText(const Reply& r) {
  // The false argument makes parse return a discarded value instead of throwing, so plain text or
  // an empty body falls through to the last line. {"error":"x"} gives x, while {"error":5} gives
  // the whole body.
  auto j = nlohmann::json::parse(r.body, nullptr, false);
  if (j.is_object() && j.contains("error") && j["error"].is_string()) {
    return j["error"].get<std::string>();
  }
  return std::string(TrimSpace(r.body));
}

// Narrows success to a status below 300. SignedCall returns any HTTP answer as a Reply; here a 404
// becomes an error with the server's own text. Redirects fail as well, since SignedCall does not
// tell curl to follow them.
Result<Reply> Call(const Caller& c, std::string_view method, std::string_view path,
                   std::string_view body, std::stop_token stop = {}) {
  auto r = SignedCall(c, method, path, body, stop);
  if (!r) return Fail(r.error());
  if (r->status >= 300) {
    return Fail("backup server antwoordde " + std::to_string(r->status) + ": " + ErrorText(*r));
  }
  return r;
}

void PrintBody(const Reply& r, std::ostream& out) {
  out << r.body;
  if (!r.body.empty() && r.body.back() != '\n') out << "\n";
}

Result<void> CmdCall(std::string_view name, std::span<const std::string> args, std::ostream& out) {
  auto a = Parse(args, kPeerFlags, {});
  if (!a) return Fail(a.error());
  // Run passes only notify, status, archives and rollback, so the last branch below can take
  // rollback for granted; this count guarantees that pos[0] exists there.
  std::size_t want = name == "rollback" ? 1 : 0;
  if (a->pos.size() != want) {
    return Fail(UsageError(name == "rollback" ? "rollback: geef de naam van het archief"
                                              : std::string(name) + ": onverwacht argument"));
  }
  auto c = CallerOf(*a);
  if (!c) return Fail(c.error());
  // A placeholder, replaced in each branch below.
  Result<Reply> r = Fail("");
  if (name == "notify") {
    r = Call(*c, "POST", "/api/v1/notify", "");
  } else if (name == "status") {
    r = Call(*c, "GET", "/api/v1/status", "");
  } else if (name == "archives") {
    r = Call(*c, "GET", "/api/v1/archives", "");
  } else {
    nlohmann::ordered_json j;
    j["archive"] = a->pos[0];
    r = Call(*c, "POST", "/api/v1/rollback", JsonCompact(j));
  }
  if (!r) return Fail(r.error());
  if (name == "notify") {
    out << "melding verstuurd (" << r->status << ")\n";
  } else {
    PrintBody(*r, out);
  }
  return {};
}

// Any signed call, so that every action the instance may call can be tried.
Result<void> CmdGeneric(std::span<const std::string> args, std::ostream& out) {
  auto a = Parse(args, kPeerFlags, {});
  if (!a) return Fail(a.error());
  if (a->pos.size() < 2 || a->pos.size() > 3) {
    return Fail(UsageError("call: geef METHODE, PAD en eventueel JSON"));
  }
  std::string method = a->pos[0];
  // The method goes into the request line and the signature, so only ASCII letters pass. Comparing
  // ranges keeps the test independent of the locale.
  bool token = !method.empty() && std::all_of(method.begin(), method.end(), [](char ch) {
    return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z');
  });
  if (!token) return Fail(UsageError("call: ongeldige methode " + Quote(method)));
  // Converted before the call, so signature and request see the same method: "get" becomes "GET",
  // with 'g' (103) minus 32 giving 'G' (71).
  std::transform(method.begin(), method.end(), method.begin(),
                 [](char ch) { return ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 32) : ch; });
  const std::string& path = a->pos[1];
  // The cast matters: where char is signed, UTF-8 bytes are negative and would count as <= ' '. A
  // '#' is refused because curl leaves a fragment out of the request, while the signature would
  // still cover it.
  if (!path.starts_with("/") || std::any_of(path.begin(), path.end(), [](char ch) {
        return static_cast<unsigned char>(ch) <= ' ' || ch == 0x7f || ch == '#';
      })) {
    return Fail(UsageError("call: het pad moet met / beginnen en geen spaties bevatten"));
  }
  // The JSON is parsed only to check it; the text goes out exactly as typed. An empty third
  // argument means no body, the same as leaving it out.
  std::string body = a->pos.size() == 3 ? a->pos[2] : "";
  if (!body.empty() && nlohmann::json::parse(body, nullptr, false).is_discarded()) {
    return Fail(UsageError("call: geen geldige JSON"));
  }
  auto c = CallerOf(*a);
  if (!c) return Fail(c.error());
  auto r = Call(*c, method, path, body);
  if (!r) return Fail(r.error());
  PrintBody(*r, out);
  return {};
}

// ---- serve ----------------------------------------------------------------------

Result<void> CmdServe(std::span<const std::string> args) {
  auto a = Parse(args,
                 {"home", "listen", "protocol", "min-protocol", "version", "restart-delay", "watch",
                  "ca-file", "delay"},
                 {"no-storage", "refuse-restore"});
  if (!a) return Fail(a.error());
  if (!a->pos.empty()) return Fail(UsageError("serve: onverwacht argument " + a->pos[0]));
  auto home = HomeOf(*a);
  if (!home) return Fail(home.error());
  auto peer = PeerFlags(*a);
  if (!peer) return Fail(peer.error());
  InstanceOptions opt;
  opt.protocol = peer->Protocol;
  opt.minProtocol = peer->MinProtocol;
  opt.version = peer->Version;
  opt.hasStorage = !a->Has("no-storage");
  auto delay = DurationFlag(*a, "restart-delay", opt.restartDelay);
  if (!delay) return Fail(delay.error());
  opt.restartDelay = *delay;
  auto watch = DurationFlag(*a, "watch", Duration::zero());
  if (!watch) return Fail(watch.error());
  auto slow = DurationFlag(*a, "delay", Duration::zero());
  if (!slow) return Fail(slow.error());
  if (a->Has("listen")) {
    auto hp = SplitHostPort(a->Get("listen"));
    if (!hp) return Fail(UsageError("--listen: " + hp.error().Message()));
    // An empty host is accepted too. Only the port reaches InstanceOptions, so the host is checked
    // here and then dropped.
    if (!hp->host.empty() && hp->host != "127.0.0.1" && hp->host != "localhost") {
      return Fail(UsageError("--listen: alleen 127.0.0.1 (loopback) wordt ondersteund"));
    }
    auto port = ParseInt64(hp->port);
    if (!port || *port < 0 || *port > 65535) return Fail(UsageError("--listen: ongeldige poort"));
    opt.port = static_cast<int>(*port);
  }

  // Signals are taken by one thread; every other thread keeps them blocked.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Must come before any thread is created: new threads inherit the mask, and sigtimedwait needs
  // the signals blocked. Otherwise their default action could end the process without inst.Stop().
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  // The signals thread uses these by reference, so keep them declared above it. Locals are
  // destroyed in reverse order, and the jthread's destructor stops and joins the thread before
  // they go.
  Logger log;
  std::stop_source stop;
  std::mutex mu;
  std::condition_variable_any cv;
  std::jthread signals([&](std::stop_token st) {
    while (!st.stop_requested()) {
      // The wait gives up after 200 ms so that the loop looks at st again. Without that, a return
      // before any signal, as when inst.Start() fails, would hang in the thread's destructor.
      timespec ts{0, 200 * 1000 * 1000};
      int s = ::sigtimedwait(&set, nullptr, &ts);
      if (s == SIGINT || s == SIGTERM) {
        log.Info("signaal ontvangen, tessik-sim stopt", {{"signal", s}});
        stop.request_stop();
        cv.notify_all();
        return;
      }
    }
  });

  Instance inst(*home, opt, log);
  // Delay and refusal are set before Start, so the first request already meets them.
  if (*slow > Duration::zero()) inst.Server().SetDelay(*slow);
  if (a->Has("refuse-restore")) {
    // Answered before the body is read, as an instance that turns a push
    // down at once.
    inst.Server().SetFailure(std::string(kRestorePath),
                             Failure{503, R"({"error":"herstel geweigerd"})"});
  }
  TB_TRY(inst.Start());

  // The stamp taken at the start is the baseline: files already there cause no notification.
  std::string last = *watch > Duration::zero() ? TreeStamp(home->Instance()) : "";
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(mu);
      // The predicate below is constantly false, so only the time limit or the stop token ends the
      // wait. Without --watch the loop wakes once an hour and goes back to waiting.
      Duration wait = *watch > Duration::zero() ? *watch : std::chrono::hours(1);
      cv.wait_for(lock, stop.get_token(), wait, [] { return false; });
    }
    if (stop.stop_requested() || *watch == Duration::zero()) continue;
    std::string now = TreeStamp(home->Instance());
    if (now == last) continue;
    auto c = CallerOf(*a);
    if (!c) {
      log.Warn("wijziging gezien, geen melding", {{"err", c.error()}});
      last = now;  // nothing to retry until the pairing exists
      continue;
    }
    // Passing the token lets a signal abort a call in progress instead of waiting out curl's time
    // limit.
    auto r = Call(*c, "POST", "/api/v1/notify", "", stop.get_token());
    if (!r) {
      log.Warn("melding mislukt", {{"err", r.error()}});  // tried again at the next poll
      continue;
    }
    // now was taken before the call, so a change made while the call ran gives a different stamp
    // at the next poll and a new notification.
    last = now;
    log.Info("melding verstuurd", {{"status", static_cast<int64_t>(r->status)}});
  }
  inst.Stop();
  log.Info("tessik-sim gestopt");
  return {};
}

int Run(std::span<const std::string> args) {
  if (args.empty()) {
    std::cerr << kUsage;
    return 2;
  }
  const std::string& cmd = args[0];
  if (cmd == "--help" || cmd == "-h" || cmd == "help") {
    std::cout << kUsage;
    return 0;
  }
  auto rest = args.subspan(1);
  // Help wins before the command runs, wherever it stands, even in the place of an option's value:
  // serve --home -h prints the usage.
  for (const auto& w : rest) {
    if (w == "--help" || w == "-h") {
      std::cout << kUsage;
      return 0;
    }
  }
  Result<void> r;
  if (cmd == "seed") {
    r = CmdSeed(rest, std::cout);
  } else if (cmd == "key") {
    r = CmdKey(rest, std::cout, std::cerr);
  } else if (cmd == "serve") {
    r = CmdServe(rest);
  } else if (cmd == "notify" || cmd == "status" || cmd == "archives" || cmd == "rollback") {
    r = CmdCall(cmd, rest, std::cout);
  } else if (cmd == "call") {
    r = CmdGeneric(rest, std::cout);
  } else {
    std::cerr << "tessik-sim: onbekende opdracht " << Quote(cmd) << "\n" << kUsage;
    return 2;
  }
  if (r) return 0;
  std::cerr << "tessik-sim: " << r.error().Message() << "\n";
  if (r.error().As<Usage>() != nullptr) {
    std::cerr << "(tessik-sim --help toont de opdrachten)\n";
    return 2;
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // argv[0], the program name, is skipped, so args[0] in Run is the command.
  std::vector<std::string> args(argv + 1, argv + argc);
  return Run(args);
}
