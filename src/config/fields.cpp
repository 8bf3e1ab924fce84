#include "config/fields.h"

#include <algorithm>
#include <cerrno>
#include <variant>

#include "base/file.h"
#include "base/text.h"
#include "config/decode.h"
#include "config/table.h"
#include "config/yamlread.h"

namespace tb::config {

namespace {

constexpr std::string_view kSettingsHeader =
    "# Door de webinterface, API of Tessik ingesteld. Gaat boven config.yml.\n";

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
  const detail::Setting* s = detail::SettingByKey(key);
  if (s == nullptr) return "";
  return std::visit(detail::Overload{
                        [&](std::string Config::*m) { return this->*m; },
                        [&](int64_t Config::*m) { return std::to_string(this->*m); },
                        [&](Duration Config::*m) { return FormatDuration(this->*m); },
                    },
                    s->member);
}

Result<void> Config::Set(std::string_view key, std::string_view value) {
  const detail::Setting* s = detail::SettingByKey(key);
  if (s == nullptr || s->form < 0) return Fail("onbekende instelling " + Quote(key));
  std::string_view v = TrimSpace(value);
  return std::visit(detail::Overload{
                        [&](std::string Config::*m) -> Result<void> {
                          if (s->rule == nullptr) {
                            this->*m = v;
                            return {};
                          }
                          Result<std::string> text = s->rule(v);
                          if (!text) return Fail(text.error());
                          this->*m = std::move(*text);
                          return {};
                        },
                        [&](int64_t Config::*m) -> Result<void> {
                          std::optional<int64_t> n = ParseInt64(v);
                          if (!n || *n < 0)
                            return Fail(std::string(key) + ": geef een geheel getal van 0 of meer");
                          this->*m = *n;
                          return {};
                        },
                        [&](Duration Config::*m) -> Result<void> {
                          Result<Duration> d = ParseDuration(v);
                          if (!d) return Fail(key, d.error());
                          this->*m = *d;
                          return {};
                        },
                    },
                    s->member);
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

namespace {

// Whether text can stand in the overlay: its writer takes it (a file may
// hold bytes that are not UTF-8), and the next start, which reads it through
// Set, gets that same text back.
bool Storable(const Config& c, std::string_view key, const std::string& text) {
  if (!yaml::EmitStringMap({{std::string(key), text}})) return false;
  Config probe = c;
  return probe.Set(key, text) && probe.Get(key) == text;
}

}  // namespace

Result<Changed> Change(const Config& running, const Overlay& stored, const Overlay& in) {
  Changed out{.Running = running, .Settings = stored};
  Config& next = out.Running;
  for (const auto& [key, value] : in) {  // a std::map iterates in byte order
    std::string_view v = TrimSpace(value);
    // The settings form sends every field, so a value the file gave and the
    // rules below would refuse must not block a change of another field.
    if (std::string was = running.Get(key); FieldByKey(key) != nullptr && v == TrimSpace(was)) {
      continue;
    }
    TB_TRY(next.Set(key, value));
    if (auto works = detail::SettingByKey(key)->works; works != nullptr) {
      TB_TRY(works(v));
    }
  }
  TB_TRY(next.Validate());

  for (const auto& [key, value] : in) {
    std::string now = next.Get(key);
    if (now != running.Get(key) || Storable(running, key, now)) {
      out.Settings[key] = std::move(now);
    } else {
      // Pinned in the overlay, this value would fail the save or stop the
      // next start; left out, that start takes it from the file as this one
      // did.
      out.Settings.erase(key);
    }
  }
  for (const detail::Setting& s : detail::kSettings) {
    if (!s.restart) continue;
    if (in.contains(std::string(s.key)) && next.Get(s.key) != running.Get(s.key)) {
      out.Restart = true;
    }
    // The running process keeps its value until it is restarted, while the
    // overlay already holds the new one.
    std::visit([&](auto Config::*m) { next.*m = running.*m; }, s.member);
  }
  return out;
}

std::vector<Flaw> Flaws(const Config& c) {
  std::vector<Flaw> out;
  for (const Field& f : SettableFields) {
    auto works = detail::SettingByKey(f.Key)->works;
    if (works == nullptr) continue;
    if (Result<void> r = works(TrimSpace(c.Get(f.Key))); !r) out.push_back({f.Key, r.error()});
  }
  return out;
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
  Result<void> r = yaml::ForEachPair(*root, "", [&](const yaml::Pair& p) -> Result<void> {
    std::string value;
    TB_TRY(detail::DecodeText(p.value, p.key, value));
    out[p.key] = std::move(value);
    return {};
  });
  if (!r) return fail(r.error());
  return out;
}

Result<void> SaveSettings(const std::filesystem::path& dataDir, const Overlay& overlay, Env* env) {
  Result<std::string> body = yaml::EmitStringMap(overlay);
  if (!body) return Fail(kSettingsFile, body.error());
  TB_TRY(WriteFileAtomic(dataDir / kSettingsFile, std::string(kSettingsHeader) + *body, 0600, env));
  // The caller answers "saved" and applies the values once this returns, so
  // the rename must be on stable storage too, not only the file's bytes.
  return SyncDir(dataDir);
}

}  // namespace tb::config
