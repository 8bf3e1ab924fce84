// The handlers of the admin actions and of the peer's signed endpoints:
// each reads its input, runs one operation of the Server and gives the
// outcome its status.

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "archive/scrub.h"
#include "archive/store.h"
#include "base/text.h"
#include "mirror/remote.h"
#include "server/api.h"
#include "server/compat.h"
#include "server/pendingrestore.h"
#include "server/server.h"

namespace tb::server {

namespace {

constexpr std::string_view kConfirmMessage =
    "bevestig met de archiefnaam in confirm; een rollback kan niet ongedaan worden gemaakt";

// A missing key and an empty value look the same to the callers; the checks that follow treat both
// alike.
std::string field(const Input& in, const char* key) {
  auto it = in.find(key);
  return it == in.end() ? std::string() : it->second;
}

}  // namespace

Reply Api::ActStatus() const {
  return Reply::JSON(200, ToJson(s_.Status()));
}

Reply Api::ActActions() const {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const Action& a : Actions()) list.push_back(ToJson(a));
  return Reply::JSON(200, {{"actions", std::move(list)}});
}

Reply Api::ActConfig() const {
  return Reply::JSON(200, ToJson(s_.ConfigView()));
}

Reply Api::ActConfigUpdate(Caller who, const Input& in) const {
  config::Overlay changes(in.begin(), in.end());
  if (changes.empty()) return Reply::Err(400, "geen instellingen meegegeven");
  // The clients send the admin token to the listen address; the paired
  // instance must not be able to point it elsewhere. It may send the value
  // that stands (the one the next start uses), as a form that sends every
  // field does.
  if (auto listen = changes.find("listen"); who == Caller::kPeer && listen != changes.end()) {
    // Stays empty when the view has no listen field, and then only a blank value passes. The sent
    // value is trimmed before comparing and the standing one is not: a value with spaces around it
    // still counts as unchanged.
    std::string standing;
    for (const ConfigField& f : s_.ConfigView().Fields) {
      if (f.Key == "listen") standing = f.Value;
    }
    if (TrimSpace(listen->second) != standing) return Reply::Err(403, "Tessik mag dit niet");
  }
  Result<server::ConfigView> v = s_.UpdateConfig(changes);
  if (!v) return Reply::Err(400, v.error().Message());
  return Reply::JSON(200, ToJson(*v));
}

// Connect has three outcomes. An error gets a status by its kind, with 502 for whatever is not
// recognised, since the other side is then the likely cause. A conflict is not an error but a
// value of the variant, answered with 409 and its details in the body. Only a ConnectReply gives
// 200.
Reply Api::ActConnect(std::stop_token st, const Input& in) const {
  Result<ConnectOutcome> r =
      s_.Connect(std::move(st), field(in, "url"), field(in, "key"), field(in, "on_conflict"));
  if (!r) {
    const Error& e = r.error();
    int status = 502;
    if (e.Is(ErrInvalidRequest)) {
      status = 400;
    } else if (e.Is(ErrProtected)) {
      // As gives null for an error that holds no HTTPError, hence the test of h before its Status.
      // Other HTTP statuses from the peer stay 502.
      status = 403;
    } else if (const mirror::HTTPError* h = e.As<mirror::HTTPError>(); h && h->Status == 401) {
      status = 401;
    }
    return Reply::Err(status, e.Message());
  }
  if (const ConflictError* c = std::get_if<ConflictError>(&*r)) {
    return Reply::JSON(409, ToJson(*c));
  }
  return Reply::JSON(200, ToJson(std::get<ConnectReply>(*r)));
}

Reply Api::ActDisconnect() const {
  // Asked first so that a server without a pairing answers 409; a failure of Disconnect itself is
  // a 500.
  if (!s_.PairingState().Connected()) return Reply::Err(409, "er is geen Tessik gekoppeld");
  if (Result<void> r = s_.Disconnect(); !r) return Reply::Err(500, r.error().Message());
  return Reply::JSON(200, {{"connected", false}});
}

Reply Api::ActSync(std::stop_token st, const Input& in) const {
  if (!s_.PairingState().Connected()) return Reply::Err(409, ErrNotPaired.Message());
  auto wait = in.find("wait");
  // Only the exact texts "false" and "0" start the sync in the background with 202. Without wait,
  // or with another value such as "no" or "False", the request lasts until SyncNow returns.
  if (wait != in.end() && (wait->second == "false" || wait->second == "0")) {
    s_.Kick();
    return Reply::JSON(202, {{"state", "started"}});
  }
  Result<mirror::Stats> r = s_.SyncNow(st);
  if (r) return Reply::JSON(200, mirror::ToJson(*r));
  // Unpaired in the meantime is the same refusal as above.
  int status = r.error().Is(ErrIncompatible) || r.error().Is(ErrNotPaired) ||
                       r.error().Is(detail::ErrRestorePending)
                   ? 409
                   : 502;
  return Reply::Err(status, r.error().Message());
}

Reply Api::ActArchive() const {
  Result<archive::Archive> a = s_.ArchiveNow();
  // Each failure of ArchiveNow is a 409 here, whatever its cause; the message tells them apart.
  if (!a) return Reply::Err(409, a.error().Message());
  return Reply::JSON(201, nlohmann::ordered_json(*a));
}

Reply Api::ActPrune() const {
  Result<std::vector<std::string>> removed = s_.Prune();
  if (!removed) return Reply::Err(500, removed.error().Message());
  return Reply::JSON(200, {{"removed", *removed}});
}

Reply Api::ActArchives() const {
  Result<std::vector<archive::Archive>> list = s_.ListArchives();
  if (!list) return Reply::Err(500, list.error().Message());
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const archive::Archive& a : *list) out.push_back(a);
  return Reply::JSON(200, {{"archives", std::move(out)}});
}

Reply Api::ActArchiveDownload(const Input& in) const {
  std::string name = field(in, "name");
  Result<std::filesystem::path> path = s_.ArchivePath(name);
  if (!path) return Reply::Err(404, path.error().Message());
  // The reply carries the path and not the contents. The name may be moved only now, after
  // ArchivePath has used it.
  return Reply::File(FileResult{std::move(*path), std::move(name)});
}

Reply Api::ActArchiveDelete(const Input& in) const {
  std::string name = field(in, "name");
  // Checked here so that a malformed name gives 400. What DeleteArchive refuses after that is 403
  // for a protected action and 404 for the rest.
  if (!archive::ValidName(name)) return Reply::Err(400, "ongeldige archiefnaam");
  if (Result<void> r = s_.DeleteArchive(name); !r) {
    return Reply::Err(r.error().Is(ErrProtected) ? 403 : 404, r.error().Message());
  }
  return Reply::JSON(200, {{"deleted", name}});
}

Reply Api::ActRollback(const Input& in) const {
  std::string name = field(in, "archive");
  if (!archive::ValidName(name)) return Reply::Err(400, "ongeldige archiefnaam");
  // An exact comparison, so a missing confirm or one with a stray space is refused before anything
  // starts.
  if (field(in, "confirm") != name) return Reply::Err(400, kConfirmMessage);
  return startRollback(name);
}

Reply Api::ApiNotify() const {
  s_.Notify();
  return Reply::NoBody(204);
}

Reply Api::ApiRollback(std::string_view body) const {
  // The JSON reader would skip it; see ParseInput.
  if (body.starts_with(kByteOrderMark))
    return Reply::Err(400, "ongeldige JSON: verwacht een object");
  // Parsing without exceptions: broken JSON gives a discarded value, which is not an object. That
  // case, a missing archive and an archive that is not a string all leave name empty for the check
  // below. Unlike ActRollback, this reads no confirm.
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  std::string name;
  if (j.is_object()) {
    auto it = j.find("archive");
    if (it != j.end() && it->is_string()) name = it->get<std::string>();
  }
  if (!archive::ValidName(name)) return Reply::Err(400, "ongeldige archiefnaam");
  return startRollback(name);
}

// The shared end of both rollback handlers, which have checked the name by now. StartRollback
// returns once the work is under way, hence 202 and "running"; the outcome has to be read from the
// status or the metrics. States that stand in the way, a damaged archive among them, give 409.
Reply Api::startRollback(std::string_view name) const {
  if (Result<void> r = s_.StartRollback(name); !r) {
    const Error& e = r.error();
    bool conflict = e.Is(ErrNotPaired) || e.Is(ErrIncompatible) || e.Is(ErrRollbackRunning) ||
                    e.Is(archive::ErrDamaged);
    // Anything else is the store's: no such archive.
    return Reply::Err(conflict ? 409 : 404, e.Message());
  }
  return Reply::JSON(202, {{"state", "running"}, {"archive", std::string(name)}});
}

}  // namespace tb::server
