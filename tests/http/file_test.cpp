/*
 * Requests a served file from a running server and checks how byte ranges, conditional headers and
 * paths that cannot be served come back. SetUp writes a 1000-byte file with a fixed modification
 * time, registers handlers that merely name a path in res.file, and starts the server. The test
 * then walks a table of requests and compares status, headers and body with each row. content_ is
 * both what goes to disk and what the returned bodies are compared with.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "http/client.h"
#include "http/server.h"
#include "testutil/tempdir.h"

namespace tb::http {
namespace {

using namespace std::chrono_literals;
using testing::Conn;
using testing::Running;

// Modification time of the served file, and its HTTP-date forms computed with
// `date -u -d @1700000000`.
constexpr int64_t kMtime = 1700000000;
const std::string kDate = "Tue, 14 Nov 2023 22:13:20 GMT";
// One second before kMtime, the smallest step an HTTP date can express: a request that carries it
// must see the file as changed.
const std::string kDateBefore = "Tue, 14 Nov 2023 22:13:19 GMT";

class FileSenderTest : public testutil::TempDirTest {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "subdir");
    // The bytes run from 'A' to 'u' and repeat after 53, so a slice taken a few bytes off does not
    // match: byte 990 is 'A' + 36, an 'e', and byte 995 is a 'j'.
    for (int i = 0; i < 1000; ++i) content_.push_back(static_cast<char>('A' + i % 53));
    Write("a.bin", content_);
    // The first entry is the access time, the second the modification time; Last-Modified and the
    // date conditions rest on the second.
    timespec times[2] = {{kMtime, 0}, {kMtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / "a.bin").c_str(), times, 0), 0);
    std::filesystem::create_symlink(dir_ / "a.bin", dir_ / "link");

    Router r;
    // The handler keeps its own copy of name but reaches dir_ through the fixture, so the server
    // must not outlive the fixture. It sets its headers before anyone knows whether the file can
    // be served, which lets the test see what an error reply drops.
    auto serve = [this](std::string name) {
      return [this, name](const Request&, Response& res) {
        res.headers.Set("Content-Type", "application/gzip");
        res.headers.Set("Content-Disposition", "attachment; filename=\"a.bin\"");
        res.file = (dir_ / name).string();
      };
    };
    ASSERT_TRUE(r.Handle("GET", "/file", serve("a.bin")));
    ASSERT_TRUE(r.Handle("GET", "/gone", serve("gone.bin")));
    // The link points at a.bin, which is itself served under /file, so a 404 here comes from the
    // link and not from its target.
    ASSERT_TRUE(r.Handle("GET", "/link", serve("link")));
    ASSERT_TRUE(r.Handle("GET", "/dir", serve("subdir")));
    Options o;
    o.decorate = [](Headers& h) { h.Set("X-Wrapped", "yes"); };
    srv_ = std::make_unique<Running>(std::move(r), std::move(o));
    ASSERT_TRUE(srv_->Ok());
  }
  // Ends the server while dir_, which its handlers use, is still there.
  void TearDown() override { srv_.reset(); }

  std::string content_;
  std::unique_ptr<Running> srv_;
};

TEST_F(FileSenderTest, RangesAndConditions) {
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    std::string headers;
    int status;
    // For a HEAD row len is still the expected Content-Length, although no body comes.
    std::size_t from, len;  // the part of the file in the body
    // Empty means that the reply must have no Content-Range.
    std::string contentRange;
  };
  const std::size_t n = 1000;
  // Range ends are inclusive, so 0-9 is 10 bytes, and an end past the file is clamped: 995-5000
  // gives 995-999, 5 bytes. A single range that selects nothing gets 416 with the size, while a
  // range the server does not honour is ignored and gives the whole file with 200.
  const Case cases[] = {
      {"whole file", "GET", "/file", "", 200, 0, n, ""},
      {"first bytes", "GET", "/file", "Range: bytes=0-9", 206, 0, 10, "bytes 0-9/1000"},
      {"open end", "GET", "/file", "Range: bytes=990-", 206, 990, 10, "bytes 990-999/1000"},
      {"suffix", "GET", "/file", "Range: bytes=-5", 206, 995, 5, "bytes 995-999/1000"},
      {"end beyond size", "GET", "/file", "Range: bytes=995-5000", 206, 995, 5,
       "bytes 995-999/1000"},
      {"start at size", "GET", "/file", "Range: bytes=1000-", 416, 0, 0, "bytes */1000"},
      {"reversed", "GET", "/file", "Range: bytes=5-2", 416, 0, 0, "bytes */1000"},
      {"empty suffix", "GET", "/file", "Range: bytes=-0", 416, 0, 0, "bytes */1000"},
      {"several ranges: whole file", "GET", "/file", "Range: bytes=0-1,5-6", 200, 0, n, ""},
      {"other unit: whole file", "GET", "/file", "Range: items=0-1", 200, 0, n, ""},
      {"not modified", "GET", "/file", "If-Modified-Since: " + kDate, 304, 0, 0, ""},
      {"modified since", "GET", "/file", "If-Modified-Since: " + kDateBefore, 200, 0, n, ""},
      {"not modified, RFC 850 date", "GET", "/file",
       "If-Modified-Since: Tuesday, 14-Nov-23 22:13:20 GMT", 304, 0, 0, ""},
      {"not modified, asctime date", "GET", "/file", "If-Modified-Since: Tue Nov 14 22:13:20 2023",
       304, 0, 0, ""},
      {"unreadable date", "GET", "/file", "If-Modified-Since: gisteren", 200, 0, n, ""},
      {"tag decides over date", "GET", "/file",
       "If-None-Match: \"x\"\r\nIf-Modified-Since: " + kDate, 200, 0, n, ""},
      {"if-range matches", "GET", "/file", "Range: bytes=0-9\r\nIf-Range: " + kDate, 206, 0, 10,
       "bytes 0-9/1000"},
      {"if-range older", "GET", "/file", "Range: bytes=0-9\r\nIf-Range: " + kDateBefore, 200, 0, n,
       ""},
      {"if-range with a tag", "GET", "/file", "Range: bytes=0-9\r\nIf-Range: \"abc\"", 200, 0, n,
       ""},
      {"head of a range", "HEAD", "/file", "Range: bytes=0-9", 206, 0, 10, "bytes 0-9/1000"},
      {"head of the file", "HEAD", "/file", "", 200, 0, n, ""},
      {"file gone", "GET", "/gone", "", 404, 0, 0, ""},
      {"symbolic link", "GET", "/link", "", 404, 0, 0, ""},
      {"directory", "GET", "/dir", "", 404, 0, 0, ""},
  };
  Conn c(srv_->Port());  // one kept-alive connection: every reply must be framed right
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::string req = k.method + " " + k.path + " HTTP/1.1\r\nHost: t\r\n";
    // One row may hold two header lines; the CRLF between them is in the table, the last one is
    // added here.
    if (!k.headers.empty()) req += k.headers + "\r\n";
    ASSERT_TRUE(c.Send(req + "\r\n"));
    bool head = k.method == "HEAD";
    // A HEAD reply announces a length without sending those bytes, so the client has to be told
    // not to wait for them.
    auto r = c.Read(head);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status);
    EXPECT_EQ(r->headers.Get("X-Wrapped"), "yes");
    EXPECT_EQ(r->headers.Get("Content-Range"), k.contentRange);
    if (k.status == 200 || k.status == 206) {
      EXPECT_EQ(r->headers.Get("Content-Length"), std::to_string(k.len));
      EXPECT_EQ(r->headers.Get("Last-Modified"), kDate);
      EXPECT_EQ(r->headers.Get("Content-Type"), "application/gzip");
      EXPECT_EQ(r->headers.Get("Content-Disposition"), "attachment; filename=\"a.bin\"");
      EXPECT_EQ(r->headers.Get("Accept-Ranges"), "bytes");
      if (!head) {
        // Compared inside EXPECT_TRUE, so a mismatch does not print up to 1000 bytes twice.
        EXPECT_TRUE(r->body == content_.substr(k.from, k.len));
      }
    }
    if (k.status == 304) {
      EXPECT_EQ(r->headers.Get("Content-Length"), "");
    }
    // The handler had set Content-Disposition already; left in place, it would make a browser save
    // the error text as a.bin.
    if (k.status == 404) {
      EXPECT_EQ(r->body, "404 page not found\n");
      EXPECT_EQ(r->headers.Get("Content-Disposition"), "");
    }
  }
}

}  // namespace
}  // namespace tb::http
