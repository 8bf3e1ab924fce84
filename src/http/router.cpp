/*
 * Registers routes and matches requests against them by scanning a list in registration order.
 * Handle checks a pattern completely before appending it, so a failed call leaves the list
 * unchanged. Find cuts the request path with the same split as the patterns and returns a Match
 * that points into the stored routes, so adding a route afterwards can invalidate it. Serve acts
 * on that Match in one call, while the server's connections call Find themselves to choose the
 * thread.
 */
#include "http/router.h"

#include <algorithm>
#include <set>

#include "base/text.h"
#include "http/forms.h"

namespace tb::http {

namespace {

// Also true for "{}", so that Handle can refuse it for its empty name.
bool isParam(std::string_view seg) {
  return seg.size() >= 2 && seg.front() == '{' && seg.back() == '}';
}

// The segments of an absolute path, without the leading "/". "/" has none.
std::vector<std::string_view> split(std::string_view path) {
  // The views point into the caller's path. "/a/" gives "a" and "", an empty last segment that
  // Find can match with neither a parameter nor a literal.
  std::vector<std::string_view> out;
  if (path.empty() || path == "/") return out;
  path.remove_prefix(1);
  while (true) {
    std::size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool isMethod(std::string_view m) {
  return !m.empty() && std::all_of(m.begin(), m.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

}  // namespace

Result<void> Router::Handle(std::string_view method, std::string_view pattern, Handler handler,
                            Run run) {
  std::string where = std::string(method) + " " + std::string(pattern);
  if (!isMethod(method)) return Fail("route " + Quote(where) + ": ongeldige methode");
  if (pattern.empty() || pattern.front() != '/') {
    return Fail("route " + Quote(where) + ": patroon begint niet met /");
  }
  Route r{std::string(method), {}, std::move(handler), run};
  std::set<std::string_view> names;
  for (std::string_view seg : split(pattern)) {
    if (seg.empty()) return Fail("route " + Quote(where) + ": leeg segment");
    if (isParam(seg)) {
      std::string_view name = seg.substr(1, seg.size() - 2);
      if (name.empty() || !names.insert(name).second) {
        return Fail("route " + Quote(where) + ": ongeldige of dubbele parameter");
      }
    } else if (seg.find_first_of("{}") != std::string_view::npos) {
      return Fail("route " + Quote(where) + ": parameter is geen heel segment");
    }
    r.segments.emplace_back(seg);
  }
  for (const Route& o : routes_) {
    // Compares the pattern text, so "/a/{x}" and "/a/{y}" may both be registered under one method;
    // Find then picks the earlier.
    if (o.method == r.method && o.segments == r.segments) {
      return Fail("route " + Quote(where) + ": al geregistreerd");
    }
  }
  routes_.push_back(std::move(r));
  return {};
}

Match Router::Find(std::string_view method, std::string_view rawPath) const {
  Match m;
  m.status = 404;
  if (rawPath.empty() || rawPath.front() != '/') return m;
  std::vector<std::string> segs;
  for (std::string_view raw : split(rawPath)) {
    auto d = PercentDecode(raw, false);
    if (!d) return m;
    segs.push_back(std::move(*d));
  }

  std::set<std::string> allowed;
  // The first GET match for a HEAD request is only remembered, because a HEAD route registered
  // later must still win.
  const Route* get = nullptr;
  std::vector<std::pair<std::string, std::string>> getParams;
  for (const Route& r : routes_) {
    if (r.segments.size() != segs.size()) continue;
    std::vector<std::pair<std::string, std::string>> params;
    bool ok = true;
    for (std::size_t i = 0; i < segs.size() && ok; ++i) {
      const std::string& p = r.segments[i];
      if (isParam(p)) {
        ok = !segs[i].empty();
        if (ok) params.emplace_back(p.substr(1, p.size() - 2), segs[i]);
      } else {
        ok = p == segs[i];
      }
    }
    if (!ok) continue;
    if (r.method == method) {
      m.handler = &r.handler;
      m.run = r.run;
      m.params = std::move(params);
      m.status = 0;
      return m;
    }
    if (r.method == "GET" && method == "HEAD" && get == nullptr) {
      get = &r;
      getParams = std::move(params);
    }
    // Reached only when the path matches but the method differs. The set sorts and removes
    // duplicates: POST and GET routes give "GET, HEAD, POST".
    allowed.insert(r.method);
    if (r.method == "GET") allowed.insert("HEAD");
  }
  if (get != nullptr) {
    m.handler = &get->handler;
    m.run = get->run;
    m.params = std::move(getParams);
    m.status = 0;
    return m;
  }
  if (!allowed.empty()) {
    m.status = 405;
    for (const std::string& a : allowed) {
      if (!m.allow.empty()) m.allow += ", ";
      m.allow += a;
    }
  }
  return m;
}

void Router::Serve(Request& req, Response& res) const {
  Match m = Find(req.method, req.path);
  if (m.status == 405) return MethodNotAllowed(res, m.allow);
  // A 404 Match is recognised by its null handler.
  if (m.handler == nullptr) return NotFound(res);
  req.params = std::move(m.params);
  (*m.handler)(req, res);
}

// Shared by Serve and the connection's own handle, so both give the same 405 reply.
void MethodNotAllowed(Response& res, std::string_view allow) {
  PlainText(res, 405, "Method Not Allowed");
  res.headers.Set("Allow", allow);
}

}  // namespace tb::http
