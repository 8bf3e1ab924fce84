#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/headers.h"
#include "base/log.h"
#include "http/router.h"

namespace tb::http {

struct Options {
  // The time a client has for the request line and the headers of each
  // request, counted from the moment the connection waits for it: on a
  // kept-alive connection this covers the wait for the next request, so an
  // idle connection closes after it. It ends as soon as the header is in;
  // there is no other time limit on reading the body, on the handler or on
  // writing the reply.
  std::chrono::milliseconds readHeaderTimeout{10000};

  // Called on the headers of every reply before anything else is put in them:
  // handler replies (the handler may overwrite), 404, 405, and the
  // transport's own replies (400, 500, and the file sender's 304, 404 and
  // 416). Runs on I/O and handler threads at once, so it must be thread-safe.
  std::function<void(Headers&)> decorate;

  // Transport errors that are not the client's doing (accept failures, a
  // handler that threw, a bad reply header, a file that fails while it is
  // sent) are logged here; nothing is logged when null. Must outlive the
  // server.
  Logger* log = nullptr;

  // Threads that run the sockets; handlers that may block never run on them.
  int ioThreads = 2;
};

// An HTTP/1.1 server on one listening socket. Every connection is served on
// the I/O threads: request line and headers within readHeaderTimeout, then
// the body (cut at kMaxBody); then the route's handler runs on a thread of a
// pool that grows while all its threads are busy (inline routes run on the
// I/O thread), while the I/O side keeps reading so that a client that goes
// away cancels Request::stop. Malformed requests (bad request line, header,
// chunk size, a header block over 64 KiB, a target that is not an absolute
// path or a path with a bad escape) get 400 and the connection closes. Every
// reply has a Content-Length (none for 204 and 304).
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
