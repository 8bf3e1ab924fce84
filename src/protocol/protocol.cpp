#include "protocol/protocol.h"

#include <openssl/crypto.h>

#include <limits>

#include "base/hash.h"
#include "base/text.h"

namespace tb::protocol {

namespace {

using Json = nlohmann::json;

// ---- Lenient JSON field readers ----
// Absent keys and null values leave the target as it is; a value of the wrong
// type gives the text of the complaint (without the "json: " prefix).

std::string fieldError(std::string_view key, std::string_view what) {
  return "veld " + Quote(key) + ": " + std::string(what);
}

const Json* field(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

std::optional<std::string> readString(const Json& obj, const char* key, std::string& out) {
  const Json* v = field(obj, key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_string()) return fieldError(key, "tekst verwacht");
  out = v->get<std::string>();
  return std::nullopt;
}

std::optional<std::string> readBool(const Json& obj, const char* key, bool& out) {
  const Json* v = field(obj, key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_boolean()) return fieldError(key, "waarheidswaarde verwacht");
  out = v->get<bool>();
  return std::nullopt;
}

// Only integers written without fraction or exponent are accepted, as the
// peer writes them; 1.0 or 1e3 are refused like any other wrong type.
std::optional<std::string> readInt64(const Json& obj, const char* key, int64_t& out) {
  const Json* v = field(obj, key);
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return fieldError(key, "getal buiten bereik");
    }
    out = static_cast<int64_t>(u);
    return std::nullopt;
  }
  if (!v->is_number_integer()) return fieldError(key, "geheel getal verwacht");
  out = v->get<int64_t>();
  return std::nullopt;
}

std::optional<std::string> readUint32(const Json& obj, const char* key, uint32_t& out) {
  const Json* v = field(obj, key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_number_unsigned() || v->get<uint64_t>() > std::numeric_limits<uint32_t>::max()) {
    return fieldError(key, "geheel getal van 0 tot 4294967295 verwacht");
  }
  out = static_cast<uint32_t>(v->get<uint64_t>());
  return std::nullopt;
}

std::optional<std::string> readEntry(const Json& j, Entry& e) {
  if (!j.is_object()) return "object verwacht";
  if (auto err = readString(j, "path", e.Path)) return err;
  if (auto err = readInt64(j, "size", e.Size)) return err;
  if (auto err = readInt64(j, "mtime", e.MTime)) return err;
  if (auto err = readUint32(j, "mode", e.Mode)) return err;
  if (auto err = readString(j, "sha256", e.SHA256)) return err;
  return std::nullopt;
}

std::unexpected<Error> jsonFail(std::string_view text) {
  return Fail("json: " + std::string(text));
}

// Whole Unix seconds a signed timestamp may lie from now, bounds included.
constexpr int64_t kWindowSeconds = 300;

// Whether the instant ts seconds after 1970 lies within the window around
// now. Works on the integer seconds so that no value of ts can overflow.
bool inWindow(int64_t ts, Time now) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t sec = now.UnixSeconds();
  // ts <= now + window: ts is whole, so the fraction of now never matters.
  int64_t hi = sec > kMax - kWindowSeconds ? kMax : sec + kWindowSeconds;
  // ts >= now - window: with a fraction in now, ts must reach the next second.
  int64_t lo = sec < kMin + kWindowSeconds ? kMin : sec - kWindowSeconds;
  if (now.Nanos() > 0) {
    if (lo == kMax) return false;
    ++lo;
  }
  return ts >= lo && ts <= hi;
}

}  // namespace

// ---- Info ----

nlohmann::ordered_json ToJson(const Info& i) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["instance_id"] = i.InstanceID;
  j["base_url"] = i.BaseURL;
  j["server_url"] = i.ServerURL;
  j["server_id"] = i.ServerID;
  j["has_storage"] = i.HasStorage;
  j["protocol"] = i.Protocol;
  j["min_protocol"] = i.MinProtocol;
  j["version"] = i.Version;
  return j;
}

Result<Info> InfoFromJson(const nlohmann::json& j) {
  Info i;
  if (j.is_null()) return i;
  if (!j.is_object()) return jsonFail("object verwacht");
  for (auto err :
       {readString(j, "instance_id", i.InstanceID), readString(j, "base_url", i.BaseURL),
        readString(j, "server_url", i.ServerURL), readString(j, "server_id", i.ServerID),
        readBool(j, "has_storage", i.HasStorage), readInt64(j, "protocol", i.Protocol),
        readInt64(j, "min_protocol", i.MinProtocol), readString(j, "version", i.Version)}) {
    if (err) return jsonFail(*err);
  }
  return i;
}

// ---- Signing ----

std::string SigningSecret(std::string_view key) {
  std::string data(SigningLabel);
  data.append(key);
  return Sha256Hex(data);
}

std::string Signature(std::string_view secret, std::string_view method, std::string_view path,
                      std::string_view timestamp, std::string_view body) {
  std::string text;
  text.reserve(method.size() + path.size() + timestamp.size() + 67);
  for (char c : method) {
    text.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  text.push_back('\n');
  text.append(path);
  text.push_back('\n');
  text.append(timestamp);
  text.push_back('\n');
  text.append(Sha256Hex(body));
  return HmacSha256Hex(secret, text);
}

Result<void> Verify(const RequestView& req, std::string_view secret, std::string_view body,
                    Time now) {
  std::string stamp = req.headers.Get("X-Tessik-Timestamp");
  std::optional<int64_t> ts = ParseInt64(stamp);
  if (!ts) return Fail("timestamp ontbreekt");
  if (!inWindow(*ts, now)) return Fail("timestamp te oud of in de toekomst");
  std::string want = Signature(secret, req.method, req.path, stamp, body);
  std::string got = req.headers.Get("X-Tessik-Signature");
  if (got.size() != want.size() || CRYPTO_memcmp(got.data(), want.data(), want.size()) != 0) {
    return Fail("handtekening klopt niet");
  }
  return {};
}

// ---- Manifest ----

nlohmann::ordered_json ToJson(const Entry& e) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["path"] = e.Path;
  j["size"] = e.Size;
  j["mtime"] = e.MTime;
  j["mode"] = e.Mode;
  if (!e.SHA256.empty()) j["sha256"] = e.SHA256;
  return j;
}

nlohmann::ordered_json ToJson(const Manifest& m) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["instance_id"] = m.Instance;
  j["created_at"] = FormatRFC3339(m.CreatedAt);
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  for (const Entry& e : m.Files) files.push_back(ToJson(e));
  j["files"] = std::move(files);
  return j;
}

Result<Entry> EntryFromJson(const nlohmann::json& j) {
  Entry e;
  if (j.is_null()) return e;
  if (auto err = readEntry(j, e)) return jsonFail(*err);
  return e;
}

Result<Manifest> ManifestFromJson(const nlohmann::json& j) {
  Manifest m;
  if (j.is_null()) return m;
  if (!j.is_object()) return jsonFail("object verwacht");
  if (auto err = readString(j, "instance_id", m.Instance)) return jsonFail(*err);
  std::string created;
  if (auto err = readString(j, "created_at", created)) return jsonFail(*err);
  if (field(j, "created_at") != nullptr) {
    Result<Time> t = ParseRFC3339(created);
    if (!t) return Fail(Error::Wrap("json: veld \"created_at\"", t.error()));
    m.CreatedAt = *t;
  }
  const Json* files = field(j, "files");
  if (files == nullptr) return m;
  if (!files->is_array()) return jsonFail(fieldError("files", "lijst verwacht"));
  m.Files.reserve(files->size());
  for (std::size_t i = 0; i < files->size(); ++i) {
    Entry e;
    // A null element stays a zero entry, as an absent key does elsewhere.
    if (!(*files)[i].is_null()) {
      if (auto err = readEntry((*files)[i], e)) {
        return jsonFail("files[" + std::to_string(i) + "]: " + *err);
      }
    }
    m.Files.push_back(std::move(e));
  }
  return m;
}

}  // namespace tb::protocol
