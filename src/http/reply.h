#pragma once

// Internal to src/http: turning a Response into the bytes on the wire, and
// the file sender's range and date rules. Knows no socket library.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/fd.h"
#include "base/headers.h"
#include "base/log.h"
#include "http/message.h"

namespace tb::http::detail {

// The reason phrase of a status ("Not Found"); "Status" for one it does not know.
std::string_view Reason(int status);

// IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT".
std::string FormatHTTPDate(int64_t unixSeconds);
// IMF-fixdate, and the two obsolete forms clients may still send (RFC 850
// and asctime); nullopt for anything else.
std::optional<int64_t> ParseHTTPDate(std::string_view text);

// What a Range header asks of a file of `size` bytes.
struct RangeAnswer {
  enum Kind {
    kFull,           // no range, a unit other than bytes, or several ranges: send it all
    kPart,           // one satisfiable range: 206 with offset and length
    kUnsatisfiable,  // malformed, or beyond the end: 416
  } kind = kFull;
  uint64_t offset = 0;
  uint64_t length = 0;
};
RangeAnswer ParseRange(std::string_view header, uint64_t size);

// How the reply is framed for this request.
struct ReplyContext {
  bool head = false;                 // HEAD: headers only
  bool conditional = false;          // GET or HEAD: conditions and ranges apply to files
  const Headers* request = nullptr;  // request headers, null when the request did not parse
  bool close = false;                // the connection closes after the reply
  bool keepAliveHeader = false;      // an HTTP/1.0 client asked for keep-alive
};

// A reply ready for the wire.
struct WireReply {
  std::string head;     // status line and headers, ending with the blank line
  std::string body;     // the body bytes, unless a file is sent
  Fd file;              // the file to send, when valid
  uint64_t offset = 0;  // its range
  uint64_t length = 0;
  int status = 0;
  bool close = false;  // the connection closes after it
};

// Builds the wire reply: opens and checks a file reply (as Response::file
// says), drops the framing headers a handler may have set and adds
// Content-Length, Date and Connection. A header name or value that cannot
// go on the wire turns the reply into 500, logged. May block on the file
// system, so it runs on the handler's thread.
WireReply Finish(const ReplyContext& ctx, Response res,
                 const std::function<void(Headers&)>& decorate, Logger* log);

}  // namespace tb::http::detail
