// The network edge of the real binary: how long a client may take over a
// request, and which transfer codings frame a body.

#include <fmt/format.h>

#include <future>

#include "e2e/service.h"

namespace tb::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// A request that no client may ask for without a token: the body is read
// and then refused with 401, so that it is clear whether the body was read.
const std::string kPost = "POST /api/v1/admin/archive HTTP/1.1\r\nHost: t\r\n";

int StatusOf(const std::string& reply) {
  return reply.starts_with("HTTP/1.1 ") && reply.size() >= 12 ? std::stoi(reply.substr(9, 3)) : 0;
}

std::size_t Replies(const std::string& out) {
  std::size_t n = 0;
  for (std::size_t at = out.find("HTTP/1.1 "); at != std::string::npos;
       at = out.find("HTTP/1.1 ", at + 1)) {
    ++n;
  }
  return n;
}

// Codings are compared without regard to case; only a final chunked frames
// a body. Anything else closes the connection after one reply, so that the
// body is never read as a request of its own.
TEST_F(Service, TransferCodings) {
  ASSERT_NO_FATAL_FAILURE(StartService(Config()));
  const std::string addr = base.substr(7);
  // The body, if read as a request, would be one that the service answers.
  const std::string inner = "GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n";
  const std::string body = fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", inner.size(), inner);
  struct Case {
    std::string codings;
    int status;  // 401: the body was read as chunked
  };
  const Case cases[] = {
      {"Transfer-Encoding: chunked", 401},
      {"Transfer-Encoding: Chunked", 401},
      {"Transfer-Encoding: chunked, identity", 400},
      {"Transfer-Encoding: chunked, chunked", 400},
      {"Transfer-Encoding: identity", 400},
      {"Transfer-Encoding: gzip", 400},
      {"Transfer-Encoding: gzip, chunked", 501},
      {"Transfer-Encoding: IDENTITY, CHUNKED", 501},
      {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked", 501},
      {"Transfer-Encoding: chunked\r\nContent-Length: 47", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codings);
    std::unique_ptr<RawConn> conn = RawConn::Dial(addr);
    ASSERT_TRUE(conn);
    // A body that was read leaves the connection open for the next request.
    std::string close = c.status == 401 ? "Connection: close\r\n" : "";
    ASSERT_TRUE(conn->Send(kPost + c.codings + "\r\n" + close + "\r\n" + body));
    std::string out = conn->ReadToEnd();
    EXPECT_EQ(StatusOf(out), c.status) << out;
    EXPECT_EQ(Replies(out), 1u) << out;
  }
  StopService();
}

// A client has 10 s for a request's header, also while it sends a byte now
// and then, and a kept-alive connection closes after 10 s without a
// request; once the header is in, the body has 30 s. A connection that
// misses its deadline is closed without a reply.
TEST_F(Service, SlowClientsAreCut) {
  ASSERT_NO_FATAL_FAILURE(StartService(Config()));
  const std::string addr = base.substr(7);
  struct Case {
    std::string name;
    std::function<void(RawConn&)> send;  // what the client sends, then it waits
    std::chrono::seconds atLeast;        // the connection lasts this long
    // and is cut before this: long before the end of a dribble, far less
    // than the harness's own limit on a read.
    std::chrono::seconds before;
    std::string reply;  // what comes before the close
  };
  const std::string header = kPost + "Content-Length: 100\r\n\r\n";
  const Case cases[] = {
      {"idle", [](RawConn&) {}, 10s, 60s, ""},
      {"kept alive after a request",
       [](RawConn& c) { c.Send("GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n"); }, 10s, 60s, "ok\n"},
      {"header dribbled",
       [](RawConn& c) {
         // One byte a second, for longer than the deadline; the sends
         // after the cut fail and end the loop.
         for (char ch : std::string("GET /healthz HTTP/1.1\r\nHost: t\r\nX-Slow: 0123456789\r\n")) {
           if (!c.Send(std::string(1, ch))) return;
           std::this_thread::sleep_for(1s);
         }
       },
       10s, 40s, ""},
      {"body stops", [&](RawConn& c) { c.Send(header + "0123456789"); }, 30s, 90s, ""},
  };
  std::vector<std::future<std::pair<Clock::duration, std::string>>> done;
  for (const Case& c : cases) {
    done.push_back(std::async(std::launch::async, [&addr, &c] {
      std::unique_ptr<RawConn> conn = RawConn::Dial(addr);
      if (!conn) return std::pair<Clock::duration, std::string>{};
      auto start = Clock::now();
      std::jthread sender([&] { c.send(*conn); });
      std::string out = conn->ReadToEnd();
      return std::pair{Clock::now() - start, out};
    }));
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto [lasted, out] = done[i].get();
    EXPECT_GE(lasted, cases[i].atLeast - 500ms);
    EXPECT_LT(lasted, cases[i].before);
    EXPECT_EQ(out.empty(), cases[i].reply.empty()) << out;
    if (!cases[i].reply.empty()) {
      EXPECT_TRUE(out.ends_with(cases[i].reply)) << out;
    }
  }
  StopService();
}

}  // namespace
}  // namespace tb::e2e
