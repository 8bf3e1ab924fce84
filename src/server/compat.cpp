/*
 * Keeps the protocol versions the Tessik last reported and turns them into a verdict that can
 * refuse work. Reports come in by three routes: the Info answer in checkCompat, the headers of a
 * verified request in VerifyPeer, and the OnPeer callback of each Remote built here. They all end
 * in setTessik, which stores the peer under mu_. Compat reads verdict and peer back together, and
 * CompatMessage words the refusal for people.
 */
#include "server/compat.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"
#include "base/version.h"
#include "server/replay.h"
#include "server/server.h"

namespace tb::server {

const Error ErrIncompatible("niet compatibel");

std::string CompatMessage(std::string_view verdict, const protocol::Peer& p) {
  if (verdict == protocol::kBackupTooOld) {
    return fmt::format(
        "Deze backup server is verouderd (protocol {}; Tessik vraagt minstens {}). Update de "
        "backup server; tot dan wordt er niets gesynchroniseerd of teruggezet.",
        protocol::Protocol(), p.MinProtocol);
  }
  if (verdict == protocol::kTessikTooOld) {
    return fmt::format(
        "Tessik is verouderd (protocol {}; deze backup server vraagt minstens {}). Update "
        "Tessik; tot dan wordt er niets gesynchroniseerd of teruggezet.",
        p.Protocol, protocol::MinProtocol());
  }
  return "";
}

// Stores the report every time but logs only when it differs from the stored one, so an
// incompatible peer that repeats itself gives one warning, not one per request. The first report
// always counts as a change. The lock is released before the verdict and the logging, which use p
// and not tessik_.
void Server::setTessik(const protocol::Peer& p) {
  bool changed;
  {
    MutexLock lock(mu_);
    changed = !tessikKnown_ || tessik_.Protocol != p.Protocol ||
              tessik_.MinProtocol != p.MinProtocol || tessik_.Version != p.Version;
    tessik_ = p;
    tessikKnown_ = true;
  }
  if (!changed) return;
  std::string verdict = p.Compat();
  if (verdict == protocol::kCompatOK) return;
  log_->Warn("niet compatibel met Tessik", {{"compat", verdict},
                                            {"tessik_protocol", p.Protocol},
                                            {"tessik_min", p.MinProtocol},
                                            {"protocol", protocol::Protocol()},
                                            {"min", protocol::MinProtocol()}});
}

// Verdict and peer are copied under one lock, so the versions in a message are those the verdict
// was made from. Before the first report the verdict is empty, which is not kCompatOK.
std::pair<std::string, protocol::Peer> Server::Compat() const {
  MutexLock lock(mu_);
  return {tessikKnown_ ? tessik_.Compat() : std::string(), tessik_};
}

Result<void> Server::checkCompat(std::stop_token st, const mirror::Remote& r) {
  Result<protocol::Info> info = r.Info(st);
  if (!info) return Fail(info.error());
  setTessik(info->Peer());
  auto [verdict, peer] = Compat();
  if (verdict == protocol::kCompatOK) return {};
  return Fail(Error::WithCause(
      fmt::format("{}: {}", ErrIncompatible.Message(), CompatMessage(verdict, peer)),
      ErrIncompatible));
}

const Error ErrReplayed("handtekening al gebruikt");
const Error ErrTooManySigned(
    "te veel ondertekende verzoeken; probeer het over enkele minuten opnieuw");

// The order matters: pairing, instance, signature, and only then anything that leaves a trace. A
// request that fails Verify can neither take a place in seen_ nor change the recorded peer
// versions. A replayed one, with once set, also returns before setTessik.
Result<void> Server::VerifyPeer(const protocol::RequestView& r, std::string_view body, bool once) {
  State s = PairingState();
  if (!s.Connected()) return Fail("niet gekoppeld");
  if (r.headers.Get("X-Tessik-Instance") != s.InstanceID) return Fail("andere Tessik-instantie");
  Time now = Now();
  TB_TRY(protocol::Verify(r, protocol::SigningSecret(s.Key), body, now));
  if (once) {
    // Verified, so the timestamp parses and the header is the signature.
    std::optional<int64_t> ts = ParseInt64(r.headers.Get("X-Tessik-Timestamp"));
    switch (seen_->Remember(r.headers.Get("X-Tessik-Signature"), ts.value_or(0), now)) {
      case detail::SeenSignatures::Outcome::kFirst:
        break;
      case detail::SeenSignatures::Outcome::kSeen:
        return Fail(ErrReplayed);
      // With no room to remember the signature a repeat could not be recognised later, so the
      // request is refused.
      case detail::SeenSignatures::Outcome::kFull:
        return Fail(ErrTooManySigned);
    }
  }
  // Recorded even without protocol headers: then as protocol 1, minimum 1.
  setTessik(protocol::TessikFromHeader(r.headers).first);
  return {};
}

mirror::Remote Server::remote(std::string_view baseURL, std::string_view key) {
  mirror::Remote r;
  r.BaseURL = baseURL;
  r.Key = key;
  r.Limiter = limiter_;
  r.Version = ProgramVersion;
  // The callback holds a bare this, so the Remote and its copies must not outlive the Server.
  r.OnPeer = [this](const protocol::Peer& p) { setTessik(p); };
  r.Limits = opt_.PeerLimits;
  r.ManifestCaps = opt_.PeerManifest;
  r.Timings = opt_.PeerWaitUp;
  r.Env = env_;
  return r;
}

}  // namespace tb::server
