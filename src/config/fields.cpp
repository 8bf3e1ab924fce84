#include "config/fields.h"

#include <algorithm>
#include <cerrno>

#include "base/file.h"
#include "base/text.h"
#include "config/yamlread.h"

namespace tb::config {

extern constexpr std::array<Field, 8> SettableFields{{
    {"public_url", "Publiek adres",
     "Waar Tessik deze server bereikt, bijvoorbeeld http://backup.lan:8080.", "text", false},
    {"archive_interval", "Archiefinterval",
     "Zo vaak wordt de hele kopie gecomprimeerd opgeslagen (bijvoorbeeld 24h, 12h, 7d).",
     "duration", false},
    {"retention_days", "Bewaartermijn (dagen)",
     "Archieven ouder dan dit gaan weg. 0 = nooit op leeftijd. Het nieuwste blijft altijd staan.",
     "int", false},
    {"min_free_mb", "Minimaal vrij (MB)",
     "Minder vrije schijfruimte dan dit: het oudste archief gaat weg.", "int", false},
    {"rate_limit_kib", "Downloadsnelheid (KiB/s)",
     "Zo snel wordt Tessik hoogstens gelezen. 0 = onbeperkt.", "int", false},
    {"full_sync_interval", "Volledige controle", "Ook zonder melding zo vaak alles nalopen.",
     "duration", false},
    {"min_sync_interval", "Minimale tijd tussen syncs",
     "Na een melding wacht de server minstens zo lang sinds de vorige sync.", "duration", false},
    {"listen", "Luisteradres", "Adres en poort van de webinterface en API. Geldt na een herstart.",
     "text", true},
}};

namespace {

constexpr std::string_view kSettingsHeader =
    "# Door de webinterface, API of Tessik ingesteld. Gaat boven config.yml.\n";

// The field of a key, for a const or a mutable Config.
template <class C>
auto DurationField(C& c, std::string_view key) -> decltype(&c.ArchiveInterval) {
  if (key == "archive_interval") return &c.ArchiveInterval;
  if (key == "full_sync_interval") return &c.FullSyncInterval;
  if (key == "min_sync_interval") return &c.MinSyncInterval;
  return nullptr;
}

template <class C>
auto IntField(C& c, std::string_view key) -> decltype(&c.RetentionDays) {
  if (key == "retention_days") return &c.RetentionDays;
  if (key == "min_free_mb") return &c.MinFreeMB;
  if (key == "rate_limit_kib") return &c.RateLimitKiB;
  return nullptr;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const Field& f) {
  j = nlohmann::ordered_json::object();
  j["key"] = f.Key;
  j["label"] = f.Label;
  j["help"] = f.Help;
  j["kind"] = f.Kind;
  if (f.Restart) j["restart"] = true;
}

const Field* FieldByKey(std::string_view key) {
  auto it = std::ranges::find(SettableFields, key, &Field::Key);
  return it == SettableFields.end() ? nullptr : &*it;
}

std::string Config::Get(std::string_view key) const {
  if (key == "listen") return Listen;
  if (key == "public_url") return PublicURL;
  if (key == "data_dir") return DataDir;
  if (const int64_t* n = IntField(*this, key)) return std::to_string(*n);
  if (const Duration* d = DurationField(*this, key)) return FormatDuration(*d);
  return "";
}

Result<void> Config::Set(std::string_view key, std::string_view value) {
  const Field* f = FieldByKey(key);
  if (f == nullptr) return Fail("onbekende instelling " + Quote(key));
  std::string_view v = TrimSpace(value);
  if (f->Kind == "duration") {
    Result<Duration> d = ParseDuration(v);
    if (!d) return Fail(key, d.error());
    *DurationField(*this, key) = *d;
  } else if (f->Kind == "int") {
    std::optional<int64_t> n = ParseInt64(v);
    if (!n || *n < 0) return Fail(std::string(key) + ": geef een geheel getal van 0 of meer");
    *IntField(*this, key) = *n;
  } else if (key == "listen") {
    if (!SplitHostPort(v)) return Fail("listen: verwacht host:poort, bijvoorbeeld 0.0.0.0:8080");
    Listen = v;
  } else {  // public_url; the scheme is checked by Validate
    while (v.ends_with('/')) v.remove_suffix(1);
    PublicURL = v;
  }
  return {};
}

Result<void> Config::Apply(const Overlay& overlay) {
  Config copy = *this;
  for (const auto& [key, value] : overlay) {  // a std::map iterates in byte order
    TB_TRY(copy.Set(key, value));
  }
  TB_TRY(copy.Validate());
  *this = std::move(copy);
  return {};
}

Result<Overlay> LoadSettings(const std::filesystem::path& dataDir) {
  Result<std::string> text = ReadFile(dataDir / kSettingsFile);
  if (!text) {
    if (ErrnoOf(text.error()) == ENOENT) return Overlay{};
    return Fail(text.error());
  }
  auto fail = [](const Error& e) { return Fail(kSettingsFile, e); };
  Result<YAML::Node> root = yaml::Parse(*text);
  if (!root) return fail(root.error());
  Overlay out;
  Result<void> r =
      yaml::ForEachPair(*root, [&](const std::string& key, const YAML::Node& v) -> Result<void> {
        if (v.IsNull()) {
          out[key] = "";
        } else if (v.IsScalar()) {
          out[key] = v.Scalar();
        } else {
          return Fail(yaml::Line(v) + ": " + key + ": verwacht een tekst");
        }
        return {};
      });
  if (!r) return fail(r.error());
  return out;
}

Result<void> SaveSettings(const std::filesystem::path& dataDir, const Overlay& overlay) {
  Result<std::string> body = yaml::EmitStringMap(overlay);
  if (!body) return Fail(kSettingsFile, body.error());
  return WriteFileAtomic(dataDir / kSettingsFile, std::string(kSettingsHeader) + *body, 0600);
}

}  // namespace tb::config
