// The status document, the settings view and changing settings at run time.

#include "server/status.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/log.h"
#include "base/version.h"
#include "server/compat.h"
#include "server/server.h"
#include "throttle/throttle.h"

namespace tb::server {

nlohmann::ordered_json ToJson(const Status& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["version"] = s.Version;
  j["server_id"] = s.ServerID;
  if (!s.TessikURL.empty()) j["tessik_url"] = s.TessikURL;
  if (!s.InstanceID.empty()) j["instance_id"] = s.InstanceID;
  j["connected"] = s.Connected;
  j["last_sync"] = FormatRFC3339(s.LastSync);
  if (!s.SyncError.empty()) j["sync_error"] = s.SyncError;
  j["last_stats"] = mirror::ToJson(s.LastStats);
  j["syncs"] = s.Syncs;
  j["notifies"] = s.Notifies;
  j["mirror_bytes"] = s.MirrorBytes;
  j["archives"] = s.Archives;
  j["last_archive"] = FormatRFC3339(s.LastArchive);
  if (!s.ArchiveError.empty()) j["archive_error"] = s.ArchiveError;
  j["archive_interval"] = s.Interval;
  j["retention_days"] = s.RetentionDays;
  if (s.KeepDays != 0) j["keep_days"] = s.KeepDays;
  j["rate_limit_kib"] = s.RateLimitKiB;
  j["rollback"] = ToJson(s.Rollback);
  j["protocol"] = s.Protocol;
  j["min_protocol"] = s.MinProtocol;
  if (s.TessikProtocol != 0) j["tessik_protocol"] = s.TessikProtocol;
  if (s.TessikMinProtocol != 0) j["tessik_min_protocol"] = s.TessikMinProtocol;
  if (!s.TessikVersion.empty()) j["tessik_version"] = s.TessikVersion;
  j["compat"] = s.Compat;
  if (!s.CompatMessage.empty()) j["compat_message"] = s.CompatMessage;
  return j;
}

nlohmann::ordered_json ToJson(const ConfigField& f) {
  nlohmann::ordered_json j = static_cast<const config::Field&>(f);
  j["value"] = f.Value;
  return j;
}

nlohmann::ordered_json ToJson(const ConfigView& v) {
  nlohmann::ordered_json fields = nlohmann::ordered_json::array();
  for (const ConfigField& f : v.Fields) fields.push_back(ToJson(f));
  return {{"fields", std::move(fields)}, {"data_dir", v.DataDir}, {"restart_pending", v.Restart}};
}

server::Status Server::Status() {
  // Everything that reads a file comes before mu: the archive directory,
  // and the index's totals, which the mirror keeps from its last save (an
  // index replaced otherwise is read again). A missing or unreadable index
  // counts as empty.
  Result<std::vector<archive::Archive>> list = archives_.List();
  Result<mirror::IndexSummary> index = mirror_.Summary();
  auto [verdict, peer] = Compat();

  server::Status s;
  s.Version = std::string(ProgramVersion);
  s.ServerID = serverID_;
  s.MirrorBytes = index ? index->Bytes : 0;
  s.Archives = list ? static_cast<int64_t>(list->size()) : 0;
  s.KeepDays = KeepDays();
  s.Protocol = protocol::Protocol();
  s.MinProtocol = protocol::MinProtocol();
  s.Compat = verdict;
  s.CompatMessage = CompatMessage(verdict, peer);
  {
    MutexLock lock(mu_);
    s.TessikURL = state_.TessikURL;
    s.InstanceID = state_.InstanceID;
    s.Connected = state_.Connected();
    s.LastSync = lastSync_;
    s.SyncError = lastSyncErr_;
    s.LastStats = lastStats_;
    s.Syncs = syncs_;
    s.Notifies = notifies_;
    s.LastArchive = lastArchive_;
    s.ArchiveError = archiveErr_;
    s.Interval = FormatStdDuration(cfg_.ArchiveInterval);
    s.RetentionDays = cfg_.RetentionDays;
    s.RateLimitKiB = cfg_.RateLimitKiB;
    s.Rollback = rollback_;
  }
  // The peer's values as Compat() read them, and only while they were known.
  if (!verdict.empty()) {
    s.TessikProtocol = peer.Protocol;
    s.TessikMinProtocol = peer.MinProtocol;
    s.TessikVersion = peer.Version;
  }
  return s;
}

server::ConfigView Server::ConfigView() const {
  MutexLock lock(mu_);
  server::ConfigView v;
  v.DataDir = cfg_.DataDir;
  v.Restart = restartPending_;
  for (const config::Field& f : config::SettableFields) {
    ConfigField cf{f, cfg_.Get(f.Key)};
    // A key that needs a restart shows what the next start will use.
    if (auto it = settings_.find(std::string(f.Key)); f.Restart && it != settings_.end()) {
      cf.Value = it->second;
    }
    v.Fields.push_back(std::move(cf));
  }
  return v;
}

Result<server::ConfigView> Server::UpdateConfig(const config::Overlay& in) {
  int64_t rateKiB;
  {
    MutexLock lock(mu_);
    Result<config::Changed> changed = config::Change(cfg_, settings_, in);
    if (!changed) return Fail(changed.error());
    // The file first: until it is written, nothing has changed.
    TB_TRY(config::SaveSettings(dataDir_, changed->Settings, env_));
    if (changed->Restart) restartPending_ = true;
    settings_ = std::move(changed->Settings);
    cfg_ = std::move(changed->Running);
    rateKiB = cfg_.RateLimitKiB;
  }
  int64_t rate = 0;
  if (__builtin_mul_overflow(rateKiB, int64_t{1024}, &rate)) {
    rate = std::numeric_limits<int64_t>::max();
  }
  throttle::Limiter::SetRate(limiter_.get(), rate);
  std::string keys;
  for (const auto& [key, value] : in) {  // a map: in byte order already
    if (!keys.empty()) keys += ',';
    keys += key;
  }
  log_->Info("instellingen gewijzigd", {{"keys", keys}});
  Kick();
  return ConfigView();
}

}  // namespace tb::server
