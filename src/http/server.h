#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/headers.h"
#include "base/log.h"
#include "http/router.h"
#include "http/tls.h"

namespace tb::http {

struct Options {
  // The time a client has for the request line and the headers of each
  // request, counted from the moment the connection waits for it: on a
  // kept-alive connection this covers the wait for the next request, so an
  // idle connection closes after it. On HTTPS the handshake counts against
  // the first request's. It ends as soon as the header is in.
  std::chrono::milliseconds readHeaderTimeout{10000};

  // The time a client has for the body, counted from the end of its header;
  // a connection that misses it is closed without a reply. Nothing is timed
  // once the body is in: not the handler, nor the writing of the reply, nor
  // the reading and dropping of the rest of a body cut at kMaxBody.
  std::chrono::milliseconds readBodyTimeout{30000};

  // Connections open at most; 0 takes DefaultMaxConnections() when the
  // server starts to listen. A connection beyond it takes the place of the
  // oldest connection that waits for a request or is still receiving one,
  // from the client address with the most connections; when every
  // connection has a request being handled or a reply being written, the
  // new one is closed at once.
  std::size_t maxConnections = 0;

  // Connections open at most from one client address (an IPv6 client's /64
  // counts as one address); a connection beyond it is closed at once.
  // 127.0.0.1 and ::1 are exempt: a reverse proxy in front connects from
  // there.
  std::size_t maxConnectionsPerAddress = 64;

  // Request bodies held in memory, over all connections together, at most,
  // with a fixed share of it for every open connection (its socket and
  // buffers), so that bodies and connections together stay within it. A
  // request whose body would need more gets 503 and its connection closes.
  std::size_t maxBodyMemory = std::size_t{256} << 20;

  // Serves HTTPS only when set: every connection begins with a TLS
  // handshake, with the context's certificate as it is when the connection
  // is accepted.
  std::shared_ptr<TLSContext> tls;

  // Called on the headers of every reply before anything else is put in them:
  // handler replies (the handler may overwrite), 404, 405, and the
  // transport's own replies (400, 500, 501, 503, and the file sender's 304,
  // 404 and 416). Runs on I/O and handler threads at once, so it must be
  // thread-safe.
  std::function<void(Headers&)> decorate;

  // Transport errors that are not the client's doing (accept failures, at
  // most one line a second with the count since the last one; a handler
  // that threw, a bad reply header, a file that fails while it is sent) are
  // logged here; nothing is logged when null. Must outlive the server.
  Logger* log = nullptr;

  // Threads that run the sockets; handlers that may block never run on them.
  int ioThreads = 2;
};

// The connection cap for the process's file descriptor limit as it is now
// (the soft RLIMIT_NOFILE): that limit less 256 descriptors for everything
// else the process opens, at most 4096 and at least 16.
std::size_t DefaultMaxConnections();

// What RaiseFileLimit did.
struct FileLimit {
  std::uint64_t before = 0;  // the soft limit it found
  std::uint64_t after = 0;   // the soft limit now
  bool raised = false;       // false: the soft limit was the hard one already
};

// Raises the soft RLIMIT_NOFILE of the process to its hard limit, when they
// differ. Call it before DefaultMaxConnections. Fails with the system's
// error when the limit cannot be read or set.
Result<FileLimit> RaiseFileLimit();

// An HTTP/1.1 server on one listening socket, plain or HTTPS (Options::tls).
// Every connection is served on the I/O threads: request line and headers
// within readHeaderTimeout, then the body (cut at kMaxBody) within
// readBodyTimeout; then the route's handler runs on a thread of a pool that
// grows while all its threads are busy (inline routes run on the I/O
// thread), while the I/O side keeps reading so that a client that goes away
// cancels Request::stop. Malformed requests (bad request line, header, chunk
// size, a header block over 64 KiB, a target that is not an absolute path or
// a path with a bad escape, Transfer-Encoding with Content-Length, or
// with a last coding other than chunked) get 400, a transfer coding other
// than chunked 501, and the connection closes. Every reply has a
// Content-Length (none for 204 and 304).
class Server {
 public:
  // Opens the listening socket on "host:port". An empty host (":8080")
  // listens on every interface, IPv6 and IPv4 (IPv4 clients show with their
  // IPv4 address); "0.0.0.0:8080" on every IPv4 interface; a host name on the
  // first address it resolves to (IPv4 first). Port 0 lets the system
  // choose; Addr() tells which. Fails with the system's error, naming the
  // address, when the address is invalid or in use.
  static Result<std::unique_ptr<Server>> Listen(std::string_view addr, Router router,
                                                Options options);

  // Waits for handlers that still run (their replies are dropped). Must not
  // run while Serve does.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The address the socket is bound to, as host:port ("[::]:8080",
  // "127.0.0.1:43123").
  std::string Addr() const;

  // Serves on the calling thread plus ioThreads - 1 more until a shutdown has
  // finished (every connection closed, or the shutdown's grace period over);
  // returns then. Call it once. Fails only when the I/O machinery itself
  // fails; failed accepts are logged and retried.
  [[nodiscard]] Result<void> Serve();

  // Starts a graceful shutdown and returns at once; any thread, any number of
  // times (a later call changes nothing), also before Serve. The listening
  // socket closes at once, and so do connections that wait for a request or
  // are still reading its header. Requests already read may finish until
  // `grace` has passed, with "Connection: close" on their replies. Then every
  // connection that is left is closed and the stop token of every request
  // still running is cancelled; Serve returns without waiting for those
  // handlers.
  void Shutdown(std::chrono::milliseconds grace);

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tb::http
