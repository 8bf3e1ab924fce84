#pragma once

// The admin API without its transport: the arguments and replies of the
// actions, the action record, the reading of an action's input and the
// writing of its JSON reply. The HTTP side turns requests into these types
// and replies back; nothing here knows an HTTP library.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "protocol/headers.h"

namespace tb::server {

// Request bodies are read up to this many bytes; the rest is cut off.
inline constexpr std::size_t kMaxBody = 1 << 20;

// The arguments of one action call: query, JSON body and path values.
using Input = std::map<std::string, std::string>;
// The URL query as decoded name/value pairs, in request order.
using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// A file sent as the reply body (only archive.download gives one).
struct FileResult {
  std::filesystem::path path;  // the file to send
  std::string name;            // the download name
};

// The result of an operation: a status with a JSON value, with no body at
// all, or a file.
struct Reply {
  int Status = 200;
  std::variant<std::monostate, nlohmann::ordered_json, FileResult> Body;

  static Reply JSON(int status, nlohmann::ordered_json value);
  // The error reply: {"error": message}.
  static Reply Err(int status, std::string_view message);
  static Reply NoBody(int status);
  static Reply File(FileResult f);

  const nlohmann::ordered_json* json() const { return std::get_if<nlohmann::ordered_json>(&Body); }
  const FileResult* file() const { return std::get_if<FileResult>(&Body); }
};

// {"error": message}.
nlohmann::ordered_json errBody(std::string_view message);
nlohmann::ordered_json errBody(const Error& e);

// An admin action: one row of the action table.
using Operation = std::function<Reply(std::stop_token, const Input&)>;
struct Action {
  std::string Name;
  std::string Method;
  std::string Path;  // "{name}" stands for one path segment
  std::string Title;
  bool Signed = false;              // the paired instance may call it signed
  std::vector<std::string> Params;  // path parameters copied into the Input
  std::vector<std::string> Fields;  // input keys read (documentation, forms)
  // Empty for the rows whose operation does not exist yet: they are listed
  // by `actions` but must not be routed.
  Operation Do;
};
// {"name","method","path","title","tessik"}, then "params" and "fields" when
// not empty; the operation is not written.
nlohmann::ordered_json ToJson(const Action& a);

// What authorization and the signature check need of a request.
struct Request {
  std::string_view Method;
  std::string_view Path;  // decoded, without query: what the peer signs
  const protocol::Headers& Headers;
  std::string_view Body;  // as read, at most kMaxBody bytes are looked at
  // The form token of the request's valid web session, nullopt when it has
  // none. Unset: the web interface keeps no sessions (yet).
  std::function<std::optional<std::string>()> Session;
};

// Why a request is refused: the status and the error text of the reply.
struct Refusal {
  int Status = 0;
  std::string Error;
  bool operator==(const Refusal&) const = default;
};

// The Input of a call: the first value of every query key, then every
// member of a JSON object body, replacing a query value of the same key:
// texts as they are, numbers in plain decimal (the shortest form that reads
// back to the same double, never with an exponent), true/false, null as "".
// A blank body adds nothing; JSON null counts as {}. Fails with "ongeldige
// JSON: verwacht een object" or "veld %s: verwacht tekst, getal of boolean".
Result<Input> parseInput(const QueryPairs& query, std::string_view body);

// A JSON reply: sets Content-Type application/json and Cache-Control
// no-store on h and gives the body, compact JSON with <, > and & escaped and
// a line feed; a reply without value gets the headers and no body.
std::string writeJSON(protocol::Headers& h, const nlohmann::ordered_json* value);

// The headers of a file reply: Content-Type application/gzip and
// Content-Disposition attachment with the quoted name.
void fileHeaders(protocol::Headers& h, const FileResult& f);

// Equal texts, compared in constant time once the lengths match; an empty
// expected secret never matches.
bool sameSecret(std::string_view given, std::string_view expected);

}  // namespace tb::server
