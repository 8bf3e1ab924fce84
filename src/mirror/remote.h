#pragma once

// The client for the Tessik instance's backup API.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/env.h"
#include "base/error.h"
#include "base/io.h"
#include "env/real.h"
#include "protocol/protocol.h"
#include "throttle/throttle.h"

namespace tb::transfer {
class Pool;
}

namespace tb::mirror {

// A reply with status 300 or above. Found with err.As<HTTPError>().
struct HTTPError {
  int Status = 0;
  std::string Msg;  // the instance's own words
};
// "Tessik HTTP <status>: <msg>" carrying the HTTPError.
Error MakeHTTPError(int status, std::string msg);

// The instance answered 404 to a file download: the file was removed after
// the manifest was made.
extern const Error ErrFileGone;  // "bestand verdwenen"

// The pauses of WaitUp; tests make them short.
struct WaitUpTimings {
  Duration firstPause = std::chrono::milliseconds(500);  // not cut short by cancellation
  Duration probeLimit = std::chrono::seconds(3);
  Duration between = std::chrono::milliseconds(300);
};

// How long a call waits for the instance. Running into a limit fails the
// call with "Tessik reageert niet: geen gegevens binnen %s", the limit in
// the compact form of the settings (60s reads 1m). WaitUp's probes also
// keep their own overall limit.
struct CallLimits {
  Duration connect = std::chrono::seconds(30);
  // From sending the request (for a restore: the end of its body) to the
  // first byte of the reply.
  Duration firstByte = std::chrono::minutes(2);
  // The same for the manifest and a restore, whose reply the instance may
  // first have to hash or unpack.
  Duration slowFirstByte = std::chrono::minutes(10);
  // Once bytes flow: none moved in either direction for this long. Time
  // spent in the limiter, or in the caller's sink or producer, is not
  // counted.
  Duration stall = std::chrono::seconds(60);
};

// Caps on what a reply may make this program hold in memory. The manifest
// has its own, in its decoder (protocol::ManifestLimits).
// The header lines have theirs in the transfer layer (transfer::kHeaderCap).
inline constexpr std::size_t kErrorBodyCap = 64 * 1024;
inline constexpr std::size_t kInfoCap = 1 << 20;

namespace detail {
struct Call;
}  // namespace detail

// Built per operation. Copies share one set of open connections, so the many
// requests of one sync travel over kept-alive connections. Safe to use from
// several threads: each concurrent request gets a handle, and with it a
// connection, of its own, so a sync with four downloads at a time keeps four.
//
// An exception thrown by OnPeer, a sink or a producer fails the call with
// "onverwachte fout: <what>" and ends its transfer; every thread a call
// starts has ended when it returns. A stop request ends any call at once
// with ErrCanceled.
class Remote {
 public:
  Remote();

  std::string BaseURL;                         // trailing slashes are ignored
  std::string Key;                             // sent as the bearer token
  std::shared_ptr<throttle::Limiter> Limiter;  // throttles file bodies; may be null
  std::string Version;                         // sent in X-Backup-Version
  // Gets the instance's protocol values from every reply that carries them,
  // failed ones included, on the thread that made the request.
  std::function<void(const protocol::Peer&)> OnPeer;
  WaitUpTimings Timings;
  CallLimits Limits;
  protocol::ManifestLimits ManifestCaps;  // what a manifest may make us hold
  // The steady clock of the limits and of WaitUp's deadline, and the sleep
  // of WaitUp's pauses. Never null; must outlive every call.
  tb::Env* Env = &env::Real();

  Result<protocol::Info> Info(std::stop_token st) const;
  // Decodes the reply while it arrives (on a second thread), holding only
  // the entries, compactly; what follows the JSON value is not looked at.
  Result<protocol::CompactManifest> Manifest(std::stop_token st) const;

  // Downloads one file into sink as it arrives, through the limiter.
  // Returns the number of bytes received.
  Result<int64_t> Fetch(std::stop_token st, std::string_view logicalPath, Writer& sink) const;

  // Announces the pairing: {"server_id":...,"server_url":...}.
  Result<void> Connect(std::stop_token st, std::string_view publicURL,
                       std::string_view serverID) const;

  // Sends what produce writes as the request body while it is being written
  // (chunked, no length known). produce runs on a thread of its own; its
  // failure fails the request, and a failed request makes its writes fail.
  using Producer = std::function<Result<void>(Writer&)>;
  Result<void> Restore(std::stop_token st, Producer produce) const;

  // Waits until the instance answers its info endpoint again, at most total
  // (plus the probe in progress).
  Result<void> WaitUp(std::stop_token st, Duration total) const;

  // Connections opened by this Remote and its copies so far.
  int64_t ConnectionsOpened() const;

 private:
  // Sends the call and delivers a successful reply's body to its sink.
  // Returns the number of body bytes delivered.
  Result<int64_t> req(std::stop_token st, const detail::Call& c) const;
  // GET path and decode one JSON value of at most cap bytes.
  Result<nlohmann::json> getJSON(std::stop_token st, std::string_view path, std::size_t cap,
                                 Duration timeout = Duration{0}) const;
  std::shared_ptr<transfer::Pool> pool_;
};

// A URL query component: blank as "+", everything but letters, digits and
// "-_.~" as "%" and two upper-case hexadecimal digits.
std::string QueryEscape(std::string_view s);

}  // namespace tb::mirror
