#include "config/table.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "apppaths/apppaths.h"
#include "base/text.h"
#include "config/fields.h"

namespace tb::config {

using namespace std::chrono_literals;

namespace detail {

namespace {

Result<std::string> listenRule(std::string_view v) {
  if (!SplitHostPort(v)) return Fail("listen: verwacht host:poort, bijvoorbeeld 0.0.0.0:8080");
  return std::string(v);
}

constexpr std::string_view kNoHost =
    "public_url moet een host bevatten, bijvoorbeeld http://backup.lan:8080";

bool isWebAddress(std::string_view v) {
  return v.starts_with("http://") || v.starts_with("https://");
}

// Whether an http or https address names a host. Only that is asked here: a
// full URL parser would also refuse what the service has always accepted
// (blanks, an odd port), and so refuse more than an address without a host.
bool namesHost(std::string_view url) {
  std::string_view authority = url.substr(url.find("://") + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  // What is left is host[:port], an IPv6 host in brackets.
  return !authority.empty() && !authority.starts_with(':') && !authority.starts_with("[]");
}

// The scheme is checked by Validate, which sees the record as a whole.
Result<std::string> publicURLRule(std::string_view v) {
  std::string_view kept = v;
  while (kept.ends_with('/')) kept.remove_suffix(1);
  // http:// alone would be kept as "http:", which the scheme rule then
  // refuses for a cause the value does not show.
  if (isWebAddress(v) && !isWebAddress(kept)) return Fail(std::string(kNoHost));
  return std::string(kept);
}

// The peer is told where to reach this server; an address without a host
// cannot lead it anywhere. Any other scheme is the scheme rule's concern.
Result<void> publicURLWorks(std::string_view v) {
  if (isWebAddress(v) && !namesHost(v)) return Fail(std::string(kNoHost));
  return {};
}

std::string defaultListen() {
  return std::string(kDefaultListen);
}

std::string defaultDataDir() {
  return apppaths::DataDir(kUnixDataDir, kAppFolder);
}

constexpr std::string (*kNoText)() = nullptr;

}  // namespace

extern constexpr std::array<Setting, 9> kSettings{{
    {.key = "listen",
     .member = &Config::Listen,
     .fallback = defaultListen,
     .form = 7,
     .label = "Luisteradres",
     .help = "Adres en poort van de webinterface en API. Geldt na een herstart.",
     .restart = true,
     .rule = listenRule},
    {.key = "public_url",
     .member = &Config::PublicURL,
     .fallback = kNoText,
     .form = 0,
     .label = "Publiek adres",
     .help = "Waar Tessik deze server bereikt, bijvoorbeeld http://backup.lan:8080.",
     .rule = publicURLRule,
     .works = publicURLWorks,
     .comment = "Waar Tessik deze server bereikt (meldingen, archieflijst, rollback).",
     .example = "http://backup.lan:8080"},
    {.key = "data_dir",
     .member = &Config::DataDir,
     .fallback = defaultDataDir,
     .example = kUnixDataDir},
    {.key = "archive_interval",
     .member = &Config::ArchiveInterval,
     .fallback = Duration{24h},
     .form = 1,
     .label = "Archiefinterval",
     .help = "Zo vaak wordt de hele kopie gecomprimeerd opgeslagen (bijvoorbeeld 24h, 12h, 7d).",
     .comment = "Zo vaak wordt de hele kopie gecomprimeerd opgeslagen. Standaard dagelijks."},
    {.key = "retention_days",
     .member = &Config::RetentionDays,
     .fallback = int64_t{30},
     .negativeIsZero = true,
     .form = 2,
     .label = "Bewaartermijn (dagen)",
     .help = "Archieven ouder dan dit gaan weg. 0 = nooit op leeftijd. Het nieuwste blijft altijd "
             "staan.",
     .comment = "Archieven ouder dan dit gaan weg (0 = nooit op leeftijd). Het nieuwste blijft."},
    // A negative floor is passed on unchanged.
    {.key = "min_free_mb",
     .member = &Config::MinFreeMB,
     .fallback = int64_t{1024},
     .form = 3,
     .label = "Minimaal vrij (MB)",
     .help = "Minder vrije schijfruimte dan dit: het oudste archief gaat weg.",
     .comment = "Minder vrije ruimte dan dit: het oudste archief gaat weg."},
    {.key = "rate_limit_kib",
     .member = &Config::RateLimitKiB,
     .fallback = int64_t{1024},
     .negativeIsZero = true,
     .form = 4,
     .label = "Downloadsnelheid (KiB/s)",
     .help = "Zo snel wordt Tessik hoogstens gelezen. 0 = onbeperkt.",
     .comment = "Downloadsnelheid van Tessik in KiB/s, zodat Tessik er geen last van heeft."},
    {.key = "full_sync_interval",
     .member = &Config::FullSyncInterval,
     .fallback = Duration{1h},
     .form = 5,
     .label = "Volledige controle",
     .help = "Ook zonder melding zo vaak alles nalopen.",
     .comment = "Ook zonder melding zo vaak alles nalopen."},
    {.key = "min_sync_interval",
     .member = &Config::MinSyncInterval,
     .fallback = Duration{10s},
     .form = 6,
     .label = "Minimale tijd tussen syncs",
     .help = "Na een melding wacht de server minstens zo lang sinds de vorige sync.",
     .comment = "Minimale tijd tussen twee syncs na meldingen."},
}};

extern constexpr std::array<Key<Offsite>, 11> kOffsiteKeys{{
    {.key = "endpoint", .member = &Offsite::Endpoint},
    {.key = "region", .member = &Offsite::Region},
    {.key = "bucket", .member = &Offsite::Bucket},
    {.key = "path_style", .member = &Offsite::PathStyle},
    {.key = "prefix", .member = &Offsite::Prefix},
    {.key = "access_key_id", .member = &Offsite::AccessKeyID},
    {.key = "secret_access_key_file", .member = &Offsite::SecretAccessKeyFile},
    {.key = "retention_days", .member = &Offsite::RetentionDays},
    {.key = "age_recipients", .member = &Offsite::AgeRecipients},
    {.key = "object_lock_days", .member = &Offsite::ObjectLockDays},
    // Ignoring it would leave the secret in a file that is not meant to
    // hold one, and the start would fail later with a message about the
    // secret's file.
    {.key = "secret_access_key",
     .member = std::monostate{},
     .refusal = "wordt niet gelezen; zet de sleutel in een eigen bestand en noem dat bij "
                "offsite.secret_access_key_file"},
}};

extern constexpr std::array<Key<Guard>, 1> kGuardKeys{{
    {.key = "keep_days", .member = &Guard::KeepDays},
}};

extern constexpr std::array<Key<TLS>, 3> kTLSKeys{{
    {.key = "cert_file", .member = &TLS::CertFile},
    {.key = "key_file", .member = &TLS::KeyFile},
    {.key = "ca_file", .member = &TLS::CAFile},
}};

namespace {

constexpr bool wellFormed() {
  std::array<int, 8> seen{};  // how often each form position is taken
  for (const Setting& s : kSettings) {
    if (s.member.index() != s.fallback.index()) return false;
    bool settable = s.form >= 0;
    if (settable != !s.label.empty() || settable != !s.help.empty()) return false;
    if (s.rule != nullptr && (!settable || s.member.index() != 0)) return false;
    if (s.works != nullptr && (!settable || s.member.index() != 0)) return false;
    if (settable && (s.form >= static_cast<int>(seen.size()) || seen[s.form]++ != 0)) return false;
  }
  return std::ranges::count(seen, 1) == static_cast<long>(seen.size());
}
static_assert(wellFormed(),
              "a default differs in kind from its setting, a form row is incomplete, a text "
              "check sits on a row that is no settable text, or the form positions are not "
              "each of 0 to 7 once");

// A key is named once, and a row gives a refusal exactly when it has no
// field to fill.
template <class R, std::size_t N>
constexpr bool keysWellFormed(const std::array<Key<R>, N>& keys) {
  for (std::size_t i = 0; i < N; ++i) {
    if (keys[i].key.empty() || (keys[i].member.index() == 0) == keys[i].refusal.empty()) {
      return false;
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (keys[j].key == keys[i].key) return false;
    }
  }
  return true;
}
static_assert(keysWellFormed(kOffsiteKeys), "an offsite key is named twice or lacks its refusal");
static_assert(keysWellFormed(kGuardKeys), "a guard key is named twice or lacks its refusal");
static_assert(keysWellFormed(kTLSKeys), "a tls key is named twice or lacks its refusal");

constexpr std::array<std::string_view, 3> kKindNames = {"text", "int", "duration"};

constexpr std::array<Field, 8> makeFields() {
  std::array<Field, 8> out{};
  for (const Setting& s : kSettings) {
    if (s.form < 0) continue;
    out[s.form] = Field{.Key = s.key,
                        .Label = s.label,
                        .Help = s.help,
                        .Kind = kKindNames[s.member.index()],
                        .Restart = s.restart};
  }
  return out;
}

// The default as the example configuration shows it.
std::string defaultText(const Setting& s) {
  return std::visit(Overload{
                        [](std::string (*f)()) { return f == nullptr ? std::string() : f(); },
                        [](int64_t n) { return std::to_string(n); },
                        [](Duration d) { return FormatDuration(d); },
                    },
                    s.fallback);
}

}  // namespace

const Setting* SettingByKey(std::string_view key) {
  auto it = std::ranges::find(kSettings, key, &Setting::key);
  return it == kSettings.end() ? nullptr : &*it;
}

void FillDefault(const Setting& s, Config& c) {
  std::visit(Overload{
                 [&](std::string Config::*m) {
                   auto f = std::get<std::string (*)()>(s.fallback);
                   if ((c.*m).empty() && f != nullptr) c.*m = f();
                 },
                 [&](int64_t Config::*m) {
                   if (c.*m == 0) c.*m = std::get<int64_t>(s.fallback);
                   if (s.negativeIsZero && c.*m < 0) c.*m = 0;
                 },
                 [&](Duration Config::*m) {
                   if (c.*m == Duration{0}) c.*m = std::get<Duration>(s.fallback);
                 },
             },
             s.member);
}

}  // namespace detail

extern constexpr std::array<Field, 8> SettableFields = detail::makeFields();

std::string_view ExampleConfig() {
  static const std::string text = [] {
    std::string out = "# tessik-backup. Kopieer naar /etc/tessik-backup/config.yml.\n";
    for (const detail::Setting& s : detail::kSettings) {
      if (!s.comment.empty()) out.append("# ").append(s.comment).append("\n");
      out.append(s.key).append(": ");
      out.append(s.example.empty() ? detail::defaultText(s) : std::string(s.example)).append("\n");
    }
    return out;
  }();
  return text;
}

}  // namespace tb::config
