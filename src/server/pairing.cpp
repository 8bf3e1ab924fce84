// Pairing with a Tessik instance, disconnecting, and the push of the whole
// mirror to the instance that restoring and rolling back share.

#include "server/pairing.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <variant>

#include "archive/archive.h"
#include "base/text.h"
#include "base/version.h"
#include "server/compat.h"
#include "server/crashpoint.h"
#include "server/server.h"

namespace tb::server {

const Error errInvalidRequest("ongeldig verzoek");

namespace {

// How long the instance may take to answer again after a restore.
constexpr Duration kWaitUp = std::chrono::minutes(3);

Error invalid(std::string_view why) {
  return Error::WithCause(errInvalidRequest.Message() + ": " + std::string(why), errInvalidRequest);
}

std::string field(const Input& in, const char* key) {
  auto it = in.find(key);
  return it == in.end() ? std::string() : it->second;
}

}  // namespace

nlohmann::ordered_json ToJson(const ConnectRequest& r) {
  return {{"url", r.URL}, {"key", r.Key}, {"on_conflict", r.OnConflict}};
}

nlohmann::ordered_json ToJson(const ConflictError& c) {
  return {{"conflict", c.Conflict},        {"error", c.Error},
          {"previous_url", c.PreviousURL}, {"previous_instance", c.PreviousInstance},
          {"new_instance", c.NewInstance}, {"archives", c.Archives},
          {"choices", c.Choices}};
}

nlohmann::ordered_json ToJson(const ConnectReply& r) {
  nlohmann::ordered_json j = {{"instance_id", r.InstanceID},
                              {"tessik_url", r.TessikURL},
                              {"mode", r.Mode},
                              {"compat", r.Compat}};
  if (!r.Warning.empty()) j["warning"] = r.Warning;
  if (r.Restored) j["restored"] = true;
  return j;
}

Result<ConnectOutcome> Server::Connect(std::stop_token st, std::string_view url,
                                       std::string_view key, std::string_view onConflict) {
  std::string addr(TrimSpace(url));
  while (addr.ends_with('/')) addr.pop_back();
  std::string k(TrimSpace(key));
  if (!addr.starts_with("http://") && !addr.starts_with("https://")) {
    return Fail(invalid("url moet met http:// of https:// beginnen"));
  }
  if (!k.starts_with(BackupKeyPrefix)) {
    return Fail(invalid("de Backupserver-Key begint met " + std::string(BackupKeyPrefix)));
  }
  if (onConflict != "" && onConflict != "wipe" && onConflict != "restore") {
    return Fail(invalid("on_conflict moet wipe of restore zijn"));
  }
  std::string publicURL = cfg().PublicURL;
  if (publicURL.empty()) {
    return Fail(
        invalid("zet public_url in de configuratie; Tessik moet deze server kunnen bereiken"));
  }

  std::unique_lock<WorkLock> work = work_.acquire(st);
  if (!work.owns_lock()) return Fail(ErrCanceled);

  mirror::Remote peer = remote(addr, k);
  Result<protocol::Info> info = peer.Info(st);
  if (!info) return Fail(info.error());
  protocol::Peer versions = info->Peer();
  setTessik(versions);
  std::string verdict = versions.Compat();

  State old = getState();
  Result<std::vector<archive::Archive>> list = archives_.List();
  int64_t archiveCount = list ? static_cast<int64_t>(list->size()) : 0;
  auto [idx, loaded] = mirror_.LoadIndex();
  bool mirrorHasFiles = loaded && !idx.empty();
  bool holdsData = archiveCount > 0 || mirrorHasFiles;
  bool otherInstance = !old.InstanceID.empty() && old.InstanceID != info->InstanceID;

  std::string mode;
  if (otherInstance && holdsData) {
    if (onConflict.empty()) {
      ConflictError c;
      c.PreviousURL = old.TessikURL;
      c.PreviousInstance = old.InstanceID;
      c.NewInstance = info->InstanceID;
      c.Archives = archiveCount;
      return ConnectOutcome(std::move(c));
    }
    mode = onConflict;
  }

  if (mode == "wipe") {
    TB_TRY(mirror_.Wipe());
    TB_TRY(archives_.DeleteAll());
    {
      std::lock_guard lock(mu_);
      lastArchive_ = Time{};
    }
    Log->Warn("oude backups verwijderd voor een nieuwe Tessik",
              {{"old", old.InstanceID}, {"new", info->InstanceID}});
    offsiteAfterWipe(old.InstanceID, info->InstanceID);
  } else if (mode == "restore") {
    if (verdict != protocol::kCompatOK) {
      return Fail(Error::WithCause(
          errIncompatible.Message() + ": " + compatMessage(verdict, versions), errIncompatible));
    }
    if (!mirrorHasFiles) return Fail(invalid("de kopie is leeg; er is niets om terug te zetten"));
  }

  TB_TRY(peer.Connect(st, publicURL, serverID_));
  State next{addr, k, info->InstanceID, now()};
  TB_TRY(saveState(dataDir_, next));
  {
    std::lock_guard lock(mu_);
    state_ = next;
  }
  Log->Info("gekoppeld", {{"tessik", addr}, {"instance", info->InstanceID}, {"mode", mode}});

  ConnectReply reply;
  reply.InstanceID = info->InstanceID;
  reply.TessikURL = addr;
  reply.Mode = mode;
  reply.Compat = verdict;
  reply.Warning = compatMessage(verdict, versions);
  if (mode == "restore") {
    // The pairing stands whatever the push does: the instance is the one
    // this server now belongs to.
    if (Result<void> pushed = sendMirror(st, peer, "restore"); !pushed) {
      return Fail("terugzetten naar de nieuwe Tessik mislukt", pushed.error());
    }
    reply.Restored = true;
  }
  Kick();
  return ConnectOutcome(std::move(reply));
}

Result<void> Server::Disconnect() {
  std::unique_lock<WorkLock> work = work_.acquire();
  State s = getState();
  State next{s.TessikURL, "", s.InstanceID, Time{}};
  TB_TRY(saveState(dataDir_, next));
  {
    std::lock_guard lock(mu_);
    state_ = next;
    tessikKnown_ = false;
  }
  Log->Warn("ontkoppeld", {{"tessik", s.TessikURL}});
  return {};
}

Result<void> Server::sendMirror(std::stop_token st, const mirror::Remote& r,
                                std::string_view label) {
  std::string name(label);
  setRollback("running", name, "", now());
  // Remote::Restore runs the packing on a task of its own into a bounded
  // pipe whose other end is the request body, and on every way out closes
  // that end and joins the task: nothing waits on a full pipe afterwards.
  std::filesystem::path dir = mirror_.Dir;
  Result<void> r1 = r.Restore(st, [dir](Writer& w) { return archive::WriteTarGz(w, dir); });
  if (!r1) {
    setRollback("failed", name, r1.error().Message(), now());
    return Fail(r1.error());
  }
  detail::stopHereIfAsked("pushed");
  Result<void> up = r.WaitUp(st, kWaitUp);
  if (!up) {
    setRollback("failed", name, up.error().Message(), now());
    return Fail(up.error());
  }
  setRollback("done", name, "", now());
  return {};
}

Reply Server::actConnect(std::stop_token st, const Input& in) {
  Result<ConnectOutcome> r =
      Connect(std::move(st), field(in, "url"), field(in, "key"), field(in, "on_conflict"));
  if (!r) {
    const Error& e = r.error();
    int status = 502;
    if (e.Is(errInvalidRequest)) {
      status = 400;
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

Reply Server::actDisconnect() {
  if (!getState().Connected()) return Reply::Err(409, "er is geen Tessik gekoppeld");
  if (Result<void> r = Disconnect(); !r) return Reply::Err(500, r.error().Message());
  return Reply::JSON(200, {{"connected", false}});
}

}  // namespace tb::server
