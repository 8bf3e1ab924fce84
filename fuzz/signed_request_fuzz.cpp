// Arbitrary requests at the signature check of a paired service, both on
// the endpoints only the peer calls and on the admin actions: each is let
// through exactly when an independent reading of the rules says so (the
// instance, the window of 300 s around a fixed clock, the signature over
// method, path, timestamp and body, a bearer token, the action's Signed
// flag, a signature used before on a call that changes something), a
// refusal carries its fixed status and text, and no request, let through or
// not, changes the pairing.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/time.h"
#include "config/config.h"
#include "env/forwarding.h"
#include "env/real.h"
#include "protocol/protocol.h"
#include "server/api.h"
#include "server/server.h"
#include "server/state.h"

namespace {

using tb::server::Refusal;

constexpr const char* kKey = "tbkp_fuzzsleutel";
constexpr const char* kInstance = "fuzz-instance";
constexpr int64_t kNow = 1'800'000'000;
// How many used signatures the service remembers.
constexpr std::size_t kRememberedSignatures = 16384;

[[noreturn]] void broken(const std::string& what) {
  std::fprintf(stderr, "signed requests: %s\n", what.c_str());
  std::abort();
}

struct Paired {
  std::filesystem::path dir;
  std::unique_ptr<tb::server::Server> srv;
  tb::server::State state;
  std::vector<tb::server::Action> actions;
};

Paired& paired() {
  static Paired* p = [] {
    auto* out = new Paired;
    char d[] = "/tmp/signed-request-fuzz-XXXXXX";
    if (::mkdtemp(d) == nullptr) broken("no temporary directory");
    out->dir = d;
    std::atexit([] { std::filesystem::remove_all(paired().dir); });
    out->state = {"http://127.0.0.1:9", kKey, kInstance, tb::Time::FromUnix(1'700'000'000, 0)};
    if (!tb::server::SaveState(out->dir, out->state)) broken("cannot write state.json");
    tb::config::Config cfg;
    cfg.Defaults();
    cfg.DataDir = out->dir.string();
    cfg.MinFreeMB = 0;
    // The clock stands still, so that the timestamp rule sees the same
    // instant in every run.
    struct FixedClock final : tb::env::Forwarding {
      FixedClock() : Forwarding(tb::env::Real()) {}
      tb::Time Now() override { return tb::Time::FromUnix(kNow, 0); }
    };
    static FixedClock clock;
    tb::server::Options opt;
    opt.Env = &clock;
    auto s = tb::server::Server::New(cfg, nullptr, std::move(opt));
    if (!s) broken("no server: " + s.error().Message());
    out->srv = std::move(*s);
    out->actions = tb::server::Api(*out->srv).Actions();
    return out;
  }();
  return *p;
}

// The timestamp rule read on its own: an optional sign, then only digits,
// within a signed 64-bit integer.
std::optional<int64_t> timestamp(const std::string& t) {
  std::string_view s = t;
  bool minus = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    minus = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::string signedText = (minus ? "-" : "") + std::string(s);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(signedText.data(), signedText.data() + signedText.size(), v);
  if (ec != std::errc() || end != signedText.data() + signedText.size()) return std::nullopt;
  return v;
}

// What the peer's signature check should answer.
std::optional<Refusal> expectPeer(const tb::Headers& h, const std::string& method,
                                  const std::string& path, const std::string& body) {
  if (h.Get("X-Tessik-Instance") != kInstance) return Refusal{401, "andere Tessik-instantie"};
  std::string ts = h.Get("X-Tessik-Timestamp");
  std::optional<int64_t> t = timestamp(ts);
  if (!t) return Refusal{401, "timestamp ontbreekt"};
  __int128 off = static_cast<__int128>(*t) - kNow;
  if (off > 300 || off < -300) return Refusal{401, "timestamp te oud of in de toekomst"};
  std::string want = tb::protocol::Signature(tb::protocol::SigningSecret(kKey), method, path, ts,
                                             body.substr(0, tb::server::kMaxBody));
  if (h.Get("X-Tessik-Signature") != want) return Refusal{401, "handtekening klopt niet"};
  // A call that changes something is taken once per signature; on the fixed
  // clock no verified timestamp ever grows old enough to be forgotten.
  if (method == "GET" || method == "HEAD" || path == "/api/v1/notify") return std::nullopt;
  static std::set<std::pair<int64_t, std::string>> used;
  std::pair<int64_t, std::string> key{*t, want};
  if (used.contains(key)) return Refusal{401, "handtekening al gebruikt"};
  if (used.size() >= kRememberedSignatures) {
    return Refusal{429, "te veel ondertekende verzoeken; probeer het over enkele minuten opnieuw"};
  }
  used.insert(std::move(key));
  return std::nullopt;
}

std::string show(const std::optional<Refusal>& r) {
  return r ? std::to_string(r->Status) + " " + r->Error : "allowed";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Paired& p = paired();
  FuzzedDataProvider in(data, size);

  static const char* const kMethods[] = {"GET", "POST", "PUT", "DELETE", "HEAD", "get"};
  static const char* const kNames[] = {
      "X-Tessik-Timestamp",    "X-Tessik-Signature", "X-Tessik-Instance", "X-Tessik-Protocol",
      "X-Tessik-Min-Protocol", "X-Tessik-Version",   "Authorization",     "x-tessik-signature"};
  const bool onAction = in.ConsumeBool();
  const std::size_t actionIndex = in.ConsumeIntegralInRange<std::size_t>(0, p.actions.size() - 1);
  const bool rightInstance = in.ConsumeBool();
  const bool goodTime = in.ConsumeBool();
  const int64_t offset = in.ConsumeIntegralInRange<int64_t>(-400, 400);
  const bool sign = in.ConsumeBool();
  const bool bearer = in.ConsumeBool();
  std::string method = in.ConsumeBool() ? kMethods[in.ConsumeIntegralInRange<int>(0, 5)]
                                        : in.ConsumeRandomLengthString(16);
  std::string path = in.ConsumeRandomLengthString(64);

  tb::Headers h;
  if (bearer) h.Add("Authorization", "Bearer " + p.srv->AdminToken() + "  ");
  if (rightInstance) h.Add("X-Tessik-Instance", kInstance);
  std::string ts = goodTime ? std::to_string(kNow + offset) : in.ConsumeRandomLengthString(24);
  if (goodTime || in.ConsumeBool()) h.Add("X-Tessik-Timestamp", ts);
  const int extra = in.ConsumeIntegralInRange<int>(0, 6);
  for (int i = 0; i < extra; ++i) {
    h.Add(kNames[in.ConsumeIntegralInRange<int>(0, 7)], in.ConsumeRandomLengthString(80));
  }
  std::string body = in.ConsumeRemainingBytesAsString();
  if (sign) {
    // Put first so that it is the value looked at; computed over what the
    // request will carry as its timestamp.
    tb::Headers signedHeaders;
    std::string sentTs = h.Get("X-Tessik-Timestamp");
    signedHeaders.Add(
        "X-Tessik-Signature",
        tb::protocol::Signature(tb::protocol::SigningSecret(kKey), method, path, sentTs, body));
    for (const auto& [k, v] : h.All()) signedHeaders.Add(k, v);
    h = signedHeaders;
  }

  tb::server::Request req{method, path, h, body, {}};
  std::optional<Refusal> got, want;
  if (onAction) {
    const tb::server::Action& a = p.actions[actionIndex];
    got = tb::server::Api(*p.srv).Authorize(req, a);
    std::string auth = h.Get("Authorization");
    if (auth.starts_with("Bearer ")) {
      want = bearer ? std::nullopt : std::optional<Refusal>(Refusal{401, "ongeldig token"});
    } else if (!h.Get("X-Tessik-Signature").empty()) {
      want = a.Signed ? expectPeer(h, method, path, body)
                      : std::optional<Refusal>(Refusal{403, "Tessik mag dit niet"});
    } else {
      want = Refusal{401, "admin.token, sessie of Tessik-handtekening nodig"};
    }
  } else {
    bool called = false;
    tb::server::Reply r = tb::server::Api(*p.srv).ApiSigned(req, [&](std::string_view seen) {
      called = true;
      if (seen != std::string_view(body).substr(0, tb::server::kMaxBody)) {
        broken("the endpoint got other bytes than were verified");
      }
      return tb::server::Reply::NoBody(204);
    });
    if (called) {
      if (r.Status != 204) broken("the endpoint's reply was replaced");
    } else {
      const nlohmann::ordered_json* j = r.JsonBody();
      if (j == nullptr || !j->contains("error")) broken("a refusal without an error body");
      got = Refusal{r.Status, (*j)["error"].get<std::string>()};
    }
    want = expectPeer(h, method, path, body);
  }
  if (got != want) broken("got " + show(got) + ", want " + show(want));
  if (!(p.srv->PairingState() == p.state)) broken("a request changed the pairing");
  return 0;
}
