/*
 * Runs Pool::Perform against socket servers that the test controls, and checks what the caller
 * gets back and which connections were made. A Request and a Policy go in, a Kept receiver
 * collects the reply body, and a Text source feeds an upload where one is needed. Trap sits inside
 * both of them, so that one value picks the callback that throws or fails. Where a time limit must
 * run out, Jumpy replaces the clock and no real waiting is needed. A server that a Replier runs
 * has to outlive the pool that talks to it.
 */
#include "transfer/transfer.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>

#include <atomic>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>

#include "base/io.h"
#include "testutil/fakeenv.h"
#include "testutil/rawserver.h"

namespace tb::transfer {
namespace {

using namespace std::chrono_literals;
using testutil::RawServer;

// The Content-Length lets a client end the body after two bytes while the connection stays open
// for a next request. The header lines matter too: without one, a trap at "Header" would have no
// call to fire in.
constexpr std::string_view kOK = "HTTP/1.1 200 OK\r\nX-A: b\r\nContent-Length: 2\r\n\r\nok";

// Answers every request on every connection with one reply, or with none
// when it is empty, until the test ends. Declared before the pool, so that
// the pool closes its kept-alive connection first.
class Replier {
 public:
  // The thread starts inside the constructor and uses raw and reply_ at once. Both are declared
  // before thread_, so they exist by then, and they are destroyed after it has been joined.
  explicit Replier(std::string reply)
      : reply_(std::move(reply)), thread_([this] {
          for (int c; (c = raw.Accept()) >= 0;) {
            // One connection is served at a time. The loop stays here until ReadRequest gives an
            // empty text, so a kept-alive connection holds the thread away from Accept.
            while (!RawServer::ReadRequest(c).empty()) {
              // With an empty reply the request is still read, but the peer hears nothing: this is
              // the silent server of the limit test.
              if (!reply_.empty()) RawServer::Send(c, reply_);
            }
          }
        }) {}
  // Runs before the members go, and so before the jthread joins. The join can finish only when
  // Accept gives a negative number and the outer loop ends.
  ~Replier() { raw.StopAccepting(); }

  RawServer raw;

 private:
  std::string reply_;
  std::jthread thread_;
};

// Throws, or fails, at one place of a transfer.
struct Trap {
  enum How { kThrow, kThrowOther, kFail };
  std::string where;  // empty: nowhere
  How how = kThrow;

  // An empty where equals none of the place names, so a default Trap lets every call pass.
  // kThrowOther throws an int, which a handler for std::exception does not catch; kFail gives an
  // ordinary error instead of throwing.
  Result<void> At(std::string_view place) const {
    if (place != where) return {};
    if (how == kThrow) throw std::runtime_error("kapot");
    if (how == kThrowOther) throw 7;
    return Fail("schijf vol");
  }
};

// Keeps the body that arrives.
class Kept : public Receiver {
 public:
  Trap trap;
  std::string body;

  // This callback and the next two return nothing, so a failed result from the trap is dropped and
  // only a throw has an effect. That is why the test's cases use kFail at "Body" and "Read" alone.
  void Begin(int) override { static_cast<void>(trap.At("Begin")); }
  void Header(std::string_view, std::string_view) override { static_cast<void>(trap.At("Header")); }
  void HeadersDone(int) override { static_cast<void>(trap.At("HeadersDone")); }
  Result<Next> Body(std::string_view chunk) override {
    // The trap comes before the append, so a chunk that is refused leaves no trace in body.
    TB_TRY(trap.At("Body"));
    body.append(chunk);
    return Next::More;
  }
};

class Text : public Source {
 public:
  explicit Text(std::string s) : s_(std::move(s)) {}
  Trap trap;
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    TB_TRY(trap.At("Read"));
    // The count is capped by what is left, and a read at the end gives 0. "hallo" with a large
    // buffer gives 5 and then 0.
    std::size_t k = std::min(n, s_.size() - pos_);
    s_.copy(buf, k, pos_);
    pos_ += k;
    return k;
  }
  // Gives the length of the whole text, not of what is still unread.
  std::optional<int64_t> Length() const override { return static_cast<int64_t>(s_.size()); }

 private:
  std::string s_;
  std::size_t pos_ = 0;
};

// A clock that jumps an hour at every look: any limit but zero runs out at
// the first look after the start.
struct Jumpy final : testutil::FakeEnv {
  // The first look gives start plus one hour, the second start plus two. The counter is atomic
  // because Perform may run on a thread other than the test's own.
  SteadyTime Steady() override { return start + std::chrono::hours(++hours); }
  const SteadyTime start = std::chrono::steady_clock::now();
  std::atomic<int> hours{0};
};

Policy Named() {
  Policy p;
  p.name = "de andere kant";
  return p;
}

// Sets an environment variable, or removes it, for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied into a string at once, because setenv and unsetenv may make the
    // pointer from getenv invalid.
    if (const char* old = ::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // An unset old_ means that the variable did not exist, which differs from one that was empty;
    // it is removed again instead of being set to an empty text.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive the object. The callers pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(TransferPolicy, SchemesDecideWhetherAConnectionIsMade) {
  struct Case {
    const char* name;
    bool http, https;
    std::string scheme;
    bool connects;
  } cases[] = {
      {"plain allowed", true, false, "http", true},
      {"tls refused", true, false, "https", false},
      {"tls allowed", true, true, "https", true},
      {"plain refused", false, true, "http", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer raw;
    Policy p = Named();
    p.http = c.http;
    p.https = c.https;
    Pool pool(p);
    Request rq;
    rq.url = c.scheme + "://127.0.0.1:" + std::to_string(raw.Port()) + "/x";
    Kept got;
    // A connection that should not have been made ends at once instead of
    // waiting for an answer that never comes.
    Jumpy jumpy;
    if (!c.connects) rq.limits.stall = 1min;
    Env& env = c.connects ? env::Real() : jumpy;
    // Perform blocks until the exchange ends, while this thread has to accept and answer. Both
    // must run at once, hence the explicit async launch.
    auto call = std::async(std::launch::async, [&] { return pool.Perform({}, rq, got, env); });
    if (c.connects) {
      // Plain: answered. TLS: its hello is left unanswered and the line cut.
      int conn = raw.Accept();
      ASSERT_GE(conn, 0);
      if (c.scheme == "http") {
        RawServer::ReadRequest(conn);
        RawServer::Send(conn, std::string(kOK));
      }
      ::shutdown(conn, SHUT_RDWR);
    }
    Result<Reply> r = call.get();
    // The TLS case is allowed to connect but still fails, since its line is cut during the
    // handshake. Success is left to plain HTTP.
    EXPECT_EQ(r.has_value(), c.connects && c.scheme == "http");
    if (!c.connects) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Message().starts_with("GET " + rq.url + ": ")) << r.error().Message();
    }
    // An accepted connection is no longer pending, so this proves that a refused scheme made none
    // and an allowed one made no second.
    EXPECT_FALSE(raw.Pending());
  }
}

TEST(TransferPolicy, ProxiesFromTheEnvironmentCountOnlyWhenAllowed) {
  RawServer origin, proxy;
  ScopedEnv httpProxy("http_proxy", proxy.URL().c_str());
  // Both spellings are removed, because a value inherited from the environment could exempt the
  // origin from the proxy.
  ScopedEnv noProxy("no_proxy", nullptr), noProxyUpper("NO_PROXY", nullptr);
  for (bool proxies : {true, false}) {
    SCOPED_TRACE(proxies ? "honoured" : "ignored");
    Policy p = Named();
    p.proxies = proxies;
    Pool pool(p);
    Request rq;
    rq.url = origin.URL() + "/x";
    Kept got;
    auto call = std::async(std::launch::async, [&] { return pool.Perform({}, rq, got); });
    // Whichever of the two is asked answers.
    pollfd fds[2] = {{origin.Fd(), POLLIN, 0}, {proxy.Fd(), POLLIN, 0}};
    // The wait has no time limit. A result of 1 also proves that only one of the two servers was
    // contacted at that moment.
    ASSERT_EQ(::poll(fds, 2, -1), 1);
    RawServer& asked = (fds[1].revents & POLLIN) != 0 ? proxy : origin;
    int conn = asked.Accept();
    std::string request = RawServer::ReadRequest(conn);
    RawServer::Send(conn, std::string(kOK));
    Result<Reply> r = call.get();
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(&asked, proxies ? &proxy : &origin);
    // A proxy gets the full address in the request line, the origin only the path.
    EXPECT_TRUE(request.starts_with(proxies ? "GET " + rq.url + " " : "GET /x ")) << request;
  }
}

TEST(Transfer, HeaderLinesOfInterimRepliesCountTowardsTheCap) {
  struct Case {
    int interim, final;
    bool ok;
  } cases[] = {{30, 30, true}, {40, 30, false}};
  // The final block is 30 in both cases and only the interim one grows, from 30 to 40. The failure
  // therefore comes from counting the two blocks together.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.interim) + " + " + std::to_string(c.final));
    Replier server("HTTP/1.1 100 Continue\r\n" + RawServer::Padding(c.interim) +
                   "\r\nHTTP/1.1 200 OK\r\n" + RawServer::Padding(c.final) +
                   "Content-Length: 2\r\n\r\nok");
    Pool pool(Named());
    Request rq;
    rq.url = server.raw.URL() + "/";
    Kept got;
    Result<Reply> r = pool.Perform({}, rq, got);
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(got.body, "ok");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(),
                "kopregels van de andere kant zijn te groot (meer dan 65536 bytes)");
    }
  }
}

TEST(Transfer, WhatACallbackThrowsOrFailsEndsTheCallAndSparesThePool) {
  Replier server(std::string{kOK});
  Pool pool(Named());
  const Trap cases[] = {
      {"Begin"},
      {"Header"},
      {"HeadersDone"},
      {"Body", Trap::kThrowOther},
      {"Body", Trap::kFail},
      {"Read"},
      {"Read", Trap::kFail},
  };
  for (const Trap& c : cases) {
    SCOPED_TRACE(c.where + " " + std::to_string(c.how));
    Kept got;
    Text body("hallo");
    // Both callbacks get the same trap, but it fires just where the place matches: "Read" in the
    // source, the other places in the receiver.
    got.trap = body.trap = c;
    Request rq;
    rq.method = "PUT";
    rq.url = server.raw.URL() + "/";
    rq.headers = {"Expect:"};  // the body goes at once, not after a second's wait for a 100
    rq.source = &body;
    Result<Reply> r = pool.Perform({}, rq, got);
    ASSERT_FALSE(r);
    // The text of a std::exception is added to the message, a thrown int has no text to add, and a
    // returned error comes through unchanged.
    EXPECT_EQ(r.error().Message(), c.how == Trap::kThrow        ? "onverwachte fout: kapot"
                                   : c.how == Trap::kThrowOther ? "onverwachte fout"
                                                                : "schijf vol");

    Kept plain;
    Request again;
    again.url = rq.url;
    // The same pool is used again after each broken call. Success here shows that no half-finished
    // transfer spoils the next request.
    r = pool.Perform({}, again, plain);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(plain.body, "ok");
  }
}

// A limit of zero is none at all, though the clock jumps an hour at every
// look; a silent peer runs into any other.
TEST(Transfer, ALimitOfZeroIsNoneAndAnyOtherEndsASilentCall) {
  Replier answers(std::string{kOK}), silent("");
  Jumpy jumpy;
  struct Case {
    const char* name;
    RawServer& server;
    Limits limits;
    // A null pointer leaves the wording to the transfer layer; otherwise the policy's function
    // turns the limit that ran out into the error.
    Error (*words)(Limit, Duration);
    std::string want;  // empty: success
  } cases[] = {
      {"none", answers.raw, {}, nullptr, ""},
      {"stall, the layer's words", silent.raw, {.stall = 1min}, nullptr, "geen gegevens binnen 1m"},
      {"first byte, the policy's words",
       silent.raw,
       {.firstByte = 2min, .stall = 1min},
       [](Limit l, Duration d) {
         // One jump of an hour exceeds both the two and the one minute. The "? " would show that
         // the stall limit was reported in place of the first-byte limit.
         return Error(std::string(l == Limit::FirstByte ? "eerste byte " : "? ") +
                      FormatCompactDuration(d));
       },
       "eerste byte 2m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Policy p = Named();
    p.limitError = c.words;
    Pool pool(p);
    Request rq;
    rq.url = c.server.URL() + "/";
    rq.limits = c.limits;
    Kept got;
    Result<Reply> r = pool.Perform({}, rq, got, jumpy);
    if (c.want.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->status, 200);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Message().ends_with(c.want)) << r.error().Message();
    }
  }
}

TEST(Transfer, AStopBeforeTheCallMakesNoConnection) {
  RawServer raw;
  Pool pool(Named());
  std::stop_source stop;
  stop.request_stop();
  Request rq;
  rq.url = raw.URL() + "/";
  Kept got;
  Result<Reply> r = pool.Perform(stop.get_token(), rq, got);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCanceled));
  // Checked from both ends: no connection waits at the server, and the pool counts none as opened.
  EXPECT_FALSE(raw.Pending());
  EXPECT_EQ(pool.ConnectionsOpened(), 0);
}

}  // namespace
}  // namespace tb::transfer
