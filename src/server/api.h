#pragma once

// The admin API without its transport: the arguments and replies of the
// actions, the action record, the reading of an action's input and the
// writing of its JSON reply, and Api, the handlers that turn a call into an
// operation of the Server and its outcome into a reply. The HTTP side turns
// requests into these types and replies back; nothing here knows an HTTP
// library.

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

  // The body as JSON, or null when it is none or a file.
  const nlohmann::ordered_json* JsonBody() const {
    return std::get_if<nlohmann::ordered_json>(&Body);
  }
  // The file to send, or null when the body is none or JSON.
  const FileResult* FileBody() const { return std::get_if<FileResult>(&Body); }
};

// {"error": message}.
nlohmann::ordered_json ErrBody(std::string_view message);
nlohmann::ordered_json ErrBody(const Error& e);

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
  // Empty: the row is listed by `actions` but must not be routed.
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
  // none. Unset: no request has a session.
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
Result<Input> ParseInput(const QueryPairs& query, std::string_view body);

// A JSON reply: sets Content-Type application/json and Cache-Control
// no-store on h and gives the body, compact JSON with <, > and & escaped and
// a line feed; a reply without value gets the headers and no body.
std::string WriteJSON(protocol::Headers& h, const nlohmann::ordered_json* value);

// The headers of a file reply: Content-Type application/gzip and
// Content-Disposition attachment with the quoted name.
void FileHeaders(protocol::Headers& h, const FileResult& f);

class Server;

// The handlers of the admin actions and of the endpoints the paired
// instance calls, on one Server, which must outlive the Api and every
// Operation it hands out. An Api holds nothing but the reference: make one
// where it is needed. Errors of the operations become statuses here and
// nowhere else.
class Api {
 public:
  explicit Api(Server& s) : s_(s) {}

  // The action table, all thirteen rows in route order, each bound to its
  // handler on this Api's Server.
  std::vector<Action> Actions() const;
  // Whether a request may run the action: a bearer admin token, else the
  // paired instance's signature (on actions it may call), else a web session
  // (with its form token for methods other than GET and HEAD). nullopt:
  // allowed. A verified signature records the peer's protocol headers.
  std::optional<Refusal> Authorize(const Request& r, const Action& a) const;
  // An action call after its body was read: Authorize, the Input (path
  // values win over query and body), the operation. A row without an
  // operation answers 404.
  Reply ApiAction(std::stop_token st, const Action& a, const Request& r, const QueryPairs& query,
                  const Input& pathValues) const;
  // The gate of the endpoints only the peer calls: refused unless paired
  // (before the body is looked at), from the paired instance and signed;
  // then the peer's protocol headers are recorded.
  std::optional<Refusal> CheckSigned(const Request& r) const;
  // CheckSigned, then the endpoint with the verified body.
  Reply ApiSigned(const Request& r,
                  const std::function<Reply(std::string_view body)>& endpoint) const;
  // Whether a request may read /metrics: a bearer admin or metrics token,
  // else a web session. nullopt: allowed.
  std::optional<Refusal> AuthorizeMetrics(const Request& r) const;

  // ---- The actions ----------------------------------------------------------
  Reply ActStatus() const;                       // 200 the status
  Reply ActActions() const;                      // 200 {"actions":[...]}
  Reply ActConfig() const;                       // 200 the settings view
  Reply ActConfigUpdate(const Input& in) const;  // 200 the new view, 400
  // 200 the pairing, 409 the conflict, 400 a refused input, 401 a key the
  // instance refused, 502 any other failure.
  Reply ActConnect(std::stop_token st, const Input& in) const;
  Reply ActDisconnect() const;  // 200 {"connected":false}, 409 not paired, 500
  // wait "false" or "0" kicks the sync loop (202); otherwise a sync is run
  // at once (200 with the counters, 409 incompatible or not paired, 502 any
  // other failure).
  Reply ActSync(std::stop_token st, const Input& in) const;
  Reply ActArchive() const;                         // 201 the archive, 409
  Reply ActPrune() const;                           // 200 {"removed":[...]}, 500
  Reply ActArchives() const;                        // 200 {"archives":[...]}, 500
  Reply ActArchiveDownload(const Input& in) const;  // a file, 404
  Reply ActArchiveDelete(const Input& in) const;    // 200 {"deleted":name}, 400, 404
  // The name twice (archive, confirm), then the rollback is started: 202
  // {"state":"running","archive":name}; 400 a bad or unconfirmed name, 404
  // no such archive, 409 not paired, known to be incompatible or a rollback
  // already running.
  Reply ActRollback(const Input& in) const;

  // ---- The endpoints the paired instance calls, after CheckSigned ---------
  Reply ApiNotify() const;  // counts the notification and wakes the sync loop; 204
  Reply ApiArchives() const { return ActArchives(); }
  Reply ApiStatus() const { return ActStatus(); }
  // {"archive": name} in the verified body; answers as ActRollback.
  Reply ApiRollback(std::string_view body) const;

 private:
  Reply startRollback(std::string_view name) const;

  Server& s_;
};

}  // namespace tb::server
