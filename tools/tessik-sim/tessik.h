#pragma once

// A stand-in for the Tessik instance's backup API: serves a directory as the
// instance serves its data (info, manifest, file, connect, restore), with
// knobs that make it misbehave the way a real instance or network can.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "protocol/protocol.h"

namespace httplib {
class Server;
}

namespace tb::sim {

inline constexpr std::string_view kInfoPath = "/api/v1/backup/info";
inline constexpr std::string_view kManifestPath = "/api/v1/backup/manifest";
inline constexpr std::string_view kFilePath = "/api/v1/backup/file";
inline constexpr std::string_view kConnectPath = "/api/v1/backup/connect";
inline constexpr std::string_view kRestorePath = "/api/v1/backup/restore";

// A reply to send instead of the real one.
struct Failure {
  Failure() = default;
  Failure(int st, std::string b, std::string type = "application/json")
      : status(st), body(std::move(b)), contentType(std::move(type)) {}

  int status = 500;
  std::string body;
  std::string contentType = "application/json";
  // When set, the body goes out in pieces (chunked): body first, then what
  // more gives, until it gives an empty piece.
  std::function<std::string()> more;
  // When set, the reply stops after this many bytes of body (headers sent)
  // and hangs until the instance stops.
  std::optional<std::size_t> stallAfter;
  // Further header lines of the reply (name, value), sent as they are.
  std::vector<std::pair<std::string, std::string>> headers;
};

// What arrived with one request.
struct Recorded {
  std::string method;
  std::string target;  // raw, with the query as sent
  protocol::Headers headers;
};

// Takes over one restore body: write gets each piece as it arrives (false
// aborts the upload), finish ends it, with complete false when the body did
// not arrive whole. An error of finish is the reply's error text.
// restart, when set, makes a successful restore take the instance down like
// a restarting one: no connection is accepted from the moment finish
// succeeded, the reply closes its own, and restart is called once the reply
// is out (the caller then stops and starts the instance).
struct RestoreTarget {
  std::function<bool(std::string_view)> write;
  std::function<Result<void>(bool complete)> finish;
  std::function<void()> restart;
};

// What arrived with the restore requests so far.

struct RestoreRecord {
  int64_t bytes = 0;
  std::string head;  // the first kRestoreKeep bytes of the last body
  bool chunked = false;
  int requests = 0;
};

class Tessik {
 public:
  static constexpr std::size_t kRestoreKeep = 1 << 20;

  // Serves the files below root; requests must carry "Bearer " + key.
  Tessik(std::filesystem::path root, std::string key);
  ~Tessik();
  Tessik(const Tessik&) = delete;
  Tessik& operator=(const Tessik&) = delete;

  // Listens on 127.0.0.1 (port 0: any free port) and serves on a thread of
  // its own. Start after Stop brings the instance back on the same port.
  Result<void> Start(int port = 0);
  // Stops listening and ends every open connection at once, as a stopped
  // process would: nothing is answered after Stop began.
  void Stop();
  int Port() const { return port_; }
  std::string URL() const;

  // The instance logic: every regular file below the root whose path is an
  // accepted logical path, sorted by path, with its digest.
  Result<protocol::Manifest> BuildManifest();

  // ---- Knobs (thread-safe, effective for the next request) ----------------
  void SetInfo(protocol::Info info);
  // The X-Tessik- headers on every reply; nullopt sends none.
  void SetPeerHeaders(std::optional<protocol::Peer> p);
  // The manifest announces a digest that does not match the content.
  void SetWrongDigest(const std::string& path);
  // The file is listed but a download answers 404.
  void SetGone(const std::string& path);
  // A download of the path answers with these bytes instead of the file's
  // (also for a path that is no file at all); nullopt ends that.
  void SetFileBody(const std::string& path, std::optional<std::string> body);
  // Every request to the path (without query) gets this reply instead.
  void SetFailure(const std::string& path, std::optional<Failure> f);
  // Every request waits this long before it is handled.
  void SetDelay(Duration d);
  // While stalled, requests are accepted but not answered.
  void SetStall(bool on);
  // Called with the path (without query) of every request as it arrives,
  // before a stall or delay holds it.
  void SetRequestHook(std::function<void(const std::string&)> hook);
  // Changes the manifest's file list before it is sent.
  void SetManifestHook(std::function<void(std::vector<protocol::Entry>&)> hook);
  // Called with the logical path before each file download is answered;
  // one call at a time, also when downloads run side by side.
  void SetFileHook(std::function<void(const std::string&)> hook);
  // Receives each piece of a restore body; returning false aborts it.
  void SetRestoreSink(std::function<bool(std::string_view)> sink);
  // Decides whether a presented bearer key is right, instead of comparing it
  // with the key given at construction (which then may be empty).
  void SetKeyCheck(std::function<bool(std::string_view presented)> check);
  // Called with server_id and server_url of each connect request before it
  // is answered; an error makes the reply a 500 with its text.
  void SetConnectHook(
      std::function<Result<void>(const std::string& id, const std::string& url)> hook);
  // Handles each restore body (after the sink, if both are set). begin may
  // refuse a restore; the reply is then a 409 with its error text.
  void SetRestoreHandler(std::function<Result<RestoreTarget>()> begin);

  // ---- Observations -------------------------------------------------------
  // Distinct client connections accepted so far.
  int Connections() const;
  // Requests to the path (without query).
  int Requests(std::string_view path) const;
  std::optional<Recorded> Last(std::string_view path) const;
  // server_id and server_url of the last connect request.
  std::pair<std::string, std::string> Connected() const;
  RestoreRecord Restored() const;
  // Files whose digest the manifest had to compute (not taken from the cache).
  int Hashed() const;
  // The most file downloads that were in progress at once: from the
  // arrival of the request until its reply was written.
  int MostFilesAtOnce() const;
  // How long the last manifest reply took to build and encode, up to the
  // moment it was handed to the transport.
  Duration ManifestTime() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace tb::sim
