#pragma once

// The peer protocol: versions and compatibility, request signing, logical
// paths and the manifest. Everything here is pure and thread-safe.

#include <cstdint>
#include <istream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/time.h"
#include "protocol/entries.h"
#include "protocol/headers.h"
#include "protocol/logical.h"

namespace tb::protocol {

// ---- Versions and compatibility -------------------------------------------

// Build settings (CMake cache variables TB_PROTOCOL, TB_MIN_PROTOCOL).
extern const std::string_view ProtocolText;
extern const std::string_view MinProtocolText;

// The build's values read leniently: a malformed text or a value below 1
// counts as 1.
int64_t Protocol();
int64_t MinProtocol();  // never above Protocol()

inline constexpr std::string_view kCompatOK = "ok";
inline constexpr std::string_view kBackupTooOld = "backup_too_old";
inline constexpr std::string_view kTessikTooOld = "tessik_too_old";

// The verdict for a peer announcing these protocol and minimum texts.
std::string Compat(std::string_view protocol, std::string_view minProtocol);

// What is known about the other side's protocol.
struct Peer {
  int64_t Protocol = 0;
  int64_t MinProtocol = 0;
  std::string Version;  // cleaned as TessikFromHeader does; left out of JSON when empty
  std::string Compat() const;
  bool operator==(const Peer&) const = default;
};
nlohmann::ordered_json ToJson(const Peer& p);

// The peer's three X-Tessik- headers; present is false (and the result
// protocol 1, minimum 1, no version) when X-Tessik-Protocol is absent/empty.
// The version keeps only printable ASCII without blank, '"', '<' and '>', at
// most 40 characters.
std::pair<Peer, bool> TessikFromHeader(const Headers& h);

// Sets X-Backup-Protocol, X-Backup-Min-Protocol and X-Backup-Version.
void SetOwnHeaders(Headers& h, std::string_view version);

// The peer's info document.
struct Info {
  std::string InstanceID;
  std::string BaseURL;
  std::string ServerURL;
  std::string ServerID;
  bool HasStorage = false;
  int64_t Protocol = 0;
  int64_t MinProtocol = 0;
  std::string Version;
  struct Peer Peer() const;
};
nlohmann::ordered_json ToJson(const Info& i);
// Lenient about unknown and absent keys, strict about wrong types.
Result<Info> InfoFromJson(const nlohmann::json& j);

// ---- Request signing --------------------------------------------------------

inline constexpr std::string_view SigningLabel = "tessik-backup-sig-v1";

std::string SigningSecret(std::string_view key);
std::string Signature(std::string_view secret, std::string_view method, std::string_view path,
                      std::string_view timestamp, std::string_view body);

// What Verify needs of an incoming request.
struct RequestView {
  std::string_view method;
  std::string_view path;  // decoded, without query
  const Headers& headers;
};
// Fails with "timestamp ontbreekt", "timestamp te oud of in de toekomst" or
// "handtekening klopt niet", checked in that order.
Result<void> Verify(const RequestView& req, std::string_view secret, std::string_view body,
                    Time now);

// ---- Manifest ---------------------------------------------------------------

struct Entry {
  std::string Path;
  int64_t Size = 0;
  int64_t MTime = 0;  // milliseconds since 1970
  uint32_t Mode = 0;
  std::string SHA256;  // lower-case hex, optional
  bool operator==(const Entry&) const = default;
};

struct Manifest {
  std::string Instance;
  Time CreatedAt;
  std::vector<Entry> Files;
};

// The manifest as the sync holds it: the same fields, the files compact.
struct CompactManifest {
  std::string Instance;
  Time CreatedAt;
  EntryList Files;
};

// What a manifest may make this program hold, far above any real instance.
struct ManifestLimits {
  std::size_t maxFiles = 10'000'000;
  std::size_t maxPath = 4096;  // bytes
  // Bytes of any one string, key or number as it arrives: the parser holds
  // a whole one before the rules above can look at it.
  std::size_t maxToken = 1 << 20;
  // Bytes of the whole text as it arrives: white space, unknown keys and
  // nesting count, so that a text that never ends can't keep the reader
  // busy for ever.
  uint64_t maxBytes = uint64_t{4} << 30;
  // Bytes the decoded files take in memory. A million files of a real
  // instance take about 0.2 GB.
  std::size_t maxMemory = std::size_t{2} << 30;
};

// Key order path, size, mtime, mode, sha256; sha256 left out when empty.
nlohmann::ordered_json ToJson(const Entry& e);
nlohmann::ordered_json ToJson(const Manifest& m);
// Lenient about unknown and absent keys (and null values), strict about
// wrong types: a negative or fractional mode, a text size, etc. fail. A
// manifest with more than limits.maxFiles entries fails with "json: files:
// meer dan %d bestanden", a path longer than limits.maxPath with "json:
// files[%d]: veld "path": langer dan %d bytes".
Result<Entry> EntryFromJson(const nlohmann::json& j);
Result<Manifest> ManifestFromJson(const nlohmann::json& j, const ManifestLimits& limits = {});
// The same rules applied while the text is read, holding only the entries.
// Reads one JSON value; what follows it is not looked at. Bad JSON fails as
// ReadJSON does. A files list longer than limits.maxFiles ends the reading
// at once, so that a list that never ends can't keep it busy.
Result<Manifest> ManifestFromStream(std::istream& in, const ManifestLimits& limits = {});
// As ManifestFromStream; a failure of r is returned as it is. A string, key
// or number longer than limits.maxToken ends the reading with "json: waarde
// langer dan %d bytes", so that an endless one can't exhaust memory; a text
// longer than limits.maxBytes with "json: manifest groter dan %d bytes";
// files that take more than limits.maxMemory with "json: manifest vraagt
// meer dan %d bytes geheugen".
Result<Manifest> ManifestFromReader(Reader& r, const ManifestLimits& limits = {});
// The same, holding the files compactly.
Result<CompactManifest> CompactManifestFromReader(Reader& r, const ManifestLimits& limits = {});

// Reads one JSON value; what follows it is not looked at. Bad JSON fails with
// "json: syntaxfout bij byte %d" (counted from 1), "json: onverwacht einde
// van de tekst" or "json: getal buiten bereik".
Result<nlohmann::json> ReadJSON(std::istream& in);

}  // namespace tb::protocol
