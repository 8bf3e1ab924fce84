#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "http/message.h"

namespace tb::http {

// Where a route's handler runs.
enum class Run {
  kBlocking,  // on a handler thread of its own; may block for minutes
  kInline,    // on the I/O thread; only for cheap fixed replies that never wait
};

// The outcome of looking up a request: the route's handler with its path
// parameters, or the status of the standard reply (404, or 405 with `allow`).
struct Match {
  const Handler* handler = nullptr;  // null when status is 404 or 405
  Run run = Run::kInline;
  std::vector<std::pair<std::string, std::string>> params;
  int status = 0;     // 0 when a handler was found
  std::string allow;  // for 405: the methods of the path, "GET, HEAD, POST"
};

// Routes by method and path pattern. A pattern is an absolute path whose
// segments are literals or "{name}"; "{name}" matches exactly one non-empty
// segment. Patterns match the whole path: "/" matches only the root, "/a"
// never matches "/a/" or "/a/b". Segments are cut on the raw, still encoded
// path and then percent-decoded, so "/files/a%2Fb" matches "/files/{name}"
// with name = "a/b", and literal segments compare with the decoded segment.
// A GET route also answers HEAD (the transport sends the GET headers without
// the body) unless a HEAD route of the same pattern exists. When several
// patterns match a path under one method, the first registered wins.
//
// Registration is not synchronised: register every route before the router
// is handed to the server, which only reads it.
class Router {
 public:
  // Adds a route. Fails on a method that is not an upper-case token, on a
  // pattern that is not "/" followed by non-empty segments, on a "{name}"
  // segment with an empty or repeated name, and on a method and pattern that
  // are registered already.
  [[nodiscard]] Result<void> Handle(std::string_view method, std::string_view pattern,
                                    Handler handler, Run run = Run::kBlocking);

  // Looks up the route for a method and a raw path. A path whose segments do
  // not percent-decode matches nothing (404).
  Match Find(std::string_view method, std::string_view rawPath) const;

  // Looks up the request, sets its params and runs the handler on the
  // calling thread, or writes the 404 or 405 reply (405 with "Allow").
  void Serve(Request& req, Response& res) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;  // literal text, or "{name}"
    Handler handler;
    Run run;
  };
  std::vector<Route> routes_;
};

// 405 "Method Not Allowed" with the Allow header.
void MethodNotAllowed(Response& res, std::string_view allow);

}  // namespace tb::http
