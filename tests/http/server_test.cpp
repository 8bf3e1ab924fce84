/*
 * Runs a real server on loopback and checks it from the client side: deadlines, body and memory
 * limits, malformed input, routing replies, connection caps, shutdown, failing accepts and listen
 * addresses. Most tests use TransportTest, which builds a router and options, starts a server and
 * talks to it over raw connections. Handlers on /block wait in a shared Gate, so that a test can
 * hold a request in progress, act, and then let it finish. Tests first wait for a handler to enter
 * the gate, or for a reply, before they act, since only that shows how far the server has come.
 */
#include "http/server.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <condition_variable>
#include <mutex>
#include <sstream>
#include <streambuf>

#include "http/client.h"
#include "testutil/tempdir.h"

namespace tb::http {
namespace {

using namespace std::chrono_literals;
using testing::Conn;
using testing::Reply;
using testing::Running;

// Handlers that wait in here until the test opens the gate or their request
// is cancelled; the test waits for them to arrive. Every wait has a failsafe
// limit so that a fault fails the test instead of hanging it.
struct Gate {
  std::mutex mu;
  // The _any variant is needed for the wait that takes a stop token. Handlers and the test wait on
  // the same variable, so each change notifies all of them.
  std::condition_variable_any cv;
  // Both counters only go up, so waiting for n means n in total since the fixture was made, not n
  // at the same moment.
  int entered = 0;
  int cancelled = 0;
  bool open = false;

  void Pass(const Request& req, Response& res) {
    std::unique_lock lock(mu);
    ++entered;
    cv.notify_all();
    // Returns the value of the predicate: true once the gate is open, even if a stop was requested
    // as well, and false when the stop came while it was still closed.
    if (cv.wait(lock, req.stop, [&] { return open; })) {
      res.body = "released";
    } else {
      ++cancelled;
      cv.notify_all();
      res.body = "cancelled";
    }
  }
  bool WaitEntered(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 60s, [&] { return entered >= n; });
  }
  bool WaitCancelled(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 60s, [&] { return cancelled >= n; });
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

class TransportTest : public ::testing::Test {
 protected:
  // Uses EXPECT because ASSERT needs a function that returns void. The /block handlers hold a
  // pointer to the fixture, so a server made from this router has to be gone before the fixture
  // is; the tests keep theirs in local variables.
  Router MakeRouter() {
    Router r;
    // Run::kInline sets this route apart from the others, which take the default way of running;
    // tests that need a plain quick answer ask for it.
    EXPECT_TRUE(r.Handle(
        "GET", "/healthz", [](const Request&, Response& res) { res.body = "ok\n"; }, Run::kInline));
    EXPECT_TRUE(r.Handle("GET", "/", [](const Request&, Response& res) { res.body = "root"; }));
    EXPECT_TRUE(r.Handle("GET", "/page", [](const Request&, Response& res) {
      res.headers.Set("Content-Type", "text/plain");
      res.body = "hello page";
    }));
    EXPECT_TRUE(r.Handle("POST", "/echo", [](const Request& req, Response& res) {
      // Reports the size, the cut flag and the first 8 bytes, which is enough to recognise a body
      // of a mebibyte without sending it back.
      res.body = "size=" + std::to_string(req.body.size()) + " cut=" + (req.bodyCut ? "1" : "0") +
                 " head=" + req.body.substr(0, 8);
    }));
    EXPECT_TRUE(r.Handle("GET", "/block",
                         [this](const Request& req, Response& res) { gate.Pass(req, res); }));
    EXPECT_TRUE(r.Handle("POST", "/block",
                         [this](const Request& req, Response& res) { gate.Pass(req, res); }));
    EXPECT_TRUE(r.Handle("GET", "/files/{name}", [](const Request& req, Response& res) {
      res.body = "name=" + req.Param("name");
    }));
    EXPECT_TRUE(r.Handle("DELETE", "/files/{name}", [](const Request&, Response&) {}));
    EXPECT_TRUE(r.Handle("GET", "/throws",
                         [](const Request&, Response&) { throw std::runtime_error("kapot"); }));
    EXPECT_TRUE(r.Handle("GET", "/badheader", [](const Request&, Response& res) {
      // The line break in the value would add a Set-Cookie header of its own if it were written
      // out as it stands.
      res.headers.Set("X-Injected", "a\r\nSet-Cookie: x=y");
      res.body = "never sent";
    }));
    return r;
  }

  // The default of 60 seconds keeps the header deadline out of the way of tests that are about
  // something else.
  Options MakeOptions(std::chrono::milliseconds headerTimeout = 60s) {
    Options o;
    o.readHeaderTimeout = headerTimeout;
    o.decorate = [](Headers& h) { h.Set("X-Wrapped", "yes"); };
    o.log = &log;
    return o;
  }

  // A failed start is recorded but the object is returned all the same, so the test goes on and
  // fails at its first connection.
  std::unique_ptr<Running> Start(std::chrono::milliseconds headerTimeout = 60s) {
    return Start(MakeOptions(headerTimeout));
  }
  std::unique_ptr<Running> Start(Options o, std::string addr = "127.0.0.1:0") {
    auto r = std::make_unique<Running>(MakeRouter(), std::move(o), std::move(addr));
    EXPECT_TRUE(r->Ok()) << r->Error();
    return r;
  }

  ~TransportTest() override { gate.Open(); }

  Gate gate;
  std::ostringstream logOut;
  // Declared after logOut, which it writes to, so that it is built after the stream and destroyed
  // before it.
  Logger log{logOut};
};

// Each line in extra must end in CRLF itself, because the blank line that ends the header follows
// directly.
std::string Get(std::string_view path, std::string_view extra = "") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extra) + "\r\n";
}

TEST_F(TransportTest, DribblingClientIsCutAtTheHeaderDeadline) {
  auto srv = Start(300ms);
  Conn c(srv->Port());
  ASSERT_TRUE(c.Send("GET /healthz HTTP/1.1\r\nX-Slow: "));
  // One byte every 50 ms, far inside the deadline for each single byte: only
  // a deadline over the whole header ends this. 400 bytes would take 20 s.
  int sent = 0;
  bool closed = false;
  for (; sent < 400 && !closed; ++sent) {
    // The 50 ms wait is also the pause between bytes. A readable socket here means a close or an
    // unexpected reply, and WaitClosed tells which. With a 300 ms deadline the loop should end
    // after about six bytes.
    pollfd p{c.Fd(), POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) {
      closed = c.WaitClosed();
      break;
    }
    // A failed send also counts as closed: the server may go away between the poll and the write.
    if (!c.Send("a")) closed = true;
  }
  EXPECT_TRUE(closed) << "still open after " << sent << " bytes";
  // Guards against a server that closes at once, which would pass the check above without any
  // deadline at work.
  EXPECT_GT(sent, 1);
  EXPECT_TRUE(c.Unread().empty()) << "no reply to a header that never ended";
}

TEST_F(TransportTest, IdleConnectionsCloseAtTheHeaderDeadline) {
  auto srv = Start(300ms);
  // The second round shows that the deadline starts anew after a reply, so a client cannot hold a
  // connection for good with one request.
  for (bool afterRequest : {false, true}) {
    SCOPED_TRACE(afterRequest ? "kept alive after a request" : "nothing sent");
    Conn c(srv->Port());
    if (afterRequest) {
      ASSERT_TRUE(c.Send(Get("/healthz")));
      auto r = c.Read();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 200);
      // No Connection header means the reply did not announce a close, so the close that follows
      // comes from the deadline.
      EXPECT_EQ(r->headers.Get("Connection"), "");
    }
    EXPECT_TRUE(c.WaitClosed());
  }
}

// The header deadline ends with the header: a handler, a body (within its
// own, longer deadline) and a download that all outlast it still complete.
// The deadline's passing is observed on an idle connection opened after all
// three headers.
TEST_F(TransportTest, TheHeaderDeadlineEndsWithTheHeader) {
  std::string big(8 << 20, 'x');
  // Marks the start of each 4096-byte block with a letter that moves on 14 places, since 4096 % 26
  // is 14: a, o, c and so on. The pattern repeats after 13 blocks, so one lost or swapped with its
  // neighbour shows up in the comparison.
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + i % 26);
  testutil::TempDir tmp;
  const std::string path = tmp.Write("big.bin", big).string();
  Router r = MakeRouter();
  // Captures path by reference; path and tmp are declared before srv, so they outlive the server
  // that uses them.
  ASSERT_TRUE(r.Handle("GET", "/big", [&](const Request&, Response& res) { res.file = path; }));
  Running srv(std::move(r), MakeOptions(300ms));
  ASSERT_TRUE(srv.Ok());

  Conn slowHandler(srv.Port());
  ASSERT_TRUE(slowHandler.Send(Get("/block")));
  ASSERT_TRUE(gate.WaitEntered(1));

  Conn slowBody(srv.Port());
  // Sends 5 of the 10 announced bytes; the rest follow after the header deadline has passed.
  ASSERT_TRUE(slowBody.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n01234"));

  Conn slowDownload(srv.Port());
  int small = 64 * 1024;  // keeps the server in the middle of writing
  ::setsockopt(slowDownload.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(slowDownload.Send(Get("/big")));
  // Reads just the header, so that the file's bytes are left for ReadBytes.
  auto head = slowDownload.Read(true);
  ASSERT_TRUE(head);
  ASSERT_EQ(head->status, 200);
  auto first = slowDownload.ReadBytes(1000);
  ASSERT_TRUE(first);

  Conn canary(srv.Port());
  // The canary connected last, so when its 300 ms are over, those of the three connections before
  // it are over too.
  ASSERT_TRUE(canary.WaitClosed());

  gate.Open();
  auto r1 = slowHandler.Read();
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->body, "released");
  ASSERT_TRUE(slowBody.Send("56789"));
  auto r2 = slowBody.Read();
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->body, "size=10 cut=0 head=01234567");
  auto rest = slowDownload.ReadBytes(big.size() - 1000);
  ASSERT_TRUE(rest);
  EXPECT_TRUE(*first + *rest == big);
}

TEST_F(TransportTest, BlockedHandlersAndIdleConnectionsDoNotDelayOthers) {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  // Client and server share this process, so each connection takes two descriptors: 1000 idle and
  // 10 blocked ones need 2020, and 2200 leaves some room for the rest.
  rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 8192);
  ::setrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < 2200) GTEST_SKIP() << "needs 2,200 file descriptors, has " << rl.rlim_cur;

  auto srv = Start();
  std::vector<std::unique_ptr<Conn>> idle;
  for (int i = 0; i < 1000; ++i) {
    idle.push_back(std::make_unique<Conn>(srv->Port()));
    ASSERT_TRUE(idle.back()->Connected());
    // Half of them kept alive after a request, half never sent anything.
    if (i % 2 == 0) {
      ASSERT_TRUE(idle.back()->Send(Get("/healthz")));
      // Waiting for the reply makes sure the connection is back to idle before the next one is
      // opened.
      ASSERT_TRUE(idle.back()->Read());
    }
  }
  std::vector<std::unique_ptr<Conn>> blocked;
  for (int i = 0; i < 10; ++i) {
    blocked.push_back(std::make_unique<Conn>(srv->Port()));
    ASSERT_TRUE(blocked.back()->Send(Get("/block")));
  }
  ASSERT_TRUE(gate.WaitEntered(10));

  // One route is registered with Run::kInline and one without, so neither way of running may be
  // held up by the ten blocked handlers.
  for (std::string_view path : {"/healthz", "/page"}) {
    SCOPED_TRACE(path);
    Conn c(srv->Port());
    ASSERT_TRUE(c.Send(Get(path)));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  gate.Open();
  for (auto& b : blocked) {
    auto r = b->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "released");
  }
}

// A body writer on its own thread, so that the test reads the reply while the
// client is still sending, as a real client does.
std::jthread SendAsync(Conn& c, std::string data) {
  // Holds c by reference, so the Conn must outlive the thread; declare the thread after it, and
  // its destructor joins first. The result of Send is ignored because the server may close halfway
  // through a body it refuses.
  return std::jthread([&c, data = std::move(data)] { (void)c.Send(data); });
}

// Rounds total up to whole 64 KiB chunks; the size line is hexadecimal, and 10000 is 65536. For 3
// MiB that makes 48 chunks, followed by the zero chunk that ends the body.
std::string Chunked(std::size_t total) {
  std::string out;
  std::string chunk(64 * 1024, 'c');
  for (std::size_t sent = 0; sent < total; sent += chunk.size()) {
    out += "10000\r\n" + chunk + "\r\n";
  }
  return out + "0\r\n\r\n";
}

TEST_F(TransportTest, BodiesAreCutAtOneMebibyteAndTheConnectionCloses) {
  auto srv = Start();
  struct Case {
    std::string name;
    std::string header;
    std::string body;
    std::string want;
    bool closes;
  };
  const std::size_t mib = kMaxBody;
  // A body over the limit still reaches the handler, with its first 1048576 bytes and the cut flag
  // set. The connection then has to close, because the unread remainder would otherwise be taken
  // for the next request. The 8 MiB row sends just 3 MiB, so its reply must come without the
  // announced end. The sizes in the expected text are literals and must be changed along with
  // kMaxBody.
  const Case cases[] = {
      {"exactly 1 MiB", "Content-Length: " + std::to_string(mib), std::string(mib, 'b'),
       "size=1048576 cut=0 head=bbbbbbbb", false},
      {"one byte more", "Content-Length: " + std::to_string(mib + 1), std::string(mib + 1, 'b'),
       "size=1048576 cut=1 head=bbbbbbbb", true},
      {"8 MiB announced", "Content-Length: " + std::to_string(8 * mib), std::string(3 * mib, 'b'),
       "size=1048576 cut=1 head=bbbbbbbb", true},
      {"chunked, 3 MiB", "Transfer-Encoding: chunked", Chunked(3 * mib),
       "size=1048576 cut=1 head=cccccccc", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn(srv->Port());
    ASSERT_TRUE(conn.Send("POST /echo HTTP/1.1\r\nHost: t\r\n" + c.header + "\r\n\r\n"));
    {
      // The inner scope joins the writer before the connection is used again below, so the
      // follow-up request cannot mix with body bytes.
      std::jthread writer = SendAsync(conn, c.body);
      auto r = conn.Read();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, c.want);
      EXPECT_EQ(r->headers.Get("Connection"), c.closes ? "close" : "");
      if (c.closes) {
        EXPECT_TRUE(conn.WaitClosed());
        conn.ShutdownWrite();  // ends the writer if it is still sending
      }
    }
    if (!c.closes) {
      // A second request works only if the server consumed exactly the announced body and nothing
      // more.
      ASSERT_TRUE(conn.Send(Get("/healthz")));
      auto again = conn.Read();
      ASSERT_TRUE(again);
      EXPECT_EQ(again->body, "ok\n");
    }
  }
}

TEST_F(TransportTest, MalformedRequestsGet400AndAClosedConnection) {
  auto srv = Start();
  // Each row breaks one rule and gets a connection of its own, as the server closes it afterwards.
  // The chunk size row has a valid header, so its fault shows only while the body is read. The
  // last row sends a value of 66560 bytes, past the 65536 that the whole header block may take.
  const std::pair<const char*, std::string> cases[] = {
      {"bad request line", "GARBAGE\r\n\r\n"},
      {"unknown version", "GET / HTTP/2.0\r\nHost: t\r\n\r\n"},
      {"header without colon", "GET / HTTP/1.1\r\nHost: t\r\nNo colon here\r\n\r\n"},
      {"control byte in header", std::string("GET / HTTP/1.1\r\nX: a\x01z\r\n\r\n")},
      {"bad chunk size",
       "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
       "zz\r\nabc\r\n0\r\n\r\n"},
      {"bad content length", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1x\r\n\r\n"},
      {"two content lengths",
       "POST /echo HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n"
       "\r\nab"},
      {"target not a path", "GET healthz HTTP/1.1\r\nHost: t\r\n\r\n"},
      {"bad escape in path", "GET /files/a%zz HTTP/1.1\r\nHost: t\r\n\r\n"},
      {"header block over 64 KiB",
       "GET /healthz HTTP/1.1\r\nX-Big: " + std::string(65 * 1024, 'h') + "\r\n\r\n"},
  };
  for (const auto& [name, raw] : cases) {
    SCOPED_TRACE(name);
    Conn c(srv->Port());
    ASSERT_TRUE(c.Send(raw));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, "400 Bad Request\n");
    // The decoration is applied even though a request that cannot be parsed never reaches a route.
    EXPECT_EQ(r->headers.Get("X-Wrapped"), "yes");
    EXPECT_EQ(r->headers.Get("Connection"), "close");
    EXPECT_TRUE(c.WaitClosed());
  }
  // Just under the limit is fine.
  Conn ok(srv->Port());
  // A value of 61440 bytes leaves about 4 KiB for the request line and header name.
  ASSERT_TRUE(
      ok.Send("GET /healthz HTTP/1.1\r\nX-Big: " + std::string(60 * 1024, 'h') + "\r\n\r\n"));
  auto r = ok.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(TransportTest, RoutingRepliesAllCarryTheDecoration) {
  auto srv = Start();
  struct Case {
    std::string request;
    int status;
    std::string body;
    std::string allow;
  };
  // The two 500 rows come last but share the connection as well: a handler that throws or sets a
  // bad header does not break it. An absolute target is reduced to its path, and its query does
  // not count for the match. GET was registered before DELETE for /files/{name}, yet Allow lists
  // them sorted.
  const Case cases[] = {
      {Get("/healthz"), 200, "ok\n", ""},
      {Get("/"), 200, "root", ""},
      {Get("/nope"), 404, "404 page not found\n", ""},
      {Get("/healthz/"), 404, "404 page not found\n", ""},
      {"POST /healthz HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n", 405,
       "Method Not Allowed\n", "GET, HEAD"},
      {"PUT /files/x HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n", 405, "Method Not Allowed\n",
       "DELETE, GET, HEAD"},
      {Get("/files/a%2Fb"), 200, "name=a/b", ""},
      {Get("/files/a/b"), 404, "404 page not found\n", ""},
      {Get("/fil%65s/x%20y"), 200, "name=x y", ""},
      {Get("http://t/files/abs?q=1"), 200, "name=abs", ""},
      {Get("/throws"), 500, "500 Internal Server Error\n", ""},
      {Get("/badheader"), 500, "500 Internal Server Error\n", ""},
  };
  Conn c(srv->Port());  // all on one kept-alive connection
  for (const Case& k : cases) {
    SCOPED_TRACE(k.request);
    ASSERT_TRUE(c.Send(k.request));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status);
    EXPECT_EQ(r->body, k.body);
    EXPECT_EQ(r->headers.Get("Allow"), k.allow);
    EXPECT_EQ(r->headers.Get("X-Wrapped"), "yes");
    // Also shows that the text of an error reply replaces what the handler had put in the body:
    // "never sent" would give another length.
    EXPECT_EQ(r->headers.Get("Content-Length"), std::to_string(k.body.size()));
    EXPECT_FALSE(r->headers.Get("Date").empty());
    EXPECT_FALSE(r->headers.Has("Set-Cookie"));
  }
  // The text of the exception goes to the log, while the client gets the general message.
  EXPECT_NE(logOut.str().find("kapot"), std::string::npos) << logOut.str();
  EXPECT_NE(logOut.str().find("header=X-Injected"), std::string::npos) << logOut.str();
}

TEST_F(TransportTest, HeadAnswersWithTheHeadersOfGet) {
  auto srv = Start();
  Conn c(srv->Port());
  // The router has just a GET route for /page, so that handler also answers the HEAD.
  ASSERT_TRUE(c.Send("HEAD /page HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto head = c.Read(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // The length of "hello page", which a GET would send.
  EXPECT_EQ(head->headers.Get("Content-Length"), "10");
  EXPECT_EQ(head->headers.Get("Content-Type"), "text/plain");
  // No body bytes came with it: the next reply starts right away.
  ASSERT_TRUE(c.Send(Get("/page")));
  auto get = c.Read();
  ASSERT_TRUE(get);
  EXPECT_EQ(get->body, "hello page");
}

TEST_F(TransportTest, PipelinedRequestsAreAnsweredInOrder) {
  auto srv = Start();
  Conn c(srv->Port());
  // All three requests go out in one write, so the server has to keep what it read past the end of
  // the first one.
  ASSERT_TRUE(c.Send(Get("/page") + Get("/healthz") + Get("/files/p")));
  for (std::string want : {"hello page", "ok\n", "name=p"}) {
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, want);
  }
}

TEST_F(TransportTest, AClientThatLeavesCancelsItsRequest) {
  auto srv = Start();
  {
    Conn c(srv->Port());
    ASSERT_TRUE(c.Send(Get("/block")));
    ASSERT_TRUE(gate.WaitEntered(1));
  }  // closed here
  // Nobody opened the gate, so the handler can leave it only through the stop token of its
  // request.
  EXPECT_TRUE(gate.WaitCancelled(1));
}

TEST_F(TransportTest, ShutdownClosesIdleConnectionsAndLetsRunningRequestsFinish) {
  auto srv = Start();
  Conn running(srv->Port());
  ASSERT_TRUE(running.Send(Get("/block")));
  ASSERT_TRUE(gate.WaitEntered(1));
  Conn idle(srv->Port());
  ASSERT_TRUE(idle.Send(Get("/healthz")));
  ASSERT_TRUE(idle.Read());
  Conn fresh(srv->Port());
  ASSERT_TRUE(fresh.Connected());

  // Returns without waiting for the blocked handler, which is released further down, well within
  // the 60 seconds.
  srv->Srv().Shutdown(60s);
  // Were the zero to replace the first deadline, the handler would be cancelled and the check for
  // "released" below would fail.
  srv->Srv().Shutdown(0ms);  // a second call changes nothing
  EXPECT_TRUE(idle.WaitClosed());
  // This connection never sent a byte; it counts as idle just as the one that was answered.
  EXPECT_TRUE(fresh.WaitClosed());
  Conn late(srv->Port());
  EXPECT_FALSE(late.Connected()) << "the listening socket is closed";

  gate.Open();
  auto r = running.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "released");
  // The reply announces the close, so the client knows not to send another request on this
  // connection.
  EXPECT_EQ(r->headers.Get("Connection"), "close");
  EXPECT_TRUE(running.WaitClosed());
  srv->Stop(0ms);  // returns once Serve has
  EXPECT_TRUE(srv->Served());
  EXPECT_EQ(gate.cancelled, 0);
}

TEST_F(TransportTest, ShutdownDeadlineCancelsWhatStillRuns) {
  auto srv = Start();
  Conn running(srv->Port());
  ASSERT_TRUE(running.Send(Get("/block")));
  ASSERT_TRUE(gate.WaitEntered(1));
  srv->Stop(300ms);  // would hang if the deadline did not end Serve
  EXPECT_TRUE(srv->Served());
  // The gate is still closed here, so the handler ended through its stop token, which the deadline
  // set off.
  EXPECT_TRUE(gate.WaitCancelled(1));
  EXPECT_TRUE(running.WaitClosed());
}

TEST_F(TransportTest, ABodyThatStopsIsCutAtTheBodyDeadline) {
  Options o = MakeOptions(60s);
  // Far shorter than the header deadline of 60 seconds, so a close within the test can be put down
  // to the body.
  o.readBodyTimeout = 300ms;
  auto srv = Start(std::move(o));
  // Its body came whole; the handler then runs past the body deadline.
  Conn running(srv->Port());
  ASSERT_TRUE(running.Send("POST /block HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\nab"));
  ASSERT_TRUE(gate.WaitEntered(1));

  // The chunked row has a complete chunk but lacks the zero chunk that ends a body, so it is as
  // unfinished as the others.
  const std::pair<const char*, std::string> cases[] = {
      {"half a body", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n01234"},
      {"chunked without its end",
       "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"},
      {"nothing after the header", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\n\r\n"},
  };
  for (const auto& [name, raw] : cases) {
    SCOPED_TRACE(name);
    Conn c(srv->Port());
    ASSERT_TRUE(c.Send(raw));
    // Takes the full 300 ms for each row, so by the time the gate opens, the handler of the first
    // connection has run for about 900 ms, three times the body deadline.
    EXPECT_TRUE(c.WaitClosed());
    EXPECT_TRUE(c.Unread().empty()) << "no reply to a request that never ended";
  }
  gate.Open();
  auto r = running.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "released");
}

TEST_F(TransportTest, TransferCodingsOtherThanChunkedAloneAreRefused) {
  auto srv = Start();
  // Exactly 15 bytes, the length given in the rows with a Content-Length. That number is right for
  // the raw bytes, so those rows are refused for having both headers and not for a wrong size.
  const std::string body = "5\r\nhello\r\n0\r\n\r\n";
  struct Case {
    std::string headers;
    int status;  // 200: read as chunked
  };
  // Chunked must come last and once, or the end of the body cannot be known: otherwise 400.
  // Another coding before a final chunked can be framed but not decoded: 501. Case and an empty
  // list element do not matter, and two header lines count as one list. A Content-Length next to
  // it gives 400 in either order, because the two could disagree about where the body ends.
  const Case cases[] = {
      {"Transfer-Encoding: chunked", 200},
      {"Transfer-Encoding: CHUNKED", 200},
      {"Transfer-Encoding:  Chunked ,", 200},
      {"Transfer-Encoding: chunked, identity", 400},
      {"Transfer-Encoding: chunked, gzip", 400},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked", 400},
      {"Transfer-Encoding: chunked, chunked", 400},
      {"Transfer-Encoding: identity", 400},
      {"Transfer-Encoding: gzip", 400},
      {"Transfer-Encoding: chunked;x=1", 400},
      {"Transfer-Encoding: ", 400},
      {"Transfer-Encoding: gzip, chunked", 501},
      {"Transfer-Encoding: GZip, CHUNKED", 501},
      {"Transfer-Encoding: identity, chunked", 501},
      {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked", 501},
      {"Transfer-Encoding: chunked\r\nContent-Length: 15", 400},
      {"Content-Length: 15\r\nTransfer-Encoding: chunked", 400},
      {"Transfer-Encoding: gzip\r\nContent-Length: 15", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers);
    Conn conn(srv->Port());
    ASSERT_TRUE(conn.Send("POST /echo HTTP/1.1\r\nHost: t\r\n" + c.headers + "\r\n\r\n" + body));
    auto r = conn.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r->body, "size=5 cut=0 head=hello");
      // An accepted request keeps its connection open, so the checks for a close below do not
      // apply to it.
      continue;
    }
    EXPECT_EQ(r->headers.Get("Connection"), "close");
    // The body is never read as a request of its own.
    EXPECT_TRUE(conn.WaitClosed()) << "more came: " << conn.Unread();
  }
}

TEST_F(TransportTest, BodiesBeyondTheMemoryCapGet503) {
  Options o = MakeOptions();
  // The holder takes 100 KiB of these 360. A body of 256 KiB beside it makes 356, so the refusal
  // relies on more than the body bytes being counted: connections take a share too, as the last
  // case shows.
  o.maxBodyMemory = 360 << 10;
  auto srv = Start(std::move(o));
  // A handler that runs holds its 100 KiB body.
  Conn holder(srv->Port());
  ASSERT_TRUE(holder.Send("POST /block HTTP/1.1\r\nHost: t\r\nContent-Length: 102400\r\n\r\n" +
                          std::string(100 << 10, 'h')));
  // The handler runs only once its body is complete, so from here on the 100 KiB are in use.
  ASSERT_TRUE(gate.WaitEntered(1));

  struct Case {
    std::string name;
    std::string header;
    std::string body;
    int status;
  };
  const std::size_t big = 256 << 10;
  const Case cases[] = {
      {"fits beside it", "Content-Length: 16384", std::string(16 << 10, 'b'), 200},
      {"announced, does not fit", "Content-Length: " + std::to_string(big), std::string(big, 'b'),
       503},
      {"chunked, does not fit", "Transfer-Encoding: chunked", Chunked(big), 503},
  };
  // The ASSERTs leave just this lambda, not the test. The writer is declared after conn, so it is
  // joined before the connection it uses is destroyed.
  auto post = [&](const Case& c) {
    Conn conn(srv->Port());
    ASSERT_TRUE(conn.Send("POST /echo HTTP/1.1\r\nHost: t\r\n" + c.header + "\r\n\r\n"));
    std::jthread writer = SendAsync(conn, c.body);
    auto r = conn.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    if (c.status == 503) {
      EXPECT_EQ(r->body, "503 Service Unavailable\n");
      EXPECT_EQ(r->headers.Get("Connection"), "close");
      EXPECT_TRUE(conn.WaitClosed());
      conn.ShutdownWrite();  // ends the writer if it is still sending
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    post(c);
  }
  // Reading the reply below shows that the handler is done, so its body no longer has to count
  // against the next request.
  gate.Open();
  auto r = holder.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "released");
  // The same 256 KiB that were refused above now fit, which shows that the memory of a finished
  // request is given back.
  const Case fits{"once the handler is done", "Content-Length: " + std::to_string(big),
                  std::string(big, 'b'), 200};
  {
    SCOPED_TRACE(fits.name);
    post(fits);
  }
  // Open connections take their share of the same memory: thousands of
  // them beside full bodies would otherwise hold far more than the cap.
  {
    SCOPED_TRACE("beside many open connections");
    std::vector<std::unique_ptr<Conn>> idle;
    for (int i = 0; i < 16; ++i) {
      idle.push_back(std::make_unique<Conn>(srv->Port()));
      ASSERT_TRUE(idle.back()->Send(Get("/healthz")));
      // The reply shows that the server has accepted the connection, so its share is counted
      // before the post.
      ASSERT_TRUE(idle.back()->Read());
    }
    // The body leaves 104 KiB of the cap, which the idle connections together with the open ones
    // have to exceed.
    post({"", fits.header, fits.body, 503});
  }
}

// Whether a request on the connection is answered; false when the server
// has closed it.
bool Answers(Conn& c) {
  // A send can still succeed after the server has closed, so a missing reply must count as closed
  // too.
  if (!c.Send(Get("/healthz"))) return false;
  auto r = c.Read();
  return r && r->status == 200;
}

TEST_F(TransportTest, ConnectionsPerAddressAreCapped) {
  Options o = MakeOptions();
  o.maxConnectionsPerAddress = 2;
  // Every interface, IPv6 and IPv4: IPv4 clients arrive as mapped addresses
  // and must still count by their IPv4 address.
  auto srv = Start(std::move(o), ":0");
  std::vector<std::unique_ptr<Conn>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::make_unique<Conn>(srv->Port(), AF_INET, "127.0.0.2"));
    // An answer proves that the connection was accepted and counted, so the next one is really the
    // third.
    ASSERT_TRUE(Answers(*held.back()));
  }
  Conn third(srv->Port(), AF_INET, "127.0.0.2");
  // The kernel completes the connection before the server accepts it, so a refused client sees a
  // connect followed by a close without a reply.
  ASSERT_TRUE(third.Connected());
  EXPECT_TRUE(third.WaitClosed());
  EXPECT_TRUE(third.Unread().empty());

  struct Case {
    const char* name;
    int family;
    std::string source;
  };
  const Case others[] = {
      {"another address", AF_INET, "127.0.0.3"},
      {"127.0.0.1, exempt", AF_INET, ""},
      {"::1, exempt", AF_INET6, ""},
  };
  for (const Case& c : others) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<Conn>> more;
    // An empty source stands for the exempt loopback addresses, which open 5, more than the cap of
    // 2. The other address opens exactly its own 2, to show that addresses are counted apart.
    const int n = c.source.empty() ? 5 : 2;
    for (int i = 0; i < n; ++i) {
      more.push_back(std::make_unique<Conn>(srv->Port(), c.family, c.source));
      ASSERT_TRUE(more.back()->Connected());
      EXPECT_TRUE(Answers(*more.back())) << "connection " << i + 1;
    }
  }

  // A connection that closes makes room: the server sees it go in its own
  // time, so a new connection is tried until one is served.
  held.pop_back();
  bool served = false;
  for (int i = 0; i < 1000 && !served; ++i) {
    Conn again(srv->Port(), AF_INET, "127.0.0.2");
    // A failed attempt closes its connection at the end of the round, so the attempts do not fill
    // the cap themselves.
    served = Answers(again);
  }
  EXPECT_TRUE(served);
}

TEST_F(TransportTest, AtTheCapTheOldestWaitingConnectionOfTheBusiestAddressGoes) {
  testutil::TempDir tmp;
  const std::string path = tmp.Write("big.bin", std::string(8 << 20, 'x')).string();
  Router r = MakeRouter();
  ASSERT_TRUE(r.Handle("GET", "/big", [&](const Request&, Response& res) { res.file = path; }));
  Options o = MakeOptions();
  o.maxConnections = 6;
  Running srv(std::move(r), std::move(o));
  ASSERT_TRUE(srv.Ok());
  const std::string port = srv.Port();

  // Oldest first. 127.0.0.3 has the oldest connection, 127.0.0.2 the most.
  Conn old(port, AF_INET, "127.0.0.3");
  ASSERT_TRUE(Answers(old));
  Conn handling(port, AF_INET, "127.0.0.2");
  ASSERT_TRUE(handling.Send(Get("/block")));
  ASSERT_TRUE(gate.WaitEntered(1));
  Conn writing(port, AF_INET, "127.0.0.2");
  int small = 64 * 1024;  // keeps the server in the middle of writing
  ::setsockopt(writing.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(writing.Send(Get("/big")));
  // The header has arrived, so the download is under way, and the small receive buffer keeps it
  // from completing.
  ASSERT_TRUE(writing.Read(true));
  Conn body(port, AF_INET, "127.0.0.2");
  ASSERT_TRUE(body.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n01234"));
  Conn header(port, AF_INET, "127.0.0.2");
  ASSERT_TRUE(header.Send("GET /healthz HTTP/1.1\r\n"));
  // Answered, so accepted, and with it every connection made before it.
  Conn idle(port, AF_INET, "127.0.0.2");
  ASSERT_TRUE(Answers(idle));

  // Each newcomer (from an address of its own, sending nothing) takes the
  // place of the next one; the handler's and the writer's connections stay.
  std::vector<std::unique_ptr<Conn>> newcomers;
  for (Conn* gone : {&body, &header, &idle}) {
    newcomers.push_back(std::make_unique<Conn>(port, AF_INET, "127.0.0.4"));
    ASSERT_TRUE(newcomers.back()->Connected());
    EXPECT_TRUE(gone->WaitClosed());
    EXPECT_TRUE(gone->Unread().empty()) << "closed without a reply";
  }
  // Now 127.0.0.4 has the most connections: its oldest goes next.
  Conn last(port, AF_INET, "127.0.0.3");
  EXPECT_TRUE(newcomers.front()->WaitClosed());
  EXPECT_TRUE(Answers(last));
  // The oldest connection of all survived, because its address was never the busiest.
  EXPECT_TRUE(Answers(old));

  gate.Open();
  auto released = handling.Read();
  ASSERT_TRUE(released);
  EXPECT_EQ(released->body, "released");
  // Read only now, so that the download was unfinished during all the evictions.
  auto all = writing.ReadBytes(8 << 20);
  EXPECT_TRUE(all) << "the download was cut";
}

TEST_F(TransportTest, AtTheCapWithEveryConnectionBusyTheNewOneIsClosed) {
  Options o = MakeOptions();
  // The one place is taken by a running handler, so there is no waiting connection that could make
  // room.
  o.maxConnections = 1;
  auto srv = Start(std::move(o));
  Conn handling(srv->Port());
  ASSERT_TRUE(handling.Send(Get("/block")));
  ASSERT_TRUE(gate.WaitEntered(1));
  Conn refused(srv->Port());
  ASSERT_TRUE(refused.Connected());
  EXPECT_TRUE(refused.WaitClosed());
  gate.Open();
  auto r = handling.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "released");
}

// A log stream that other threads write while the test waits for a line.
class WatchedLog : public std::streambuf {
 public:
  // Waits until pred(text so far) holds; false after a failsafe minute.
  template <class Pred>
  bool WaitFor(Pred pred) {
    std::unique_lock lock(mu_);
    // pred runs with mu_ held, so it must not write to the log or call Text(), and the view it
    // gets is valid only during the call.
    return cv_.wait_for(lock, 60s, [&] { return pred(std::string_view(text_)); });
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 protected:
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) {
      char ch = traits_type::to_char_type(c);
      // Called without mu_ held, since xsputn locks it and the mutex is not recursive.
      xsputn(&ch, 1);
    }
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard lock(mu_);
    text_.append(s, static_cast<std::size_t>(n));
    cv_.notify_all();
    return n;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

// The values of `key` in the log lines that carry `msg`.
std::vector<long> Counts(std::string_view log, std::string_view msg, std::string_view key) {
  std::vector<long> out;
  std::size_t pos = 0;
  while ((pos = log.find(msg, pos)) != std::string_view::npos) {
    std::size_t end = log.find('\n', pos);
    // Without a final newline end is npos: substr then takes the rest, and the search that starts
    // at npos ends the loop.
    std::string_view line = log.substr(pos, end - pos);
    std::size_t k = line.find(std::string(key) + "=");
    if (k != std::string_view::npos) out.push_back(std::atol(line.data() + k + key.size() + 1));
    pos = end;
  }
  return out;
}

TEST(AcceptFailures, AreLoggedOnceASecondWithTheirCount) {
#if defined(__SANITIZE_ADDRESS__)
  // UndefinedBehaviorSanitizer, built in together with AddressSanitizer,
  // checks a call on an object of a class it has not met before with the
  // help of a pipe, and without descriptors that check fails. The
  // ThreadSanitizer build runs this test.
  GTEST_SKIP() << "needs descriptors under UndefinedBehaviorSanitizer";
#endif
  WatchedLog sink;
  std::ostream out(&sink);
  Logger log(out);
  Router r;
  ASSERT_TRUE(r.Handle(
      "GET", "/healthz", [](const Request&, Response& res) { res.body = "ok\n"; }, Run::kInline));
  Options o;
  o.log = &log;
  Running srv(std::move(r), std::move(o));
  ASSERT_TRUE(srv.Ok());
  // Without descriptors no thread can start: the server is seen serving
  // first, so that its threads run.
  {
    Conn first(srv.Port());
    ASSERT_TRUE(first.Send(Get("/healthz")));
    ASSERT_TRUE(first.Read());
  }

  // The client's socket is made first; then the limit drops to the lowest
  // free descriptor, and only then does the client connect, so that the
  // server cannot accept the connection.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  timeval tv{60, 0};  // failsafe
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // dup returns the lowest free number, and with the limit set to that number no new descriptor
  // can be made. If 0 to 11 are in use it returns 12, and a limit of 12 allows just 0 to 11.
  // Descriptors that are already open go on working, so the server still polls and logs.
  int lowest = ::dup(0);
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(std::stoi(srv.Port())));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Succeeds although the server cannot accept: the kernel completes the connection and leaves it
  // in the listen queue.
  int connected = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  const std::string_view msg = "verbinding aannemen mislukt";
  // The outcomes are kept in variables and checked after the limit is restored. An ASSERT that
  // failed here would leave the test with the low limit in force for the tests after it.
  bool two = connected == 0 &&
             sink.WaitFor([&](std::string_view t) { return Counts(t, msg, "count").size() >= 2; });
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_EQ(connected, 0);
  ASSERT_TRUE(two);

  // Tried every 100 ms, logged once a second: the first line counts one
  // failure, the second those of about a second.
  std::vector<long> counts = Counts(sink.Text(), msg, "count");
  EXPECT_EQ(counts[0], 1);
  // About ten are expected at ten tries a second; 3 leaves room for a slow machine and still shows
  // that failures are added up between lines.
  EXPECT_GE(counts[1], 3);
  std::string req(Get("/healthz"));
  // This connection waited in the listen queue all along, so an answer shows that the server kept
  // trying to accept it.
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  char buf[256];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ::close(fd);
  EXPECT_TRUE(n > 12 && std::string_view(buf, 12) == "HTTP/1.1 200")
      << "served once descriptors are free again";
}

TEST(FileLimit, RaisesTheSoftLimitAndSetsTheConnectionCap) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max < 1024) GTEST_SKIP() << "hard limit " << saved.rlim_max;
  // Puts the old limit back on each way out of the test, failed ASSERTs and skips below it
  // included.
  struct Restore {
    rlimit rl;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &rl); }
  } restore{saved};

  // The cap is the soft limit less 256 descriptors kept for other uses, and at least 16: 1000
  // gives 744, 272 gives exactly 16, and 100 falls back to 16. The row with 100 must stay last,
  // because the check of raised->before relies on it.
  const std::pair<rlim_t, std::size_t> caps[] = {{1000, 744}, {272, 16}, {100, 16}};
  for (auto [soft, cap] : caps) {
    SCOPED_TRACE(soft);
    rlimit rl = saved;
    rl.rlim_cur = soft;
    // Lowers only the soft limit; the hard one stays as it was, so raising it again needs no
    // privileges.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &rl), 0);
    EXPECT_EQ(DefaultMaxConnections(), cap);
  }

  auto raised = RaiseFileLimit();
  ASSERT_TRUE(raised) << raised.error().Message();
  EXPECT_TRUE(raised->raised);
  EXPECT_EQ(raised->before, 100u);
  EXPECT_EQ(raised->after, saved.rlim_max);
  // The cap also has an upper bound: a hard limit of 1024 gives 768, while anything from 4352 up
  // gives 4096.
  EXPECT_EQ(DefaultMaxConnections(), std::min<std::size_t>(saved.rlim_max - 256, 4096));
  auto again = RaiseFileLimit();
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->raised);
  EXPECT_EQ(again->after, saved.rlim_max);
}

TEST(Listen, Addresses) {
  struct Case {
    std::string addr;
    std::string wantHost;  // empty: Listen must fail
    // Whether a client of each family must be able to connect to the address.
    bool v4, v6;
  };
  const Case cases[] = {
      {"127.0.0.1:0", "127.0.0.1", true, false},
      {"0.0.0.0:0", "0.0.0.0", true, false},
      {":0", "[::]", true, true},
      {"127.0.0.1:99999", "", false, false},
      {"no-port", "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    Router r;
    ASSERT_TRUE(
        r.Handle("GET", "/", [](const Request& req, Response& res) { res.body = req.remoteHost; }));
    auto s = Server::Listen(c.addr, std::move(r), {});
    if (c.wantHost.empty()) {
      ASSERT_FALSE(s);
      // The message must name the address, so that a user can see which setting was wrong.
      EXPECT_NE(s.error().Message().find(c.addr), std::string::npos) << s.error().Message();
      continue;
    }
    ASSERT_TRUE(s) << s.error().Message();
    std::string addr = (*s)->Addr();
    // Searches from the end, because the host "[::]" contains colons itself.
    std::string port = addr.substr(addr.rfind(':') + 1);
    EXPECT_EQ(addr, c.wantHost + ":" + port);
    EXPECT_NE(port, "0");
    // Declared after s, so it is joined before the server is destroyed. That join waits for Serve
    // to return, which the Shutdown at the end of the loop brings about.
    std::jthread t([&] { (void)(*s)->Serve(); });
    Conn v4(port, AF_INET);
    EXPECT_EQ(v4.Connected(), c.v4);
    if (v4.Connected()) {
      ASSERT_TRUE(v4.Send(Get("/")));
      auto rep = v4.Read();
      ASSERT_TRUE(rep);
      // On the listener for both families the client arrives with a mapped IPv6 address; the
      // handler must still see the plain IPv4 form.
      EXPECT_EQ(rep->body, "127.0.0.1") << "IPv4 clients show as IPv4";
    }
    Conn v6(port, AF_INET6);
    if (c.v6 && !v6.Connected()) {
      ADD_FAILURE() << "no IPv6 connection (is IPv6 off on this machine?)";
    }
    if (!c.v6) {
      EXPECT_FALSE(v6.Connected());
    }
    (*s)->Shutdown(0ms);
  }
}

}  // namespace
}  // namespace tb::http
