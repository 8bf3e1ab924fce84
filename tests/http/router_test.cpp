/*
 * Checks which handler the router picks for a method and path, and which registrations it refuses.
 * Find returns a Match with either a handler and its decoded parameters, or a status with, for
 * 405, the allowed methods. The tests call the router directly, and handlers that write their own
 * name into the body show which route was taken.
 */
#include "http/router.h"

#include <gtest/gtest.h>

namespace tb::http {
namespace {

Handler Named(std::string name) {
  return [name](const Request&, Response& res) { res.body = name; };
}

TEST(Router, FindsRoutesByMethodAndWholePath) {
  Router r;
  ASSERT_TRUE(r.Handle("GET", "/", Named("root")));
  ASSERT_TRUE(r.Handle("GET", "/api/archives/{name}/download", Named("download")));
  ASSERT_TRUE(r.Handle("DELETE", "/api/archives/{name}", Named("delete")));
  // Overlaps with the {name} pattern below, which would match "latest" as well; the table expects
  // this literal route, and no parameter.
  ASSERT_TRUE(r.Handle("GET", "/api/archives/latest", Named("shadowed")));
  ASSERT_TRUE(r.Handle("GET", "/api/archives/{name}", Named("one")));
  ASSERT_TRUE(r.Handle("GET", "/page", Named("page get")));
  // With a HEAD route of its own, /page does not fall back to its GET handler as "/" does.
  ASSERT_TRUE(r.Handle("HEAD", "/page", Named("page head")));

  struct Case {
    std::string method, path;
    std::string want;  // body of the handler, or the status as text
    std::string param;
  };
  // The path is split at '/' before its escapes are decoded, so a%2Fb stays one segment and
  // arrives as "a/b", while a/b is two segments and matches nothing. Literal segments are compared
  // decoded: /pag%65 finds /page. An empty segment never fills a parameter. The methods of a 405
  // are sorted, with HEAD added where GET exists.
  const Case cases[] = {
      {"GET", "/", "root", ""},
      {"HEAD", "/", "root", ""},
      {"GET", "/x", "404", ""},
      {"GET", "//", "404", ""},
      {"GET", "/api/archives/a.tar.gz/download", "download", "a.tar.gz"},
      {"GET", "/api/archives/a%2Fb/download", "download", "a/b"},
      {"GET", "/api/archives/%2E%2E/download", "download", ".."},
      {"GET", "/api/archives//download", "404", ""},
      {"GET", "/api/archives/a/b/download", "404", ""},
      {"GET", "/api/archives/bad%zz/download", "404", ""},
      {"DELETE", "/api/archives/x", "delete", "x"},
      {"GET", "/api/archives/latest", "shadowed", ""},
      {"GET", "/api/archives/other", "one", "other"},
      {"POST", "/api/archives/x", "405 DELETE, GET, HEAD", ""},
      {"HEAD", "/page", "page head", ""},
      {"GET", "/pag%65", "page get", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Match m = r.Find(c.method, c.path);
    std::string got;
    // A null handler means no route was found; then status and allow carry the answer.
    if (m.handler != nullptr) {
      Response res;
      (*m.handler)(Request{}, res);
      got = res.body;
    } else {
      got = std::to_string(m.status) + (m.allow.empty() ? "" : " " + m.allow);
    }
    EXPECT_EQ(got, c.want);
    std::string param = m.params.empty() ? "" : m.params[0].second;
    EXPECT_EQ(param, c.param);
  }
}

TEST(Router, RefusesBadRegistrations) {
  Router r;
  // Gives the first row of the table a route to collide with.
  ASSERT_TRUE(r.Handle("GET", "/a/{x}", Named("a")));
  for (auto [method, pattern] : std::initializer_list<std::pair<const char*, const char*>>{
           {"GET", "/a/{x}"},      // twice
           {"get", "/b"},          // not a method
           {"GET", "b"},           // not absolute
           {"GET", "/b//c"},       // empty segment
           {"GET", "/b/{}"},       // no name
           {"GET", "/b/{x}/{x}"},  // name twice
           {"GET", "/b/x{y}"},     // parameter inside a segment
       }) {
    SCOPED_TRACE(std::string(method) + " " + pattern);
    EXPECT_FALSE(r.Handle(method, pattern, Named("x")));
  }
}

}  // namespace
}  // namespace tb::http
