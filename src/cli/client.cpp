#include "cli/client.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <istream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <span>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/percent.h"
#include "base/text.h"
#include "cli/flags.h"
#include "cli/serve.h"
#include "config/config.h"
#include "config/fields.h"
#include "server/state.h"
#include "transfer/transfer.h"
#include "web/format.h"

namespace tb::cli {

namespace detail {

Result<std::string> BaseURL(std::string_view listen) {
  Result<HostPort> hp = SplitHostPort(listen);
  if (!hp) return Fail(hp.error());
  std::string host = hp->host;
  // A service that listens on every interface is reached on the loopback.
  if (host.empty() || host == "0.0.0.0" || host == "::") host = "127.0.0.1";
  return "http://" + JoinHostPort(host, hp->port);
}

Result<Endpoint> ServiceEndpoint(std::string_view listen, const std::optional<config::TLS>& tls,
                                 std::string_view publicURL) {
  Result<std::string> local = BaseURL(listen);
  if (!local) return Fail(local.error());
  if (!tls) return Endpoint{.base = std::move(*local), .connectTo = "", .caFile = ""};
  if (!publicURL.starts_with("https://")) {
    return Fail("public_url moet met https:// beginnen als tls: gegeven is (nu " +
                Quote(publicURL) + ")");
  }
  Result<std::string> name = transfer::HostOf(publicURL);
  if (!name) return Fail("public_url", name.error());
  Result<HostPort> hp = SplitHostPort(listen);  // split above already
  if (!hp) return Fail(hp.error());
  std::string address = local->substr(std::string_view("http://").size());
  return Endpoint{.base = "https://" + *name + ":" + hp->port,
                  .connectTo = *name + ":" + hp->port + ":" + address,
                  .caFile = tls->CAFile};
}

namespace {

bool IsJsonSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
bool IsHex(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The end of the string token that starts with the quote at i, or npos when
// it is not a valid string. Bytes from 0x80 up pass unchecked, as the
// service wrote them.
std::size_t StringEnd(std::string_view s, std::size_t i) {
  for (++i; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') return i + 1;
    if (c < 0x20) return std::string_view::npos;
    if (c != '\\') continue;
    if (++i == s.size()) return std::string_view::npos;
    if (s[i] == 'u') {
      for (int k = 0; k < 4; ++k) {
        if (++i == s.size() || !IsHex(s[i])) return std::string_view::npos;
      }
    } else if (std::string_view("\"\\/bfnrt").find(s[i]) == std::string_view::npos) {
      return std::string_view::npos;
    }
  }
  return std::string_view::npos;
}

// The end of the number, true, false or null that starts at i, or npos.
std::size_t ScalarEnd(std::string_view s, std::size_t i) {
  for (std::string_view lit : {"true", "false", "null"}) {
    if (s.substr(i, lit.size()) == lit) return i + lit.size();
  }
  auto digits = [&](std::size_t j) {
    while (j < s.size() && IsDigit(s[j])) ++j;
    return j;
  };
  std::size_t j = i;
  if (j < s.size() && s[j] == '-') ++j;
  if (j < s.size() && s[j] == '0') {
    ++j;
  } else if (j < s.size() && IsDigit(s[j])) {
    j = digits(j);
  } else {
    return std::string_view::npos;
  }
  if (j < s.size() && s[j] == '.') {
    if (++j == s.size() || !IsDigit(s[j])) return std::string_view::npos;
    j = digits(j);
  }
  if (j < s.size() && (s[j] == 'e' || s[j] == 'E')) {
    ++j;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    if (j == s.size() || !IsDigit(s[j])) return std::string_view::npos;
    j = digits(j);
  }
  return j;
}

}  // namespace

std::optional<std::string> Reindent(std::string_view s) {
  // Also bounds the indentation written per byte of input.
  constexpr std::size_t kMaxDepth = 1000;
  // What may come next. A scalar is only ever read whole, so a token never
  // spans two steps.
  enum class Want { kValue, kValueOrClose, kKey, kKeyOrClose, kColon, kCommaOrClose, kEnd };
  Want want = Want::kValue;
  std::vector<char> open;  // the containers around the position: '{' or '['
  bool pending = false;    // a container was opened and nothing is in it yet
  std::string out;
  out.reserve(s.size() + s.size() / 2);
  auto newline = [&] {
    out += '\n';
    out.append(2 * open.size(), ' ');
  };
  // The first member of a container starts its first line.
  auto element = [&] {
    if (pending) {
      pending = false;
      newline();
    }
  };
  auto afterValue = [&] { want = open.empty() ? Want::kEnd : Want::kCommaOrClose; };
  auto close = [&](char c) {
    open.pop_back();
    if (pending) {
      pending = false;  // {} and [] stay on one line
    } else {
      newline();
    }
    out += c;
    afterValue();
  };

  for (std::size_t i = 0; i < s.size();) {
    char c = s[i];
    if (want == Want::kEnd) {
      if (!IsJsonSpace(c)) return std::nullopt;
      out += c;  // white space after the value stays
      ++i;
      continue;
    }
    if (IsJsonSpace(c)) {
      ++i;
      continue;
    }
    switch (want) {
      case Want::kColon:
        if (c != ':') return std::nullopt;
        out += ": ";
        want = Want::kValue;
        ++i;
        continue;
      case Want::kCommaOrClose:
        if (c == ',') {
          out += ',';
          newline();
          want = open.back() == '{' ? Want::kKey : Want::kValue;
          ++i;
          continue;
        }
        if (c != (open.back() == '{' ? '}' : ']')) return std::nullopt;
        close(c);
        ++i;
        continue;
      case Want::kKeyOrClose:
      case Want::kKey: {
        if (c == '}' && want == Want::kKeyOrClose) {
          close(c);
          ++i;
          continue;
        }
        if (c != '"') return std::nullopt;
        std::size_t end = StringEnd(s, i);
        if (end == std::string_view::npos) return std::nullopt;
        element();
        out.append(s.substr(i, end - i));
        want = Want::kColon;
        i = end;
        continue;
      }
      case Want::kValueOrClose:
        if (c == ']') {
          close(c);
          ++i;
          continue;
        }
        [[fallthrough]];
      case Want::kValue: {
        element();
        if (c == '{' || c == '[') {
          if (open.size() == kMaxDepth) return std::nullopt;
          open.push_back(c);
          out += c;
          pending = true;
          want = c == '{' ? Want::kKeyOrClose : Want::kValueOrClose;
          ++i;
          continue;
        }
        std::size_t end = c == '"' ? StringEnd(s, i) : ScalarEnd(s, i);
        if (end == std::string_view::npos) return std::nullopt;
        out.append(s.substr(i, end - i));
        afterValue();
        i = end;
        continue;
      }
      case Want::kEnd:
        break;  // handled above
    }
  }
  if (want != Want::kEnd) return std::nullopt;
  return out;
}

std::string PathEscape(std::string_view segment) {
  return PercentEncode(segment);
}

}  // namespace detail

namespace {

using Args = std::span<const std::string>;

constexpr std::string_view kConfigHelp = "pad naar config.yml";
constexpr std::string_view kAborted = "afgebroken; er is niets veranderd";

// The one limit of a request: replies to sync, archive and connect may keep
// the line silent for minutes while the service works, so there is no stall
// limit, only this bound on the whole exchange.
constexpr std::chrono::milliseconds kRequestTimeout = std::chrono::minutes(30);

struct Reply {
  long status = 0;
  std::string body;
};

// ---- the client ---------------------------------------------------------------

// The service is on this machine: the token goes to it and nowhere else,
// never through a proxy, and over HTTPS only once the service speaks it.
transfer::Policy ServicePolicy(const detail::Endpoint& ep) {
  transfer::Policy p;
  bool tls = !ep.connectTo.empty();
  p.http = !tls;
  p.https = tls;
  p.caFile = ep.caFile;
  p.connectTo = ep.connectTo;
  p.proxies = false;
  p.name = "de dienst";
  return p;
}

// The whole reply: it comes from this machine's own service.
class WholeReply : public transfer::Receiver {
 public:
  void Begin(int status) override { reply.status = status; }
  void HeadersDone(int) override { headerDone = true; }
  Result<transfer::Next> Body(std::string_view chunk) override {
    reply.body.append(chunk);
    return transfer::Next::More;
  }

  Reply reply;
  bool headerDone = false;  // the final reply's header has ended
};

class Client {
 public:
  Client(const detail::Endpoint& ep, std::string token)
      : base_(ep.base),
        token_(std::move(token)),
        pool_(std::make_shared<transfer::Pool>(ServicePolicy(ep))) {}

  // One request to base + path, with the admin token; body is JSON text or
  // none. Gives the status and the whole body; a failure while the body was
  // being read is ignored and what came counts. A transport failure names
  // the method and the address.
  Result<Reply> Do(std::string_view method, std::string_view path,
                   const std::optional<std::string>& body, std::stop_token st = {},
                   Duration total = kRequestTimeout) const {
    transfer::Request rq;
    rq.method = method;
    rq.url = base_ + std::string(path);
    rq.headers = {"Authorization: Bearer " + token_, "Content-Type: application/json", "Expect:"};
    if (body) {
      rq.body = *body;
    } else if (method == "POST" || method == "PUT") {
      rq.body = std::string_view();
    }
    rq.limits.total = total;
    WholeReply got;
    Result<transfer::Reply> done = pool_->Perform(st, rq, got);
    if (!done && !got.headerDone) return Fail(done.error());
    return std::move(got.reply);
  }

 private:
  std::string base_;
  std::string token_;
  std::shared_ptr<transfer::Pool> pool_;
};

// The service of the configuration that --config (or what stands in for it)
// names, with the settings overlay applied the way the service applies it,
// so a listen address saved through the settings counts before the service
// has restarted with it.
Result<Client> newClient(std::string_view configFlag) {
  Result<std::string> path = configPath(configFlag);
  if (!path) return Fail(path.error());
  Result<config::File> file = config::LoadClientFile(*path);
  if (!file) return Fail(file.error());
  config::Config* cfg = &file->Settings;
  const std::string publicURL = cfg->PublicURL;
  // An overlay that does not load or apply is left out: the file alone then
  // counts (Apply changes nothing unless every key is valid).
  if (Result<config::Overlay> overlay = config::LoadSettings(cfg->DataDir)) {
    static_cast<void>(cfg->Apply(*overlay));
  }
  Result<std::string> token = server::ReadAdminToken(cfg->DataDir);
  if (!token) {
    return Fail("admin.token lezen (draai als de gebruiker van de dienst of root)", token.error());
  }
  Result<detail::Endpoint> ep = detail::ServiceEndpoint(cfg->Listen, file->TLS, publicURL);
  if (!ep) return Fail(ep.error());
  return Client(*ep, std::move(*token));
}

// Parses the flags of a command; a help request or a flag error ends the
// command with the parser's status.
Result<std::vector<std::string>> parseFlags(const FlagSet& flags, Args args, std::ostream& err) {
  std::vector<std::string> rest;
  if (std::optional<int> code = flags.Parse(args, err, rest)) return Fail(ExitWith(*code));
  return rest;
}

std::string Reindented(std::string_view body) {
  std::optional<std::string> r = detail::Reindent(body);
  return r ? std::move(*r) : std::string(body);
}

Result<void> statusOf(long status) {
  if (status >= 300) return Fail("HTTP " + std::to_string(status));
  return {};
}

// The reply re-indented, trimmed, on one line break.
Result<void> printResult(const Reply& r, std::ostream& out) {
  out << TrimSpace(Reindented(r.body)) << '\n';
  return statusOf(r.status);
}

// One line of in, trimmed; the empty text at the end of the input.
std::string answer(std::istream& in, std::ostream& out) {
  out << std::flush;
  std::string line;
  std::getline(in, line);
  return std::string(TrimSpace(line));
}

// The value of one sample of a metrics text ("name{labels}" as written);
// nullopt when it is not there.
std::optional<int64_t> metricSample(std::string_view text, std::string_view sample) {
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (line.size() > sample.size() && line.starts_with(sample) && line[sample.size()] == ' ') {
      return ParseInt64(line.substr(sample.size() + 1));
    }
  }
  return std::nullopt;
}

// How far the service's work of one kind has come, as one line for a
// terminal; empty when the figures cannot be read.
std::string progressText(std::string_view metrics, std::string_view kind, std::string_view label) {
  const std::string l = "{kind=\"" + std::string(kind) + "\"}";
  std::optional<int64_t> running = metricSample(metrics, "tessik_backup_work_running" + l);
  std::optional<int64_t> done = metricSample(metrics, "tessik_backup_work_done_bytes" + l);
  std::optional<int64_t> expected = metricSample(metrics, "tessik_backup_work_expected_bytes" + l);
  if (!running || !done || !expected) return "";
  std::string line = std::string(label) + ": ";
  if (*running == 0) return line + "wacht op de dienst";
  if (*expected <= 0) return line + "bezig";
  int64_t shown = std::clamp<int64_t>(*done, 0, *expected);
  int percent =
      static_cast<int>(static_cast<double>(shown) * 100.0 / static_cast<double>(*expected));
  return line + std::to_string(percent) + "% (" + web::HumanBytes(shown) + " van " +
         web::HumanBytes(*expected) + ")";
}

// While a sync or an archive run waits for its reply, the progress on one
// line of a terminal: the service's own figures from /metrics, twice a
// second, each over the one before. The line is cleared when this ends, so
// the reply that follows stands alone; standard output is never touched.
class ProgressLine {
 public:
  ProgressLine(Client poller, std::string kind, std::string label, std::ostream& err)
      : poller_(std::move(poller)),
        kind_(std::move(kind)),
        label_(std::move(label)),
        err_(err),
        thread_([this](std::stop_token st) { run(st); }) {}
  ~ProgressLine() {
    thread_.request_stop();
    thread_.join();
    if (shown_) err_ << "\r\033[K" << std::flush;
  }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

 private:
  static constexpr auto kEvery = std::chrono::milliseconds(500);
  static constexpr auto kPollLimit = std::chrono::seconds(5);

  void run(std::stop_token st) {
    std::mutex mu;
    std::condition_variable_any cv;
    while (!st.stop_requested()) {
      Result<Reply> r = poller_.Do("GET", "/metrics", std::nullopt, st, kPollLimit);
      if (st.stop_requested()) return;
      if (r && r->status == 200) {
        if (std::string text = progressText(r->body, kind_, label_); !text.empty()) {
          err_ << "\r\033[K" << text << std::flush;
          shown_ = true;
        }
      }
      std::unique_lock lock(mu);
      cv.wait_for(lock, st, kEvery, [] { return false; });
    }
  }

  Client poller_;
  std::string kind_, label_;
  std::ostream& err_;
  bool shown_ = false;   // the thread's until it is joined
  std::jthread thread_;  // last: it uses everything above
};

// ---- the commands -------------------------------------------------------------

Result<void> simple(Args args, std::ostream& out, std::ostream& err, std::string_view method,
                    std::string_view path) {
  std::string configFlag;
  FlagSet flags{"cmd", {{"config", kConfigHelp, &configFlag}}};
  if (Result<std::vector<std::string>> rest = parseFlags(flags, args, err); !rest) {
    return Fail(rest.error());
  }
  Result<Client> c = newClient(configFlag);
  if (!c) return Fail(c.error());
  Result<Reply> r;
  {
    // Only a person at a terminal sees progress; a script that reads
    // standard error gets exactly what it got before.
    std::optional<ProgressLine> progress;
    if (::isatty(STDERR_FILENO) == 1 && method == "POST" &&
        (path == "/api/v1/admin/sync" || path == "/api/v1/admin/archive")) {
      bool sync = path.ends_with("/sync");
      if (Result<Client> poller = newClient(configFlag)) {
        progress.emplace(std::move(*poller), sync ? "sync" : "archive",
                         sync ? "synchroniseren" : "archiveren", err);
      }
    }
    r = c->Do(method, path, std::nullopt);
  }  // the line is cleared before anything is printed
  if (!r) return Fail(r.error());
  // Not trimmed: the reply's own line break stays, and a blank line follows.
  out << Reindented(r->body) << '\n';
  return statusOf(r->status);
}

Result<void> setConfig(Args args, std::ostream& out, std::ostream& err) {
  std::string configFlag;
  FlagSet flags{"set", {{"config", kConfigHelp, &configFlag}}};
  Result<std::vector<std::string>> rest = parseFlags(flags, args, err);
  if (!rest) return Fail(rest.error());
  std::map<std::string, std::string> pairs;
  for (const std::string& arg : *rest) {
    std::size_t eq = arg.find('=');
    if (eq == std::string::npos) return Fail("verwacht sleutel=waarde, kreeg " + Quote(arg));
    pairs.insert_or_assign(arg.substr(0, eq), arg.substr(eq + 1));  // the later pair wins
  }
  if (pairs.empty()) return Fail("geef minstens \xC3\xA9\xC3\xA9n sleutel=waarde");
  Result<Client> c = newClient(configFlag);
  if (!c) return Fail(c.error());
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  for (const auto& [k, v] : pairs) body[k] = v;
  Result<Reply> r = c->Do("PUT", "/api/v1/admin/config", JsonCompact(body));
  if (!r) return Fail(r.error());
  return printResult(*r, out);
}

// delete and rollback: exactly one archive name.
Result<void> withName(Args args, std::istream& in, std::ostream& out, std::ostream& err,
                      bool rollback) {
  std::string configFlag;
  FlagSet flags{"cmd", {{"config", kConfigHelp, &configFlag}}};
  Result<std::vector<std::string>> rest = parseFlags(flags, args, err);
  if (!rest) return Fail(rest.error());
  if (rest->size() != 1) return Fail("geef precies \xC3\xA9\xC3\xA9n archiefnaam");
  const std::string& name = rest->front();
  Result<Client> c = newClient(configFlag);
  if (!c) return Fail(c.error());
  Result<Reply> r;
  if (!rollback) {
    r = c->Do("DELETE", "/api/v1/admin/archives/" + detail::PathEscape(name), std::nullopt);
  } else {
    out << "LET OP: een rollback vervangt alle gegevens van Tessik door dit archief en kan niet "
           "ongedaan worden gemaakt.\n"
           "Typ de archiefnaam over om door te gaan: ";
    if (answer(in, out) != name) return Fail(std::string(kAborted));
    nlohmann::ordered_json body = {{"archive", name}, {"confirm", name}};
    r = c->Do("POST", "/api/v1/admin/rollback", JsonCompact(body));
  }
  if (!r) return Fail(r.error());
  return printResult(*r, out);
}

Result<void> printToken(Args args, std::ostream& out, std::ostream& err) {
  std::string configFlag;
  FlagSet flags{"token", {{"config", kConfigHelp, &configFlag}}};
  if (Result<std::vector<std::string>> rest = parseFlags(flags, args, err); !rest) {
    return Fail(rest.error());
  }
  // Without the overlay: the data directory cannot be changed there.
  Result<std::string> path = configPath(configFlag);
  if (!path) return Fail(path.error());
  Result<config::Config> cfg = config::Load(*path);
  if (!cfg) return Fail(cfg.error());
  Result<std::string> token = server::ReadAdminToken(cfg->DataDir);
  if (!token) {
    return Fail(
        "admin.token niet leesbaar (start de server eerst, en draai als de gebruiker "
        "tessik-backup)",
        token.error());
  }
  out << *token << '\n';
  return {};
}

// The reply of a pairing that met another instance's data. Members that are
// missing or of another type stay empty.
struct Conflict {
  std::string previousURL, previousInstance;
  int64_t archives = 0;
};

Conflict decodeConflict(std::string_view body) {
  Conflict c;
  nlohmann::json j = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return c;
  auto text = [&](const char* key, std::string& into) {
    auto it = j.find(key);
    if (it != j.end() && it->is_string()) into = it->get<std::string>();
  };
  text("previous_url", c.previousURL);
  text("previous_instance", c.previousInstance);
  if (auto it = j.find("archives");
      it != j.end() && it->is_number_integer() &&
      !(it->is_number_unsigned() && it->get<uint64_t>() > INT64_MAX)) {
    c.archives = it->get<int64_t>();
  }
  return c;
}

Result<void> connect(Args args, std::istream& in, std::ostream& out, std::ostream& err) {
  std::string configFlag, url, key, onConflict;
  FlagSet flags{"connect",
                {{"config", kConfigHelp, &configFlag},
                 {"url", "adres van Tessik", &url},
                 {"key", "Backupserver-Key (of TESSIK_BACKUP_KEY)", &key},
                 {"on-conflict", "wipe of restore, zonder te vragen", &onConflict}}};
  if (Result<std::vector<std::string>> rest = parseFlags(flags, args, err); !rest) {
    return Fail(rest.error());
  }
  // From the environment the key stays out of the process list.
  if (key.empty()) {
    const char* env = std::getenv("TESSIK_BACKUP_KEY");
    key = env != nullptr ? env : "";
  }
  if (url.empty() || key.empty()) return Fail("--url en --key (of TESSIK_BACKUP_KEY) zijn nodig");
  Result<Client> c = newClient(configFlag);
  if (!c) return Fail(c.error());
  auto send = [&](const std::string& choice) {
    nlohmann::ordered_json body = {{"url", url}, {"key", key}, {"on_conflict", choice}};
    return c->Do("POST", "/api/v1/admin/connect", JsonCompact(body));
  };
  Result<Reply> r = send(onConflict);
  if (!r) return Fail(r.error());
  // Asked after every conflict, also when --on-conflict was given; a
  // conflict in reply to the choice is not asked about again.
  if (r->status == 409) {
    Conflict cf = decodeConflict(r->body);
    out << "Deze backup server hoort bij een andere Tessik (" << cf.previousURL << ", instance "
        << cf.previousInstance << ") en heeft " << cf.archives << " archief/archieven.\n"
        << "Een backup server kan maar aan \xC3\xA9\xC3\xA9n Tessik gekoppeld zijn. Kies:\n"
        << "  1) Oude backups verwijderen en met de nieuwe instantie verbinden\n"
        << "  2) De nieuwe instantie terugzetten naar de gegevens in deze backup server "
           "(overschrijft alles daar)\n"
        << "Keuze [1/2, leeg = afbreken]: ";
    std::string choice = answer(in, out);
    if (choice == "1") {
      r = send("wipe");
    } else if (choice == "2") {
      r = send("restore");
    } else {
      return Fail(std::string(kAborted));
    }
    if (!r) return Fail(r.error());
  }
  out << TrimSpace(r->body) << '\n';
  return statusOf(r->status);
}

Handler Simple(std::string_view method, std::string_view path) {
  return [method, path](Args args, std::istream&, std::ostream& out, std::ostream& err) {
    return simple(args, out, err, method, path);
  };
}

}  // namespace

HandlerTable ClientCommands() {
  return HandlerTable{
      {"status", Simple("GET", "/api/v1/admin/status")},
      {"list", Simple("GET", "/api/v1/admin/archives")},
      {"archive", Simple("POST", "/api/v1/admin/archive")},
      {"sync", Simple("POST", "/api/v1/admin/sync")},
      {"prune", Simple("POST", "/api/v1/admin/prune")},
      {"config", Simple("GET", "/api/v1/admin/config")},
      {"disconnect", Simple("POST", "/api/v1/admin/disconnect")},
      {"actions", Simple("GET", "/api/v1/admin/actions")},
      {"set", [](Args args, std::istream&, std::ostream& out,
                 std::ostream& err) { return setConfig(args, out, err); }},
      {"delete", [](Args args, std::istream& in, std::ostream& out,
                    std::ostream& err) { return withName(args, in, out, err, false); }},
      {"rollback", [](Args args, std::istream& in, std::ostream& out,
                      std::ostream& err) { return withName(args, in, out, err, true); }},
      {"connect", connect},
      {"token", [](Args args, std::istream&, std::ostream& out,
                   std::ostream& err) { return printToken(args, out, err); }},
  };
}

}  // namespace tb::cli
