#pragma once

// HTTP transfers over libcurl for every client of this program: the handle
// pool, the limits, cancellation and the catch at libcurl's C boundary.
// A client describes its requests and receives its replies through the
// types below; libcurl's own types stay inside this folder.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/env.h"
#include "base/error.h"
#include "env/real.h"

namespace tb::transfer {

// The header lines of one reply (interim 1xx replies included), together:
// libcurl's own limit lies far higher, and no peer of this program comes
// near this.
inline constexpr std::size_t kHeaderCap = 64 * 1024;

// Which limit ended a call.
enum class Limit { Connect, FirstByte, Stall, Total };

// How long a call may wait. Zero switches a limit off (the connect limit
// then is libcurl's own, five minutes).
struct Limits {
  Duration connect{0};
  // From the end of the request to the first byte of the reply. Zero: the
  // stall limit covers that wait too.
  Duration firstByte{0};
  // Once bytes flow, or before the request is out: nothing moved in either
  // direction for this long. Time spent in the caller's receiver or source
  // is not counted.
  Duration stall{0};
  // The whole call, connecting included.
  Duration total{0};
};

// What a client allows and how its errors read; fixed for the client's
// lifetime. Meant to grow by data (a CA file, a pinned address) rather than
// by code in the clients.
struct Policy {
  // The schemes a URL may use; any other fails the call.
  bool http = true;
  bool https = true;
  // Whether the environment's proxy variables (http_proxy, no_proxy, ...)
  // count. Off: every request goes straight to its host.
  bool proxies = true;
  std::string userAgent;  // empty: no User-Agent header
  // The path is sent as the URL has it: "/../" is a name, not a step up.
  bool pathAsIs = false;
  // libcurl's buffers for the reply and for a streamed request body, in
  // bytes; zero: libcurl's defaults.
  long receiveBuffer = 0;
  long sendBuffer = 0;
  // The other side as the messages name it: "kopregels van <name> zijn te
  // groot (meer dan 65536 bytes)".
  std::string name;
  // HTTPS: the certificates a server's chain is checked against, a PEM
  // file; empty: the system's store. Chain and name are always checked;
  // nothing here turns that off.
  std::string caFile;
  // Where the host and port of every URL are really reached, as
  // "host:port:address:port" (an IPv6 address in brackets): the name stays
  // the URL's for the Host header and the certificate check, the connection
  // goes to the address. Empty: where the name resolves.
  std::string connectTo;
  // The error of a call that ran into a limit. Null: "<method> <url>:
  // <what libcurl says>", or "... geen gegevens binnen <limit>" for the
  // limits that libcurl does not keep.
  Error (*limitError)(Limit which, Duration limit) = nullptr;
};

// A request body that is read while it is sent. Its calls come from the
// thread of Pool::Perform.
class Source {
 public:
  virtual ~Source() = default;
  // Up to n bytes into buf; 0 at the end. A failure fails the call.
  virtual Result<std::size_t> Read(char* buf, std::size_t n) = 0;
  // The length, if known before the first byte is sent: then it is sent
  // with the request, otherwise the body is sent in chunks.
  virtual std::optional<int64_t> Length() const { return std::nullopt; }
  // Goes back to offset, when the request has to be sent again (a refused
  // 100-continue, a reconnect). False fails the call.
  virtual bool Rewind(int64_t /*offset*/) { return false; }
};

// Whether a reply's body should keep coming.
enum class Next { More, Enough };

// Gets a reply while it arrives, on the thread of Pool::Perform. Every
// function may throw: the call then fails with "onverwachte fout: <what>"
// and its transfer ends.
class Receiver {
 public:
  virtual ~Receiver() = default;
  // A reply begins with this status (0 when the status line has none); an
  // interim 1xx reply may come before the final one.
  virtual void Begin(int /*status*/) {}
  // One header line of that reply, name and value without surrounding
  // blanks.
  virtual void Header(std::string_view /*name*/, std::string_view /*value*/) {}
  // The header block of the final reply (status 200 or more) has ended.
  virtual void HeadersDone(int /*status*/) {}
  // The next piece of the final reply's body. A failure fails the call;
  // Enough ends the transfer and the call still succeeds.
  virtual Result<Next> Body(std::string_view chunk) = 0;
};

// The signature that libcurl computes and adds (AWS Signature Version 4).
struct SigV4 {
  std::string provider;  // "aws:amz:<region>:<service>"
  std::string accessKey;
  std::string secret;
};

// One request.
struct Request {
  std::string_view method = "GET";
  std::string url;
  // "Name: value" lines; "Name:" drops a header that libcurl would add of
  // its own. A line with a control character fails the call.
  std::vector<std::string> headers;
  // A fixed body, sent with its length; or a body read while it is sent.
  // At most one of the two.
  std::optional<std::string_view> body;
  Source* source = nullptr;
  Limits limits;
  const SigV4* sign = nullptr;  // null: not signed
};

// The final reply of a call that ran to its end.
struct Reply {
  int status = 0;
};

namespace detail {
struct Handle;
}

// Runs the requests of one client. Each call takes a handle of its own,
// and with it the connection that the handle kept alive from an earlier
// call, so that the requests of one operation travel over kept-alive
// connections and concurrent calls each have their own. Safe to call from
// several threads at once. Destroying the pool closes the connections it
// keeps; no call may be running then.
class Pool {
 public:
  explicit Pool(Policy policy);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Sends the request and hands the reply to rx. Returns the final reply's
  // status, whatever it is; the caller decides what a status means. Fails
  // with ErrCanceled as soon as st is stopped (also while connecting or
  // waiting for the reply), with the policy's words when a limit runs out,
  // with "kopregels van <name> zijn te groot ..." past kHeaderCap, with
  // rx's or the source's own error or an "onverwachte fout" they threw, or
  // with "<method> <url>: <reason>" when the transfer breaks.
  // Blocks until the transfer has ended: nothing of it runs after the
  // return. The limits run on env's steady clock.
  Result<Reply> Perform(std::stop_token st, const Request& rq, Receiver& rx,
                        Env& env = env::Real());

  // Connections opened by this pool's calls so far.
  int64_t ConnectionsOpened() const;

 private:
  std::unique_ptr<detail::Handle> take();
  void give(std::unique_ptr<detail::Handle> h);

  const Policy policy_;
  std::mutex mu_;
  std::vector<std::unique_ptr<detail::Handle>> idle_;  // mu_
  std::atomic<int64_t> connects_{0};
};

// The host of an absolute URL as libcurl reads it: a name or an IPv4
// address as written, an IPv6 address in brackets. Fails, quoting the URL,
// on one that libcurl does not parse or that names no host.
Result<std::string> HostOf(std::string_view url);

// The exception being handled, as an error: "onverwachte fout: <what>", or
// "onverwachte fout" for one that is no std::exception. Only inside a
// catch block; for the threads that feed or drain a transfer, so that
// their failures read like the transfer's own.
Error CaughtError();

}  // namespace tb::transfer
