/*
 * Checks the parsing of query strings, form bodies and cookies, and the helpers that write
 * cookies, redirects and plain text into a response. The tests call the functions directly on
 * hand-made Request, Response and Headers objects, without a server. Strict parsing returns an
 * empty optional on bad input, which the tests keep apart from a valid result that holds nothing.
 */
#include "http/forms.h"

#include <gtest/gtest.h>

namespace tb::http {
namespace {

// Writes the pairs in the order of Items(), repeated names included, so one string comparison
// covers order, duplicates and empty values.
std::string Dump(const Values& v) {
  std::string out;
  for (const auto& [k, val] : v.Items()) out += "[" + k + "=" + val + "]";
  return out;
}

TEST(Forms, ParseQuery) {
  struct Case {
    std::string raw;
    std::string want;  // "error" when it must fail
  };
  // Empty pairs between '&' signs are skipped, a name without '=' gets an empty value, and '+'
  // becomes a space while %2B stays a plus. A broken escape or a bare ';' fails the whole string,
  // not just its pair.
  const Case cases[] = {
      {"", ""},
      {"a=1&b=2&a=3", "[a=1][b=2][a=3]"},
      {"a&b=", "[a=][b=]"},
      {"&&a=1&", "[a=1]"},
      {"k%20ey=v+a%2Bl%2fue", "[k ey=v a+l/ue]"},
      {"a=%", "error"},
      {"a=%4", "error"},
      {"a=%zz", "error"},
      {"a=1;b=2", "error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    auto v = ParseQuery(c.raw);
    EXPECT_EQ(v ? Dump(*v) : "error", c.want);
  }
  Request req;
  req.query = "a=%zz&b=1";
  EXPECT_EQ(Dump(QueryOf(req)), "[b=1]") << "the lenient form leaves bad pairs out";
}

TEST(Forms, BodyFieldsComeFirstAndTheFirstValueWins) {
  Request req;
  req.method = "POST";
  req.headers.Set("Content-Type", "Application/X-WWW-Form-Urlencoded; charset=utf-8");
  req.body = "csrf=body&name=one&name=two";
  req.query = "csrf=query&extra=1";
  // Body fields are placed before query fields and Get returns the first match, so a query cannot
  // override a field that was posted: csrf gives "body".
  auto all = ParseForm(req);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->Get("csrf"), "body");
  EXPECT_EQ(all->Get("name"), "one");
  EXPECT_EQ(all->Get("extra"), "1");
  EXPECT_EQ(all->Get("missing"), "");
  auto post = ParsePostForm(req);
  ASSERT_TRUE(post);
  EXPECT_FALSE(post->Has("extra"));

  // The copy keeps the body and its Content-Type; the method alone makes the body be ignored.
  Request get = req;
  get.method = "GET";
  EXPECT_EQ(Dump(*ParseForm(get)), "[csrf=query][extra=1]") << "a GET has no form body";
  Request json = req;
  json.headers.Set("Content-Type", "application/json");
  // Another content type gives an empty form and not a failure, so the dereference is valid.
  EXPECT_EQ(Dump(*ParsePostForm(json)), "");

  // The query is still well formed, but one bad escape in the body fails the combined form too.
  Request bad = req;
  bad.body = "token=%zz";
  EXPECT_FALSE(ParseForm(bad));
  Request cut = req;
  cut.bodyCut = true;
  EXPECT_FALSE(ParsePostForm(cut)) << "a cut form is not the form that was sent";
}

TEST(Cookies, FirstValidCookieOfTheNameWins) {
  Headers h;
  // The pair with a space in its name is passed over without spoiling those after it, and the
  // quotes around abc123 are not part of the value.
  h.Add("Cookie", "other=1; bad name=x; tbsession=\"abc123\"; tbsession=second");
  h.Add("cookie", "tbsession=third");
  EXPECT_EQ(CookieValue(h, "tbsession"), "abc123");
  EXPECT_EQ(CookieValue(h, "other"), "1");
  EXPECT_EQ(CookieValue(h, "missing"), std::nullopt);
  Headers bad;
  // A backslash is not allowed in a cookie value, so the search goes on to the next cookie of that
  // name.
  bad.Add("Cookie", "tbsession=a\\b; tbsession=good");
  EXPECT_EQ(CookieValue(bad, "tbsession"), "good");
  Headers empty;
  empty.Add("Cookie", "tbsession=");
  // A cookie that is present but empty gives an empty string, unlike a missing one, which gives
  // nullopt.
  EXPECT_EQ(CookieValue(empty, "tbsession"), "");
}

// Leaves the other attributes at their defaults, which FormatSetCookie does not write; an empty
// path writes no Path either.
Cookie Make(std::string name, std::string value, std::string path = "") {
  Cookie c;
  c.name = std::move(name);
  c.value = std::move(value);
  c.path = std::move(path);
  return c;
}

TEST(Cookies, SetCookieWritesTheAttributesThatAreSet) {
  Cookie login = Make("tbsession", "0123abcd", "/");
  login.maxAge = 43200;
  login.httpOnly = true;
  login.sameSite = SameSite::kStrict;
  EXPECT_EQ(FormatSetCookie(login).value(),
            "tbsession=0123abcd; Path=/; Max-Age=43200; HttpOnly; SameSite=Strict");
  Cookie logout = Make("tbsession", "", "/");
  // A negative maxAge is written as Max-Age=0, which tells the browser to delete the cookie at
  // once.
  logout.maxAge = -1;
  logout.httpOnly = true;
  EXPECT_EQ(FormatSetCookie(logout).value(), "tbsession=; Path=/; Max-Age=0; HttpOnly");
  Cookie secure = Make("a", "b");
  secure.domain = "x.lan";
  secure.secure = true;
  secure.sameSite = SameSite::kLax;
  EXPECT_EQ(FormatSetCookie(secure).value(), "a=b; Domain=x.lan; Secure; SameSite=Lax");

  Headers h;
  ASSERT_TRUE(SetCookie(h, login));
  EXPECT_EQ(h.All().size(), 1u);
  // Each of these would change the meaning of the header: a ';' starts a new attribute, and a CRLF
  // starts a new header line.
  for (const Cookie& bad : {Make("bad name", "v"), Make("n", "a;b"), Make("n", "a b"),
                            Make("n", "a\r\nX: y"), Make("n", "v", "/;x")}) {
    SCOPED_TRACE(bad.name + "=" + bad.value + " path " + bad.path);
    EXPECT_FALSE(SetCookie(h, bad));
  }
  EXPECT_EQ(h.All().size(), 1u) << "a refused cookie adds nothing";
}

TEST(Forms, RedirectAndPlainText) {
  Response res;
  Redirect(res, "/login?fout=1");
  // With 303 the browser follows with a GET, so a posted form is not sent again.
  EXPECT_EQ(res.status, 303);
  EXPECT_EQ(res.headers.Get("Location"), "/login?fout=1");
  PlainText(res, 429, "te veel pogingen, wacht een minuut");
  EXPECT_EQ(res.body, "te veel pogingen, wacht een minuut\n");
  EXPECT_EQ(res.headers.Get("Content-Type"), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace tb::http
