#pragma once

// The service's read-only views: the status document and the settings view.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/time.h"
#include "config/fields.h"
#include "mirror/mirror.h"
#include "server/state.h"

namespace tb::server {

// The status document: pairing, sync, mirror, archive, rollback and
// protocol facts as they stand at one moment.
struct Status {
  std::string Version;            // version
  std::string ServerID;           // server_id
  std::string TessikURL;          // tessik_url, left out when empty
  std::string InstanceID;         // instance_id, left out when empty
  bool Connected = false;         // connected
  Time LastSync;                  // last_sync, always written
  std::string SyncError;          // sync_error, left out when empty
  mirror::Stats LastStats;        // last_stats
  int64_t Syncs = 0;              // syncs
  int64_t Notifies = 0;           // notifies
  int64_t MirrorBytes = 0;        // mirror_bytes
  int64_t Archives = 0;           // archives
  Time LastArchive;               // last_archive, always written
  std::string ArchiveError;       // archive_error, left out when empty
  std::string Interval;           // archive_interval, standard notation (24h0m0s)
  int64_t RetentionDays = 0;      // retention_days, as stored
  int64_t KeepDays = 0;           // keep_days: the guard's floor, left out when 0
  int64_t RateLimitKiB = 0;       // rate_limit_kib
  RollbackStatus Rollback;        // rollback
  int64_t Protocol = 0;           // protocol
  int64_t MinProtocol = 0;        // min_protocol
  int64_t TessikProtocol = 0;     // tessik_protocol, left out when 0
  int64_t TessikMinProtocol = 0;  // tessik_min_protocol, left out when 0
  std::string TessikVersion;      // tessik_version, left out when empty
  std::string Compat;             // compat, always written ("" while unknown)
  std::string CompatMessage;      // compat_message, left out when empty
};
// The keys in the order above.
nlohmann::ordered_json ToJson(const Status& s);

// A settable field with the value the view shows for it.
struct ConfigField : config::Field {
  std::string Value;
};
// The keys of the field ("restart" only when true), then "value".
nlohmann::ordered_json ToJson(const ConfigField& f);

// The settings view.
struct ConfigView {
  std::vector<ConfigField> Fields;  // fields: one per settable field, in table order
  std::string DataDir;              // data_dir
  bool Restart = false;             // restart_pending
};
// {"fields":[...],"data_dir":...,"restart_pending":...}
nlohmann::ordered_json ToJson(const ConfigView& v);

}  // namespace tb::server
