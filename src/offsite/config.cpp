#include "offsite/config.h"

#include <fcntl.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <exception>
#include <set>

#include "base/fd.h"
#include "base/file.h"
#include "base/text.h"

namespace tb::offsite {

namespace {

// A secret is a short line; anything longer is the wrong file.
constexpr std::size_t kSecretCap = 4096;

std::string Line(const YAML::Node& n) {
  return "regel " + std::to_string(n.Mark().line + 1);
}

Error Field(const YAML::Node& n, std::string_view key, std::string_view what) {
  return Error(Line(n) + ": offsite." + std::string(key) + ": " + std::string(what));
}

Result<void> DecodeText(const std::string& key, const YAML::Node& v, std::string& out) {
  if (v.IsNull()) {
    out.clear();
    return {};
  }
  if (!v.IsScalar()) return Fail(Field(v, key, "verwacht een tekst"));
  out = v.Scalar();
  return {};
}

Result<void> DecodeBool(const std::string& key, const YAML::Node& v, bool& out) {
  if (v.IsNull()) {
    out = false;
    return {};
  }
  if (v.IsScalar() && v.Tag() == "?") {
    const std::string& s = v.Scalar();
    if (s == "true" || s == "True" || s == "TRUE") {
      out = true;
      return {};
    }
    if (s == "false" || s == "False" || s == "FALSE") {
      out = false;
      return {};
    }
  }
  return Fail(Field(v, key, "verwacht true of false"));
}

Result<void> DecodeInt(const std::string& key, const YAML::Node& v, int64_t& out) {
  if (v.IsNull()) {
    out = 0;
    return {};
  }
  std::optional<int64_t> n;
  if (v.IsScalar() && (v.Tag() == "?" || v.Tag() == "tag:yaml.org,2002:int")) {
    n = ParseInt64(v.Scalar());
  }
  if (!n) return Fail(Field(v, key, "verwacht een geheel getal"));
  out = *n;
  return {};
}

Result<void> Decode(const YAML::Node& m, Config& c) {
  if (!m.IsMap()) return Fail(Line(m) + ": offsite: verwacht regels van de vorm sleutel: waarde");
  std::set<std::string> seen;
  for (const auto& pair : m) {
    const YAML::Node k = pair.first;
    const YAML::Node v = pair.second;
    if (!k.IsScalar()) return Fail(Line(k) + ": offsite: een sleutel moet een tekst zijn");
    const std::string key = k.Scalar();
    if (!seen.insert(key).second) {
      return Fail(Line(k) + ": offsite: sleutel " + Quote(key) + " komt twee keer voor");
    }
    if (key == "endpoint") {
      TB_TRY(DecodeText(key, v, c.Endpoint));
    } else if (key == "region") {
      TB_TRY(DecodeText(key, v, c.Region));
    } else if (key == "bucket") {
      TB_TRY(DecodeText(key, v, c.Bucket));
    } else if (key == "path_style") {
      TB_TRY(DecodeBool(key, v, c.PathStyle));
    } else if (key == "prefix") {
      TB_TRY(DecodeText(key, v, c.Prefix));
    } else if (key == "access_key_id") {
      TB_TRY(DecodeText(key, v, c.AccessKeyID));
    } else if (key == "secret_access_key_file") {
      TB_TRY(DecodeText(key, v, c.SecretAccessKeyFile));
    } else if (key == "retention_days") {
      TB_TRY(DecodeInt(key, v, c.RetentionDays));
    } else if (key == "secret_access_key") {
      // Ignoring it would leave the secret in a file that is not meant to
      // hold one and fail later with a message about the file.
      return Fail(Line(k) +
                  ": offsite.secret_access_key wordt niet gelezen; zet de sleutel in een "
                  "eigen bestand en noem dat bij offsite.secret_access_key_file");
    }
    // Other keys are ignored, as in the rest of the file.
  }
  return {};
}

bool Printable(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

bool HasControl(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Letters, digits and the few signs that a region, a bucket or a key id
// consists of; nothing that the URL, the host name or the signature's
// credential scope ("key/date/region/s3/...") would read as a separator.
bool Word(std::string_view s, std::string_view extra) {
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              extra.find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

Error Invalid(std::string_view field) {
  return Error("offsite." + std::string(field) + " is ongeldig");
}

}  // namespace

Result<Endpoint> ParseEndpoint(std::string_view e) {
  Endpoint out;
  if (e.starts_with("https://")) {
    out.Scheme = "https";
  } else if (e.starts_with("http://")) {
    out.Scheme = "http";
  } else {
    return Fail("offsite.endpoint moet met http:// of https:// beginnen");
  }
  std::string_view rest = e.substr(out.Scheme.size() + 3);
  std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash);
  while (path.ends_with('/')) path.remove_suffix(1);
  // No user part, query or fragment: the signature covers the host and the
  // path exactly as sent.
  if (authority.empty() || !Printable(authority) || !Printable(path) ||
      authority.find_first_of("@?#") != std::string_view::npos ||
      path.find_first_of("?#") != std::string_view::npos) {
    return Fail(Invalid("endpoint"));
  }
  out.Authority = std::string(authority);
  out.BasePath = std::string(path);
  return out;
}

Result<void> Config::Validate() const {
  auto missing = [](std::string_view field) {
    return Fail("offsite." + std::string(field) + " ontbreekt");
  };
  if (Endpoint.empty()) return missing("endpoint");
  TB_TRY(ParseEndpoint(Endpoint));
  if (Region.empty()) return missing("region");
  if (!Word(Region, "-_")) return Fail(Invalid("region"));
  if (Bucket.empty()) return missing("bucket");
  if (!Word(Bucket, "-_.")) return Fail(Invalid("bucket"));
  // Any text that a key may begin with; the client encodes it. A leading
  // "/" would make an empty path segment that storages treat differently.
  if (HasControl(Prefix) || Prefix.starts_with('/')) return Fail(Invalid("prefix"));
  if (AccessKeyID.empty()) return missing("access_key_id");
  if (!Word(AccessKeyID, "-_.+=")) return Fail(Invalid("access_key_id"));
  if (SecretAccessKeyFile.empty()) return missing("secret_access_key_file");
  return {};
}

Result<std::optional<Config>> ParseText(std::string_view text) {
  try {
    YAML::Node root;
    try {
      root = YAML::Load(std::string(text));
    } catch (const YAML::Exception& e) {
      return Fail("regel " + std::to_string(e.mark.line + 1) + ", kolom " +
                  std::to_string(e.mark.column + 1) + ": " + e.msg);
    }
    if (!root.IsMap()) return std::optional<Config>();
    // The first "offsite" key: the configuration loader refuses a file that
    // names a key twice before this is read.
    for (const auto& pair : root) {
      const YAML::Node k = pair.first;
      if (!k.IsScalar() || k.Scalar() != "offsite") continue;
      const YAML::Node v = pair.second;
      if (v.IsNull()) return std::optional<Config>();
      Config c;
      TB_TRY(Decode(v, c));
      return std::optional<Config>(std::move(c));
    }
    return std::optional<Config>();
  } catch (const std::exception& e) {
    return Fail(std::string("offsite: ") + e.what());
  }
}

Result<std::optional<Config>> Parse(const std::string& path) {
  Result<std::string> text = ReadFile(path);
  if (!text) {
    if (ErrnoOf(text.error()) == ENOENT) return std::optional<Config>();
    return Fail(text.error());
  }
  Result<std::optional<Config>> c = ParseText(*text);
  if (!c) return Fail(path, c.error());
  return c;
}

Result<std::string> LoadSecret(const Config& cfg) {
  const std::string field = "offsite.secret_access_key_file";
  const std::string& path = cfg.SecretAccessKeyFile;
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    return Fail(field + " is niet leesbaar", SysError("open", path, errno));
  }
  std::string buf(kSecretCap + 1, '\0');
  std::size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::read(fd.get(), buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(field + " is niet leesbaar", SysError("read", path, errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kSecretCap) return Fail(field + " is te groot");
  buf.resize(got);
  std::string secret(TrimSpace(buf));
  if (secret.empty()) return Fail(field + " is leeg");
  // Blanks inside, control characters: a wrong file or a damaged one.
  if (!Printable(secret)) return Fail(field + " bevat ongeldige tekens");
  return secret;
}

Result<std::optional<Settings>> Load(const std::string& path) {
  Result<std::optional<Config>> c = Parse(path);
  if (!c) return Fail(c.error());
  if (!c->has_value()) return std::optional<Settings>();
  TB_TRY((*c)->Validate());
  Result<std::string> secret = LoadSecret(**c);
  if (!secret) return Fail(secret.error());
  return std::optional<Settings>(Settings{std::move(**c), std::move(*secret)});
}

}  // namespace tb::offsite
