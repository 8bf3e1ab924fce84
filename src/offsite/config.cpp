#include "offsite/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"
#include "base/file.h"
#include "base/text.h"
#include "offsite/age.h"

namespace tb::offsite {

namespace {

// Ten years.
constexpr int64_t kMaxLockDays = 3650;

// A secret is a short line; anything longer is the wrong file.
constexpr std::size_t kSecretCap = 4096;

bool printable(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

bool hasControl(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Letters, digits and the few signs that a region, a bucket or a key id
// consists of; nothing that the URL, the host name or the signature's
// credential scope ("key/date/region/s3/...") would read as a separator.
bool word(std::string_view s, std::string_view extra) {
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              extra.find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

Error invalid(std::string_view field) {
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
  if (authority.empty() || !printable(authority) || !printable(path) ||
      authority.find_first_of("@?#") != std::string_view::npos ||
      path.find_first_of("?#") != std::string_view::npos) {
    return Fail(invalid("endpoint"));
  }
  out.Authority = std::string(authority);
  out.BasePath = std::string(path);
  return out;
}

Result<void> Validate(const Config& cfg) {
  auto missing = [](std::string_view field) {
    return Fail("offsite." + std::string(field) + " ontbreekt");
  };
  if (cfg.Endpoint.empty()) return missing("endpoint");
  TB_TRY(ParseEndpoint(cfg.Endpoint));
  if (cfg.Region.empty()) return missing("region");
  if (!word(cfg.Region, "-_")) return Fail(invalid("region"));
  if (cfg.Bucket.empty()) return missing("bucket");
  if (!word(cfg.Bucket, "-_.")) return Fail(invalid("bucket"));
  // Any text that a key may begin with; the client encodes it. A leading
  // "/" would make an empty path segment that storages treat differently.
  if (hasControl(cfg.Prefix) || cfg.Prefix.starts_with('/')) return Fail(invalid("prefix"));
  if (cfg.AccessKeyID.empty()) return missing("access_key_id");
  if (!word(cfg.AccessKeyID, "-_.+=")) return Fail(invalid("access_key_id"));
  if (cfg.SecretAccessKeyFile.empty()) return missing("secret_access_key_file");
  for (std::size_t i = 0; i < cfg.AgeRecipients.size(); ++i) {
    // Named by position: a secret key given by mistake must not be shown.
    if (Result<age::Recipient> r = age::ParseRecipient(cfg.AgeRecipients[i]); !r) {
      return Fail("offsite.age_recipients: ontvanger " + std::to_string(i + 1), r.error());
    }
  }
  // Compliance mode cannot be shortened or lifted by anyone: a typo of a
  // few zeros would hold the owner to the storage's bill for decades.
  if (cfg.ObjectLockDays < 0 || cfg.ObjectLockDays > kMaxLockDays) {
    return Fail("offsite.object_lock_days moet tussen 1 en " + std::to_string(kMaxLockDays) +
                " liggen");
  }
  return {};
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
  if (!printable(secret)) return Fail(field + " bevat ongeldige tekens");
  return secret;
}

Result<Settings> Load(const Config& cfg) {
  TB_TRY(Validate(cfg));
  Result<std::string> secret = LoadSecret(cfg);
  if (!secret) return Fail(secret.error());
  return Settings{cfg, std::move(*secret)};
}

}  // namespace tb::offsite
