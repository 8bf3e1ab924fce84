#pragma once

// The records of pairing with a Tessik instance: what the connect action
// takes, what it answers on success, and what it answers when this server
// still holds the data of another instance.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"

namespace tb::server {

// "ongeldig verzoek": wrapped by every refusal of a pairing's input, so that
// the action answers 400 for it.
extern const Error ErrInvalidRequest;

// The body of the connect action.
struct ConnectRequest {
  std::string URL;         // url: http:// or https:// address of the instance
  std::string Key;         // key: the backup-server key
  std::string OnConflict;  // on_conflict: "", "wipe" or "restore"
};
// {"url","key","on_conflict"}, every key always.
nlohmann::ordered_json ToJson(const ConnectRequest& r);

// The server held data of another instance and no choice was given.
struct ConflictError {
  bool Conflict = true;
  std::string Error = "deze backup server hoort bij een andere Tessik";
  std::string PreviousURL;
  std::string PreviousInstance;
  std::string NewInstance;
  int64_t Archives = 0;
  std::vector<std::string> Choices = {"wipe", "restore"};
};
// {"conflict","error","previous_url","previous_instance","new_instance",
// "archives","choices"}, every key always, in this order.
nlohmann::ordered_json ToJson(const ConflictError& c);

// A pairing that was made.
struct ConnectReply {
  std::string InstanceID;
  std::string TessikURL;  // as stored: trimmed, no trailing slash
  std::string Mode;       // "", "wipe" or "restore": what was carried out
  std::string Compat;     // the verdict for the instance's versions
  std::string Warning;    // the explanation of a verdict other than "ok"
  bool Restored = false;  // the mirror was pushed to the new instance
};
// {"instance_id","tessik_url","mode","compat"}, then "warning" when not
// empty and "restored" only when true.
nlohmann::ordered_json ToJson(const ConnectReply& r);

// What Connect gives when it does not fail: a pairing or a conflict.
using ConnectOutcome = std::variant<ConnectReply, ConflictError>;

}  // namespace tb::server
