/*
 * Settles whether this program and its peer can work together, and carries protocol versions
 * through headers and JSON. Texts are turned into numbers by atoiMin1, so an absent or unreadable
 * version counts as 1. Compat then feeds this program's numbers and the peer's texts to
 * compatWith, which picks one of three result texts.
 */
#include <string>

#include "base/text.h"
#include "protocol/detail.h"
#include "protocol/protocol.h"

#ifndef TB_PROTOCOL_TEXT
// A build may define its own value; it has to be a string literal, as it initialises a
// string_view.
#define TB_PROTOCOL_TEXT "1"
#endif
#ifndef TB_MIN_PROTOCOL_TEXT
#define TB_MIN_PROTOCOL_TEXT "1"
#endif

namespace tb::protocol {

const std::string_view ProtocolText = TB_PROTOCOL_TEXT;
const std::string_view MinProtocolText = TB_MIN_PROTOCOL_TEXT;

namespace detail {

int64_t atoiMin1(std::string_view s) {
  std::optional<int64_t> v = ParseInt64(TrimSpace(s));
  if (!v || *v < 1) return 1;
  return *v;
}

int64_t minProtocolOf(std::string_view protocolText, std::string_view minText) {
  // The minimum is capped at the program's own version: protocol "2" with minimum "5" gives 2.
  return std::min(atoiMin1(minText), atoiMin1(protocolText));
}

// With own protocol 3 and minimum 2, a peer at "5" with minimum "4" gives kBackupTooOld, and a
// peer at "1" with minimum "1" gives kTessikTooOld.
std::string compatWith(int64_t ownProtocol, int64_t ownMin, std::string_view protocol,
                       std::string_view minProtocol) {
  int64_t peerProtocol = atoiMin1(protocol);
  int64_t peerMin = atoiMin1(minProtocol);
  // Our own shortfall is reported first: when both sides are too old for
  // each other, upgrading this program is what the administrator can do here.
  if (ownProtocol < peerMin) return std::string(kBackupTooOld);
  if (peerProtocol < ownMin) return std::string(kTessikTooOld);
  return std::string(kCompatOK);
}

std::string cleanVersion(std::string_view v) {
  constexpr std::size_t kMaxKept = 40;
  v = TrimSpace(v);
  std::string out;
  // The limit counts kept characters, not input, so dropped ones use up no room. The text v1.2 "b"
  // becomes v1.2b.
  for (std::size_t pos = 0; pos < v.size() && out.size() < kMaxKept;) {
    Rune r = DecodeRune(v, pos);
    pos += r.width;
    // Only printable ASCII survives, and none of the characters that could
    // break out of a quoted attribute or an HTML tag where the text is shown.
    if (r.rune >= 33 && r.rune <= 126 && r.rune != '"' && r.rune != '<' && r.rune != '>') {
      out.push_back(static_cast<char>(r.rune));
    }
  }
  return out;
}

}  // namespace detail

using detail::atoiMin1;
using detail::cleanVersion;

int64_t Protocol() {
  return atoiMin1(ProtocolText);
}

int64_t MinProtocol() {
  return detail::minProtocolOf(ProtocolText, MinProtocolText);
}

std::string Compat(std::string_view protocol, std::string_view minProtocol) {
  return detail::compatWith(Protocol(), MinProtocol(), protocol, minProtocol);
}

std::string Peer::Compat() const {
  // Going through text applies the floor of 1 to the stored numbers as well. The qualifier is
  // needed because Compat alone would name this member.
  return protocol::Compat(std::to_string(Protocol), std::to_string(MinProtocol));
}

nlohmann::ordered_json ToJson(const Peer& p) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["protocol"] = p.Protocol;
  j["min_protocol"] = p.MinProtocol;
  if (!p.Version.empty()) j["version"] = p.Version;
  return j;
}

std::pair<Peer, bool> TessikFromHeader(const Headers& h) {
  Peer p{.Protocol = 1, .MinProtocol = 1, .Version = {}};
  std::string proto = h.Get("X-Tessik-Protocol");
  // Without a protocol header the other two are ignored, and the caller gets version 1 for both
  // numbers and false.
  if (proto.empty()) return {p, false};
  p.Protocol = atoiMin1(proto);
  std::string minText = h.Get("X-Tessik-Min-Protocol");
  if (!minText.empty()) p.MinProtocol = atoiMin1(minText);
  p.Version = cleanVersion(h.Get("X-Tessik-Version"));
  return {p, true};
}

void SetOwnHeaders(Headers& h, std::string_view version) {
  h.Set("X-Backup-Protocol", std::to_string(Protocol()));
  h.Set("X-Backup-Min-Protocol", std::to_string(MinProtocol()));
  h.Set("X-Backup-Version", version);
}

// The word struct is needed because the member function Peer hides the type of that name inside
// Info.
struct Peer Info::Peer() const {
  struct Peer p;
  p.Protocol = Protocol > 0 ? Protocol : 1;
  p.MinProtocol = MinProtocol > 0 ? MinProtocol : 1;
  p.Version = cleanVersion(Version);
  return p;
}

}  // namespace tb::protocol
