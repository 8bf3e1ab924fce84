// Pairing with a Tessik instance, disconnecting, and the push of the whole
// mirror to the instance that restoring and rolling back share.

#include "server/pairing.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <variant>

#include "archive/archive.h"
#include "base/fd.h"
#include "base/file.h"
#include "base/headers.h"
#include "base/log.h"
#include "base/text.h"
#include "base/version.h"
#include "server/compat.h"
#include "server/mirrorcheck.h"
#include "server/pendingrestore.h"
#include "server/server.h"

namespace tb::server {

const Error ErrInvalidRequest("ongeldig verzoek");

namespace {

// How long the instance may take to answer again after a restore.
constexpr Duration kWaitUp = std::chrono::minutes(3);

Error invalid(std::string_view why) {
  return Error::WithCause(ErrInvalidRequest.Message() + ": " + std::string(why), ErrInvalidRequest);
}

// Whether the key sent to addr stays on this machine: https, or http to a
// loopback address (127.0.0.0/8, ::1, localhost).
bool readsOnlyHere(std::string_view addr) {
  constexpr std::string_view kHTTP = "http://";
  if (!addr.starts_with(kHTTP)) return true;
  std::string_view authority = addr.substr(kHTTP.size());
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string host(authority);
  if (Result<HostPort> hp = SplitHostPort(authority)) {
    host = hp->host;
  } else if (host.starts_with('[') && host.ends_with(']')) {
    host = host.substr(1, host.size() - 2);
  }
  if (EqualFold(host, "localhost")) return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

}  // namespace

namespace detail {

const Error ErrRestorePending(
    "terugzetten naar de nieuwe Tessik niet afgerond; de kopie wordt niet bijgewerkt tot "
    "koppelen met on_conflict=restore slaagt");

std::optional<PendingRestore> ReadPendingRestore(const std::filesystem::path& dataDir) {
  std::filesystem::path path = dataDir / kPendingRestoreFile;
  // Never through a link: a link there counts as a mark that cannot be read.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0 && errno == ENOENT) return std::nullopt;
  PendingRestore p;
  std::string text;
  char buf[4096];
  for (ssize_t n; fd.get() >= 0 && text.size() < (1 << 16);) {
    n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_object()) {
    auto get = [&](const char* key) {
      auto it = j.find(key);
      return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    p.InstanceID = get("instance_id");
    p.PreviousInstance = get("previous_instance");
    p.PreviousURL = get("previous_url");
  }
  return p;
}

std::optional<PendingRestore> PendingRestoreFor(const std::filesystem::path& dataDir,
                                                std::string_view instance) {
  std::optional<PendingRestore> p = ReadPendingRestore(dataDir);
  if (p && !p->InstanceID.empty() && p->InstanceID != instance) return std::nullopt;
  return p;
}

Result<void> MarkPendingRestore(const std::filesystem::path& dataDir, const PendingRestore& p,
                                Env* env) {
  nlohmann::ordered_json j = {{"instance_id", p.InstanceID},
                              {"previous_instance", p.PreviousInstance},
                              {"previous_url", p.PreviousURL}};
  TB_TRY(WriteFileAtomic(dataDir / kPendingRestoreFile, j.dump(2) + "\n", 0600, env));
  return SyncDir(dataDir);
}

Result<void> ClearPendingRestore(const std::filesystem::path& dataDir) {
  std::filesystem::path path = dataDir / kPendingRestoreFile;
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return {};
    return Fail(SysError("remove", path.native(), errno));
  }
  return SyncDir(dataDir);
}

void CheckPendingRestore(const std::filesystem::path& dataDir, const State& stored, Logger& log) {
  std::optional<PendingRestore> p = ReadPendingRestore(dataDir);
  if (!p) return;
  if (!p->InstanceID.empty() && p->InstanceID != stored.InstanceID) {
    // Written just before a pairing that was never stored: the instance
    // stored as paired was never asked to take anything.
    if (Result<void> r = ClearPendingRestore(dataDir); !r) {
      log.Warn("markering van een niet begonnen terugzetting niet verwijderd",
               {{"err", r.error()}});
    }
    return;
  }
  log.Warn(
      "onderbroken terugzetten naar de nieuwe Tessik gevonden: de kopie is bewaard en wordt niet "
      "bijgewerkt; koppel opnieuw met on_conflict=restore",
      {{"instance", p->InstanceID}, {"previous", p->PreviousInstance}});
}

}  // namespace detail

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
  auto noPublicURL = [] {
    return Fail(
        invalid("zet public_url in de configuratie; Tessik moet deze server kunnen bereiken"));
  };
  if (Config().PublicURL.empty()) return noPublicURL();
  if (!readsOnlyHere(addr)) {
    log_->Warn("koppelen over http: de Backupserver-Key gaat onversleuteld over het netwerk",
               {{"tessik", addr}});
  }

  if (!work_.TryLock(st)) return Fail(ErrCanceled);
  Locked<WorkLock> work(work_, std::adopt_lock);

  // What this candidate says about its versions becomes the pairing's
  // verdict only once it is the paired instance: a refused attempt must not
  // judge the instance that stays paired.
  mirror::Remote peer = remote(addr, k);
  peer.OnPeer = nullptr;
  Result<protocol::Info> info = peer.Info(st);
  if (!info) return Fail(info.error());
  protocol::Peer versions = info->Peer();
  std::string verdict = versions.Compat();
  auto incompatible = [&] {
    return Fail(Error::WithCause(
        ErrIncompatible.Message() + ": " + CompatMessage(verdict, versions), ErrIncompatible));
  };

  State old = PairingState();
  // What cannot be read is not taken for nothing: the conflict question
  // would be skipped for data that is there.
  Result<std::vector<archive::Archive>> list = archives_.List();
  if (!list) return Fail(list.error());
  int64_t archiveCount = static_cast<int64_t>(list->size());
  Result<mirror::IndexSummary> index = mirror_.Summary();
  if (!index) return Fail(index.error());
  bool mirrorHasFiles = index->Entries > 0;
  bool holdsData = archiveCount > 0 || mirrorHasFiles;
  // A restore that was cut short: the stored instance may hold half of the
  // data, so the mirror still counts as another instance's data, whichever
  // instance is asked for now.
  std::optional<detail::PendingRestore> pending =
      detail::PendingRestoreFor(dataDir_, old.InstanceID);
  bool otherInstance =
      (!old.InstanceID.empty() && old.InstanceID != info->InstanceID) || pending.has_value();
  std::string previousURL = old.TessikURL, previousInstance = old.InstanceID;
  if (pending && !pending->PreviousInstance.empty()) {
    previousURL = pending->PreviousURL;
    previousInstance = pending->PreviousInstance;
  }

  std::string mode;
  if (otherInstance && holdsData) {
    if (onConflict.empty()) {
      ConflictError c;
      c.PreviousURL = previousURL;
      c.PreviousInstance = previousInstance;
      c.NewInstance = info->InstanceID;
      c.Archives = archiveCount;
      return ConnectOutcome(std::move(c));
    }
    mode = onConflict;
  }

  if (mode == "wipe") {
    // Both refusals come before anything is deleted: backups wiped for an
    // instance that then may not be synced are lost for nothing, and the
    // guard's archives go for no one.
    if (verdict != protocol::kCompatOK) return incompatible();
    if (guardedSince()) {
      // Archives that cannot be listed cannot be judged: then nothing goes.
      if (!list) return Fail(list.error());
      std::optional<Time> last;
      for (const archive::Archive& a : *list) {
        if (guarded(a)) last = std::max(last.value_or(a.CreatedAt), a.CreatedAt);
      }
      if (last) {
        return Fail(Error::WithCause(
            fmt::format("{}: koppelen met wissen kan niet zolang er beschermde archieven zijn "
                        "(guard.keep_days: {}); het laatste is beschermd tot {}",
                        ErrProtected.Message(), opt_.Guard.KeepDays,
                        FormatRFC3339(guardedUntil(*last))),
            ErrProtected));
      }
    }
    TB_TRY(mirror_.Wipe());
    env_->KillPoint("wiped");
    TB_TRY(archives_.DeleteAll());
    {
      MutexLock lock(mu_);
      lastArchive_ = Time{};
    }
    log_->Warn("oude backups verwijderd voor een nieuwe Tessik",
               {{"old", old.InstanceID}, {"new", info->InstanceID}});
    offsiteAfterWipe(old.InstanceID, info->InstanceID);
  } else if (mode == "restore") {
    if (verdict != protocol::kCompatOK) return incompatible();
    if (!mirrorHasFiles) return Fail(invalid("de kopie is leeg; er is niets om terug te zetten"));
  }

  // Read now, under the work lock: a change while the instance was asked
  // counts.
  std::string publicURL = Config().PublicURL;
  if (publicURL.empty()) return noPublicURL();
  TB_TRY(peer.Connect(st, publicURL, serverID_));
  State next{addr, k, info->InstanceID, Now()};
  if (mode == "restore") {
    // On stable storage before the pairing: from the moment the new
    // instance is stored, no sync may mirror it until the push went through.
    TB_TRY(detail::MarkPendingRestore(dataDir_, {info->InstanceID, previousInstance, previousURL},
                                      env_));
  }
  TB_TRY(SaveState(dataDir_, next, env_));
  bool rollbackWaiting;
  {
    MutexLock lock(mu_);
    state_ = next;
    // A rollback that was accepted waits for the work lock with its record
    // set; it is not this pairing's to overwrite.
    rollbackWaiting = rollback_.State == "running";
  }
  // The paired instance now: its versions are the pairing's, from here on
  // also through the replies of the push below.
  setTessik(versions);
  peer.OnPeer = [this](const protocol::Peer& p) { setTessik(p); };
  env_->KillPoint("paired");
  if (mode != "restore" && pending) {
    // Wiped, or nothing held: there is no copy left to protect.
    if (Result<void> r = detail::ClearPendingRestore(dataDir_); !r) {
      log_->Warn("markering van het terugzetten niet verwijderd", {{"err", r.error()}});
    }
  }
  log_->Info("gekoppeld", {{"tessik", addr}, {"instance", info->InstanceID}, {"mode", mode}});

  ConnectReply reply;
  reply.InstanceID = info->InstanceID;
  reply.TessikURL = addr;
  reply.Mode = mode;
  reply.Compat = verdict;
  reply.Warning = CompatMessage(verdict, versions);
  if (mode == "restore") {
    // The pairing stands whatever the push does: the instance is the one
    // this server now belongs to. Until a push goes through, the mark keeps
    // syncs away from the mirror.
    detail::Running run(activity(WorkKind::Restore), Now());
    if (Result<void> pushed = sendMirror(st, peer, "restore", run, !rollbackWaiting); !pushed) {
      return Fail("terugzetten naar de nieuwe Tessik mislukt", pushed.error());
    }
    if (Result<void> r = detail::ClearPendingRestore(dataDir_); !r) {
      return Fail("terugzetten naar de nieuwe Tessik gelukt, markering niet verwijderd", r.error());
    }
    reply.Restored = true;
  }
  Kick();
  return ConnectOutcome(std::move(reply));
}

Result<void> Server::Disconnect() {
  Locked<WorkLock> work(work_);
  State s = PairingState();
  State next{s.TessikURL, "", s.InstanceID, Time{}};
  TB_TRY(SaveState(dataDir_, next, env_));
  {
    MutexLock lock(mu_);
    state_ = next;
    tessikKnown_ = false;
  }
  log_->Warn("ontkoppeld", {{"tessik", s.TessikURL}});
  return {};
}

Result<void> Server::sendMirror(std::stop_token st, const mirror::Remote& r, std::string_view label,
                                detail::Running& run, bool record) {
  std::string name(label);
  auto setRollback = [&](std::string state, std::string archive, std::string err, Time at) {
    if (record) this->setRollback(std::move(state), std::move(archive), std::move(err), at);
  };
  setRollback("running", name, "", Now());
  // Remote::Restore runs the packing on a task of its own into a bounded
  // pipe whose other end is the request body, and on every way out closes
  // that end and joins the task: nothing waits on a full pipe afterwards.
  std::filesystem::path dir = mirror_.Dir;
  run.Step(PushStep::Pushing);
  Meter& meter = run.Counters();
  if (Result<mirror::IndexSummary> index = mirror_.Summary()) {
    meter.ExpectedBytes.store(index->Bytes, std::memory_order_relaxed);
    meter.ExpectedFiles.store(index->Entries, std::memory_order_relaxed);
  }
  // The files are compared with the index as they are packed, as for an
  // archive; damage leaves the stream unfinished, so the instance never
  // takes it for a whole copy.
  Result<std::unique_ptr<detail::MirrorCheck>> check = checkMirror(false);
  if (!check) {
    setRollback("failed", name, check.error().Message(), Now());
    return Fail(check.error());
  }
  detail::MirrorCheck& c = **check;
  Result<void> r1 = r.Restore(st, [dir, &meter, &c](Writer& w) {
    archive::WriteOptions opt;
    opt.Fed = &meter.DoneBytes;
    opt.OnMember = [&c](const archive::Member& m) -> Result<void> {
      c.Take(m);
      return {};
    };
    opt.BeforeEnd = [&c] { return c.Verdict(); };
    return archive::WriteTarGz(w, dir, opt);
  });
  // The mirror is left as it is: while a push is pending no sync may
  // fetch a damaged file again, and a mirror without it would be pushed
  // as the whole of the data. The admin decides (a rollback to an archive).
  mirrorDamaged_.fetch_add(c.Damaged(), std::memory_order_relaxed);
  if (Result<void> v = c.Verdict(); !v) r1 = Fail(v.error());
  if (!r1) {
    setRollback("failed", name, r1.error().Message(), Now());
    return Fail(r1.error());
  }
  env_->KillPoint("pushed");
  run.Step(PushStep::WaitingUp);
  Result<void> up = r.WaitUp(st, kWaitUp);
  if (!up) {
    setRollback("failed", name, up.error().Message(), Now());
    return Fail(up.error());
  }
  setRollback("done", name, "", Now());
  return {};
}

}  // namespace tb::server
