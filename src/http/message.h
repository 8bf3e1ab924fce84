#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/headers.h"

namespace tb::http {

// The most body bytes a handler ever sees. A longer body is cut here by the
// transport: the handler gets the first kMaxBody bytes with Request::bodyCut
// set, the rest is read and dropped, and the connection closes after the reply.
inline constexpr std::size_t kMaxBody = 1 << 20;

// One request as a handler sees it. The transport has read the whole body
// (up to kMaxBody) before the handler runs.
struct Request {
  std::string method;  // as sent, e.g. "GET"; HEAD reaches GET routes as "HEAD"
  std::string target;  // the raw request target, e.g. "/a%2Fb?x=1"
  std::string path;    // the target up to "?", still percent-encoded
  std::string query;   // the target after "?", without it; empty when none
  Headers headers;
  std::string body;
  bool bodyCut = false;  // the client sent more than kMaxBody bytes

  std::string remoteHost;  // the client's address, "127.0.0.1" or "::1"
  std::string remotePort;  // the client's port, "54321"
  std::string remoteAddr;  // both joined: "127.0.0.1:54321", "[::1]:54321"
  bool tls = false;        // the connection speaks HTTPS

  // Cancelled when the client goes away while the handler runs, and when a
  // shutdown reaches its deadline. A handler that waits passes it on.
  std::stop_token stop;

  // The path parameters of the matched route, percent-decoded, in pattern
  // order.
  std::vector<std::pair<std::string, std::string>> params;

  // The value of the path parameter `name`, or the empty text.
  std::string Param(std::string_view name) const;
  // The first value of the header `name`, or the empty text.
  std::string Header(std::string_view name) const { return headers.Get(name); }
};

// One reply. A handler fills it in; the transport adds Content-Length, Date
// and Connection and drops any Content-Length, Transfer-Encoding or
// Connection the handler set. It arrives at the handler already carrying the
// headers of the server's decorate hook (Options::decorate), which the
// handler may overwrite.
struct Response {
  int status = 200;
  Headers headers;
  std::string body;

  // When set, the reply is this file instead of `body`, streamed by the I/O
  // side (never read whole into memory). The transport answers Range,
  // If-Modified-Since and If-Range from the file's size and modification
  // time and chooses the status itself (200, 206, 304 or 416, or 404
  // "404 page not found" when the file is gone); `status` is not used. The
  // file is opened without following a symbolic link at its last component;
  // a link or anything but a regular file counts as gone. Content-Type and
  // other headers set by the handler are kept ("application/octet-stream"
  // when none is set).
  std::optional<std::string> file;
};

// A route's handler. It may block for minutes unless it was registered to
// run inline (Router::Handle); it must not throw (an exception is caught,
// logged and answered with 500).
using Handler = std::function<void(const Request&, Response&)>;

// A plain-text reply: the status, "Content-Type: text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff" and the text followed by a line feed.
void PlainText(Response& res, int status, std::string_view text);

// 404 with the plain text "404 page not found".
void NotFound(Response& res);

// A redirect: the status (303 unless given) and the Location header; no body.
void Redirect(Response& res, std::string_view location, int status = 303);

}  // namespace tb::http
