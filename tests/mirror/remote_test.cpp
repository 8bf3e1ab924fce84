/*
 * Checks how a client of the mirror protocol behaves over real HTTP connections to a simulated
 * instance in the same process. The fixture supplies the client and the instance. A test scripts
 * the instance with canned replies, stalls or hooks, makes calls such as Manifest, Fetch or
 * Restore, and compares the result with what the instance recorded. A canned reply is set per path
 * and, despite the name of its setter, may also be a 200 with a chosen body. Where a hook runs
 * while the test itself waits, the two hand over through promises, atomics or a mutex. Timing is
 * steered by short limits or by a fake environment, put in place before the call.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/fd.h"
#include "fixture.h"
#include "testutil/fakeenv.h"

namespace tb::mirror::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class RemoteTest : public PeerFixture {};

TEST_F(RemoteTest, SendsOnlyItsOwnHeaders) {
  ASSERT_TRUE(remote.Info({}));
  ASSERT_TRUE(remote.Connect({}, "https://backup.example", "srv-1"));
  for (auto path : {sim::kInfoPath, sim::kConnectPath}) {
    auto rec = peer->Last(path);
    ASSERT_TRUE(rec);
    const auto& h = rec->headers;
    EXPECT_EQ(h.Get("Authorization"), "Bearer sleutel");
    EXPECT_EQ(h.Get("User-Agent"), "tessik-backup");
    EXPECT_EQ(h.Get("X-Backup-Protocol"), "1");
    EXPECT_EQ(h.Get("X-Backup-Min-Protocol"), "1");
    EXPECT_EQ(h.Get("X-Backup-Version"), "v0.2.0");
    // libcurl can add these headers by itself, so their absence shows that the client suppresses
    // them.
    for (auto absent : {"Accept", "Content-Type", "Expect"}) {
      EXPECT_FALSE(h.Has(absent)) << path << " " << absent << ": " << h.Get(absent);
    }
  }
  // The instance keeps the pair as id first and URL second, the reverse of the argument order of
  // Connect.
  EXPECT_EQ(peer->Connected(),
            std::make_pair(std::string("srv-1"), std::string("https://backup.example")));
}

TEST_F(RemoteTest, BaseURLTrailingSlashesAreIgnored) {
  for (std::string suffix : {"", "/", "///"}) {
    // The client adds a path that begins with a slash, so a base that kept its own would ask for
    // "//api/v1/backup/info".
    remote.BaseURL = peer->URL() + suffix;
    ASSERT_TRUE(remote.Info({})) << suffix;
    EXPECT_EQ(peer->Last(sim::kInfoPath)->target, "/api/v1/backup/info") << suffix;
  }
}

TEST_F(RemoteTest, FetchEscapesThePathAsAQueryValue) {
  PeerFile("data/repos/a b/c&d.txt", "inhoud");
  StringWriter out;
  auto n = remote.Fetch({}, "data/repos/a b/c&d.txt", out);
  ASSERT_TRUE(n) << n.error().Message();
  // Fetch returns the number of body bytes it delivered; "inhoud" has 6.
  EXPECT_EQ(*n, 6);
  EXPECT_EQ(out.out, "inhoud");
  // The value is form-encoded: a space becomes "+", a slash "%2F" and the ampersand "%26". A bare
  // ampersand would end the value after "a b/c", and the instance would look for another file.
  EXPECT_EQ(peer->Last(sim::kFilePath)->target,
            "/api/v1/backup/file?path=data%2Frepos%2Fa+b%2Fc%26d.txt");
}

TEST_F(RemoteTest, FailedRepliesCarryTheInstancesMessage) {
  // The wanted text is "Tessik HTTP", the status and a message. The message comes from the error
  // field of a JSON body, as in "schijf vol"; a plain body is used itself, with the white space
  // around it trimmed, as in "even geduld". A 301 is a failure like the others.
  struct Case {
    int status;
    std::string body, type, want;
  } cases[] = {
      {500, R"({"error":"schijf vol"})", "application/json", "Tessik HTTP 500: schijf vol"},
      {503, "  even geduld\n", "text/plain", "Tessik HTTP 503: even geduld"},
      {502, "", "text/plain", "Tessik HTTP 502: "},
      {500, R"({"error":""})", "application/json", R"(Tessik HTTP 500: {"error":""})"},
      {404, R"({"error":"weg"})", "application/json", "Tessik HTTP 404: weg"},
      {301, "", "text/plain", "Tessik HTTP 301: "},
  };
  for (const auto& c : cases) {
    peer->SetFailure(std::string(sim::kManifestPath), sim::Failure{c.status, c.body, c.type});
    auto r = remote.Manifest({});
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
    const auto* he = r.error().As<HTTPError>();
    ASSERT_NE(he, nullptr);
    EXPECT_EQ(he->Status, c.status);
    // This holds for the 404 case too: a missing manifest is an ordinary HTTP error, because only
    // Fetch turns a 404 into ErrFileGone.
    EXPECT_FALSE(r.error().Is(ErrFileGone));
  }
}

TEST_F(RemoteTest, ErrorBodyIsReadOnlyUpToItsCap) {
  peer->SetFailure(std::string(sim::kInfoPath),
                   sim::Failure{500, std::string(1 << 20, 'x'), "text/plain"});
  auto r = remote.Info({});
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().As<HTTPError>(), nullptr);
  // The body is 1 MiB of 'x', with no white space to trim and no JSON to unpack, so the message is
  // exactly as long as the part that was read.
  EXPECT_EQ(r.error().As<HTTPError>()->Msg.size(), kErrorBodyCap);
  // The connection that was cut short is not reused for garbage.
  peer->SetFailure(std::string(sim::kInfoPath), std::nullopt);
  EXPECT_TRUE(remote.Info({}));
}

TEST_F(RemoteTest, HeaderLinesAreReadOnlyUpToTheirCap) {
  // libcurl's own limit lies far higher and lets both through: about 60 KiB
  // of header lines pass, about 70 KiB end the call.
  auto padded = [](int lines) {
    // A line is the name of 13 or 14 characters, a separator, 1000 bytes of value and the line
    // end, about 1018 bytes. Sixty lines make about 61,070 bytes, which leaves room under 65,536
    // for the instance's other headers; seventy make about 71,250.
    sim::Failure f(200, R"({"instance_id":"i"})");
    for (int i = 0; i < lines; ++i) {
      f.headers.emplace_back("X-Opvulling-" + std::to_string(i), std::string(1000, 'x'));
    }
    return f;
  };
  peer->SetFailure(std::string(sim::kInfoPath), padded(60));
  EXPECT_TRUE(remote.Info({}));
  peer->SetFailure(std::string(sim::kInfoPath), padded(70));
  auto r = remote.Info({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "kopregels van Tessik zijn te groot (meer dan 65536 bytes)");
}

TEST_F(RemoteTest, FileNotFoundIsErrFileGoneOnlyForFiles) {
  StringWriter out;
  auto r = remote.Fetch({}, "data/repos/weg", out);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrFileGone));
  EXPECT_EQ(r.error().Message(), "bestand verdwenen");

  // The path is still missing, but with a wrong key the answer is a 401. That must stay an HTTP
  // error, since a caller could otherwise take a refused key for a deleted file.
  remote.Key = "fout";
  r = remote.Fetch({}, "data/repos/weg", out);
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().As<HTTPError>(), nullptr);
  EXPECT_EQ(r.error().As<HTTPError>()->Status, 401);
  EXPECT_EQ(r.error().Message(), "Tessik HTTP 401: ongeldige sleutel");
}

TEST_F(RemoteTest, OnPeerSeesFailedRepliesToo) {
  std::vector<protocol::Peer> seen;
  remote.OnPeer = [&](const protocol::Peer& p) { seen.push_back(p); };
  peer->SetPeerHeaders(protocol::Peer{3, 2, "1.24.0"});
  peer->SetFailure(std::string(sim::kManifestPath), sim::Failure{500, "{}", "application/json"});
  // The peer's headers are reported although the call itself fails, so a caller learns the other
  // side's protocol even from an error reply.
  EXPECT_FALSE(remote.Manifest({}));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], (protocol::Peer{3, 2, "1.24.0"}));

  // Without these headers OnPeer is not called at all, rather than called with an empty value; the
  // count therefore stays at 1.
  peer->SetPeerHeaders(std::nullopt);
  EXPECT_TRUE(remote.Info({}));
  EXPECT_EQ(seen.size(), 1u);
}

TEST_F(RemoteTest, WrongDocumentsFailWithTheDecodersMessage) {
  for (std::string body : {R"({"files":[{"path":"data/repos/x","size":"12"}]})",
                           R"({"files":"nee"})", "geen json", ""}) {
    peer->SetFailure(std::string(sim::kManifestPath), sim::Failure{200, body, "application/json"});
    auto r = remote.Manifest({});
    ASSERT_FALSE(r) << body;
    // The status was 200, so the error must come from the decoder and not look like a refusal by
    // the instance.
    EXPECT_EQ(r.error().As<HTTPError>(), nullptr) << body;
  }
  // One value is read; what follows it is not looked at.
  peer->SetFailure(std::string(sim::kManifestPath),
                   sim::Failure{200, R"({"instance_id":"i"} rommel)", "application/json"});
  auto r = remote.Manifest({});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Instance, "i");
}

TEST_F(RemoteTest, ManifestIsDecodedAsItArrives) {
  // 4 MiB of white space, so that the decoder meets the error or the end of the value long before
  // the body's last byte.
  const std::string pad(4 << 20, ' ');
  // The byte position in the first case counts from 1: in {"files":[} the opening bracket is byte
  // 10 and the misplaced brace byte 11.
  struct Case {
    std::string body, want;  // want: the instance id, or the error text
  } cases[] = {
      // A syntax error ends the transfer; the padding is never waited for.
      {R"({"files":[}])" + pad, "json: syntaxfout bij byte 11"},
      {R"({"instance_id":"i","files":[{"size":"12"}]})",
       R"(json: files[0]: veld "size": geheel getal verwacht)"},
      // Much after the value: decoding stops reading, the result stands.
      {R"({"instance_id":"j"})" + pad + "rommel", "j"},
      {R"({"instance_id":)", "json: onverwacht einde van de tekst"},
  };
  for (const auto& c : cases) {
    peer->SetFailure(std::string(sim::kManifestPath), sim::Failure{200, c.body, "text/plain"});
    auto r = remote.Manifest({});
    // A case does not say whether it should succeed; one comparison covers both. An instance id
    // where an error was due, or the reverse, shows up as a different text.
    EXPECT_EQ(r ? r->Instance : r.error().Message(), c.want);
    // Whatever the transfer's end, the next request works.
    ASSERT_TRUE(remote.Info({}));
  }
}

TEST_F(RemoteTest, CancellationAbortsAStalledRequest) {
  // The instance accepts the request and never answers; a stop must end the
  // wait long before any limit of the call would.
  const std::function<Result<void>(std::stop_token)> calls[] = {
      [&](std::stop_token st) -> Result<void> {
        TB_TRY(remote.Info(st));
        return {};
      },
      [&](std::stop_token st) -> Result<void> {
        TB_TRY(remote.Manifest(st));
        return {};
      },
  };
  for (const auto& call : calls) {
    peer->SetStall(true);
    std::promise<void> arrived;
    std::atomic<bool> once{false};
    peer->SetRequestHook([&](const std::string&) {
      // A promise can be set only once and a second set_value throws, so the flag lets just the
      // first request signal.
      if (!once.exchange(true)) arrived.set_value();
    });
    std::stop_source stop;
    auto fut = std::async(std::launch::async, [&] { return call(stop.get_token()); });
    // Waiting here puts the stop in the middle of a request; without it the token might already be
    // stopped before the call began.
    arrived.get_future().wait();
    stop.request_stop();
    auto r = fut.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrCanceled)) << r.error().Message();
    // The hook refers to the promise and the flag of this round, so it has to go before they do.
    peer->SetRequestHook(nullptr);
    peer->SetStall(false);
  }
}

TEST_F(RemoteTest, CancellationAbortsAThrottledDownload) {
  PeerFile("data/repos/groot", std::string(1 << 20, 'g'));
  // The stop comes while the limiter sleeps.
  testutil::FakeEnv fake(Time(), testutil::FakeEnv::PauseMode::Real,
                         testutil::FakeEnv::SteadyMode::Real);
  // At 16 KiB a second the 1 MiB file would take about a minute, so the download is surely still
  // under way when the stop comes.
  remote.Limiter = throttle::Limiter::New(16 * 1024, fake);
  std::promise<void> sleeping;
  std::atomic<bool> once{false};
  fake.OnPause([&](Duration) -> Result<void> {
    if (!once.exchange(true)) sleeping.set_value();
    return {};
  });
  std::stop_source stop;
  StringWriter out;
  auto fut = std::async(std::launch::async,
                        [&] { return remote.Fetch(stop.get_token(), "data/repos/groot", out); });
  sleeping.get_future().wait();
  stop.request_stop();
  auto r = fut.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCanceled)) << r.error().Message();
  // A partial body shows that the stop cut the download short instead of being noticed only after
  // its end.
  EXPECT_LT(out.out.size(), 1u << 20);
}

TEST_F(RemoteTest, ThrottledBodiesArriveInBurstSizedPieces) {
  PeerFile("data/repos/f", std::string(100000, 'f'));
  // At 1 GiB a second the limiter causes no noticeable wait; it is here only because its burst
  // bounds the size of the pieces that reach the sink.
  remote.Limiter = throttle::Limiter::New(1 << 30);
  struct Pieces : Writer {
    std::size_t biggest = 0, total = 0;
    Result<void> Write(std::string_view d) override {
      biggest = std::max(biggest, d.size());
      total += d.size();
      return {};
    }
  } sink;
  ASSERT_TRUE(remote.Fetch({}, "data/repos/f", sink));
  EXPECT_EQ(sink.total, 100000u);
  EXPECT_LE(sink.biggest, throttle::Limiter::Chunk(remote.Limiter.get()));
}

TEST_F(RemoteTest, ASinkFailureEndsTheDownload) {
  PeerFile("data/repos/f", std::string(1 << 20, 'f'));
  const Error full("schijf vol");
  struct Failing : Writer {
    const Error& e;
    explicit Failing(const Error& err) : e(err) {}
    Result<void> Write(std::string_view) override { return Fail(e); }
  } sink(full);
  auto r = remote.Fetch({}, "data/repos/f", sink);
  ASSERT_FALSE(r);
  // The sink's own error has to come back, not a general one about an aborted transfer, so that
  // the caller can recognise what it raised itself.
  EXPECT_TRUE(r.error().Is(full));
}

TEST_F(RemoteTest, RequestsOfOneOperationShareOneConnection) {
  for (int i = 0; i < 30; ++i) PeerFile("data/repos/f" + std::to_string(i), "x");
  ASSERT_TRUE(remote.Manifest({}));
  for (int i = 0; i < 30; ++i) {
    StringWriter out;
    ASSERT_TRUE(remote.Fetch({}, "data/repos/f" + std::to_string(i), out));
  }
  // Fetch needs a writer it can refer to, and dereferencing the temporary pointer gives one that
  // lives until the end of this statement. The miss sits between successful calls because an error
  // reply must not cost the connection either.
  EXPECT_TRUE(remote.Fetch({}, "data/repos/weg", *std::make_unique<StringWriter>())
                  .error()
                  .Is(ErrFileGone));
  ASSERT_TRUE(remote.Info({}));
  // Counted on both sides: the 33 calls, one manifest, 30 files, one miss and one info, travelled
  // over a single connection.
  EXPECT_EQ(peer->Connections(), 1);
  EXPECT_EQ(remote.ConnectionsOpened(), 1);
}

TEST_F(RemoteTest, RestoreStreamsWhileProducing) {
  // The producer only goes on once the instance has seen its first piece:
  // the body must travel while it is being produced.
  std::promise<void> firstSeen;
  std::atomic<bool> signalled{false};
  peer->SetRestoreSink([&](std::string_view) {
    if (!signalled.exchange(true)) firstSeen.set_value();
    // Returning true lets the instance go on reading; false makes it break the restore off.
    return true;
  });
  auto seen = firstSeen.get_future();
  std::string piece(64 * 1024, 'r');
  auto r = remote.Restore({}, [&](Writer& w) -> Result<void> {
    TB_TRY(w.Write("begin"));
    // If the body were collected first and sent later, this wait would never be met; the 5 seconds
    // turn such a hang into a plain failure.
    if (seen.wait_for(5s) != std::future_status::ready) return Fail("niets aangekomen");
    for (int i = 0; i < 80; ++i) TB_TRY(w.Write(piece));
    return {};
  });
  ASSERT_TRUE(r) << r.error().Message();
  auto rec = peer->Restored();
  // Five bytes of "begin" and 80 pieces of 65,536 make 5,242,885.
  EXPECT_EQ(rec.bytes, 5 + 80 * 64 * 1024);
  // The length is unknown when the request starts, so the body goes out chunked and carries no
  // Content-Length.
  EXPECT_TRUE(rec.chunked);
  EXPECT_TRUE(rec.head.starts_with("beginrrr"));
  auto h = peer->Last(sim::kRestorePath)->headers;
  EXPECT_FALSE(h.Has("Content-Type"));
  EXPECT_FALSE(h.Has("Content-Length"));
  EXPECT_FALSE(h.Has("Expect"));
}

TEST_F(RemoteTest, RestoreFailsWithItsProducer) {
  const Error boom("archief kapot");
  auto r = remote.Restore({}, [&](Writer& w) -> Result<void> {
    // 300 KiB go out before the failure, so the request is already running. The result must still
    // name the producer's error and not the broken transfer that follows from it.
    TB_TRY(w.Write(std::string(300 * 1024, 'a')));
    return Fail(boom);
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(boom)) << r.error().Message();
}

TEST_F(RemoteTest, AFailedRestoreStopsItsProducer) {
  peer->SetRestoreSink([](std::string_view) { return false; });
  std::optional<Error> writeErr;
  auto r = remote.Restore({}, [&](Writer& w) -> Result<void> {
    std::string piece(64 * 1024, 'a');
    for (;;) {  // would never end on its own
      // A failing Write is the only way out of this loop, so Restore has to make Write fail once
      // the instance has given up, or the call would hang.
      if (auto wr = w.Write(piece); !wr) {
        writeErr = wr.error();
        return wr;
      }
    }
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(writeErr);
}

TEST_F(RemoteTest, WaitUpReturnsOnceTheInstanceIsBack) {
  remote.Timings = {20ms, 500ms, 20ms};
  int port = peer->Port();
  peer->Stop();
  // The instance comes back during the pause after the first failed probe.
  testutil::FakeEnv fake(Time(), testutil::FakeEnv::PauseMode::Return,
                         testutil::FakeEnv::SteadyMode::Real);
  remote.Env = &fake;
  fake.OnPause([&](Duration) -> Result<void> {
    // WaitUp also pauses before its first probe. Pause 1 precedes the probe that is refused; pause
    // 2 follows it, and the instance starts there on its old port, where the client's base URL
    // still points.
    if (fake.Slept().size() == 2) return peer->Start(port);
    return {};
  });
  auto r = remote.WaitUp({}, 10s);
  EXPECT_TRUE(r) << r.error().Message();
  EXPECT_EQ(fake.Slept(), (std::vector<Duration>{20ms, 20ms}));
  // The refused probe never reached the instance, so only the second one is counted.
  EXPECT_EQ(peer->Requests(sim::kInfoPath), 1);
}

TEST_F(RemoteTest, WaitUpGivesUpAfterItsDeadline) {
  remote.Timings = {20ms, 100ms, 20ms};
  for (bool stall : {false, true}) {
    if (stall) {
      peer->SetStall(true);  // answers nothing: each probe runs into its limit
    } else {
      peer->Stop();  // refuses connections
    }
    auto start = Clock::now();
    auto r = remote.WaitUp({}, 300ms);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with("Tessik kwam niet terug: ")) << r.error().Message();
    // A refused connection fails at once, yet WaitUp must keep probing until its time is used up.
    EXPECT_GE(Clock::now() - start, 300ms);
    if (stall) {
      // The message ends with the reason of a failed probe, and the error still matches that
      // reason: here the probe's own time limit.
      EXPECT_TRUE(r.error().Is(ErrDeadline)) << r.error().Message();
      peer->SetStall(false);
    } else {
      // The next round needs an instance that accepts connections and then stays silent.
      ASSERT_TRUE(peer->Start(peer->Port()));
    }
  }
}

TEST_F(RemoteTest, WaitUpHonoursCancellationBetweenProbes) {
  remote.Timings = {10ms, 100ms, 5s};
  peer->Stop();
  std::stop_source stop;
  int pauses = 0;
  testutil::FakeEnv fake(Time(), testutil::FakeEnv::PauseMode::Real,
                         testutil::FakeEnv::SteadyMode::Real);
  remote.Env = &fake;
  fake.OnPause([&](Duration) -> Result<void> {
    // The stop comes in the pause after the first failed probe.
    if (++pauses == 2) stop.request_stop();
    return {};
  });
  // The 60 seconds are far out of reach, so only the stop can end the call. The count of 2 below
  // shows that no further pause followed it.
  auto r = remote.WaitUp(stop.get_token(), 60s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCanceled)) << r.error().Message();
  EXPECT_EQ(pauses, 2);
}

// Limits short enough for a test; each differs, so the message tells which
// one ended the call.
CallLimits ShortLimits() {
  return {.connect = 100ms, .firstByte = 150ms, .slowFirstByte = 200ms, .stall = 250ms};
}

TEST_F(RemoteTest, AnInstanceThatNeverAnswersRunsIntoALimit) {
  remote.Limits = ShortLimits();
  PeerFile("data/repos/f", "inhoud");
  // A listener whose queue is full: the system leaves further connection
  // attempts unanswered, as an unreachable host does.
  Fd listener(::socket(AF_INET, SOCK_STREAM, 0)), filler(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  auto* sa = reinterpret_cast<sockaddr*>(&addr);
  ASSERT_EQ(::bind(listener.get(), sa, len), 0);
  // With a backlog of 0, Linux still queues one finished connection. The filler takes that place
  // and is never accepted, so it must stay open for as long as the queue has to be full.
  ASSERT_EQ(::listen(listener.get(), 0), 0);
  // The socket was bound to port 0, which lets the system pick a free port; this reads back which
  // one.
  ASSERT_EQ(::getsockname(listener.get(), sa, &len), 0);
  ASSERT_EQ(::connect(filler.get(), sa, len), 0);
  // Copied after the short limits were set, so that the copy carries them too.
  Remote unreachable = remote;
  unreachable.BaseURL = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  auto small = [](Writer& w) { return w.Write("begin"); };
  // The socket buffers fill up once the instance stops reading, and then Write makes no progress.
  // TB_TRY hands the error of Write on, which ends the loop.
  auto endless = [](Writer& w) -> Result<void> {
    std::string piece(64 * 1024, 'r');
    for (;;) TB_TRY(w.Write(piece));
  };
  StringWriter out;
  struct Case {
    const char* name;
    std::function<Result<void>()> call;
    // The time in the message identifies the limit. A call whose request is out waits 150ms for
    // its first byte, or 200ms for manifest and restore, which may take the instance longer. A
    // body that stops moving falls under the 250ms, and a connection that is never made under the
    // 100ms.
    std::string limit;
  } cases[] = {
      {"info",
       [&]() -> Result<void> {
         TB_TRY(remote.Info({}));
         return {};
       },
       "150ms"},
      {"manifest",
       [&]() -> Result<void> {
         TB_TRY(remote.Manifest({}));
         return {};
       },
       "200ms"},
      {"file",
       [&]() -> Result<void> {
         TB_TRY(remote.Fetch({}, "data/repos/f", out));
         return {};
       },
       "150ms"},
      {"connect", [&] { return remote.Connect({}, "https://backup.example", "srv-1"); }, "150ms"},
      {"restore", [&] { return remote.Restore({}, small); }, "200ms"},
      // The instance stops reading the body: nothing moves while sending.
      {"restore, stuck sending", [&] { return remote.Restore({}, endless); }, "250ms"},
      {"never accepted",
       [&]() -> Result<void> {
         TB_TRY(unreachable.Info({}));
         return {};
       },
       "100ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer->SetStall(true);
    auto r = c.call();
    peer->SetStall(false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "Tessik reageert niet: geen gegevens binnen " + c.limit);
  }
}

TEST_F(RemoteTest, AReplyThatStopsPartWayRunsIntoTheStallLimit) {
  remote.Limits = ShortLimits();
  struct Case {
    std::string_view path;
    std::function<Result<void>()> call;
  };
  StringWriter out;
  const Case cases[] = {
      {sim::kManifestPath,
       [&]() -> Result<void> {
         TB_TRY(remote.Manifest({}));
         return {};
       }},
      {sim::kFilePath,
       [&]() -> Result<void> {
         TB_TRY(remote.Fetch({}, "data/repos/f", out));
         return {};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    sim::Failure f(200, R"({"instance_id":"i","files":[)");
    // The body has 28 bytes and stops after 20, inside the name "files". A reply has thus begun,
    // so the first-byte limits no longer apply, and the document is unfinished, so the decoder
    // cannot end the transfer early.
    f.stallAfter = 20;
    peer->SetFailure(std::string(c.path), f);
    auto r = c.call();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "Tessik reageert niet: geen gegevens binnen 250ms");
    peer->SetFailure(std::string(c.path), std::nullopt);
  }
}

TEST_F(RemoteTest, TimeInTheLimiterIsNotSilence) {
  // One clock for the limiter and the limits; only the limiter's sleeps move
  // it, each by far more than the stall limit.
  testutil::FakeEnv fake{Time()};
  remote.Env = &fake;
  remote.Limits = ShortLimits();
  constexpr std::size_t kPiece = 16 * 1024;  // the limiter's burst
  constexpr int kPieces = 20;
  // The rate equals one piece a second, and the burst covers the first piece. The other 19 pieces
  // cost a sleep of one second each, four times the stall limit of 250ms.
  remote.Limiter = throttle::Limiter::New(kPiece, fake);
  // The instance sends each piece only once the limiter has slept for the
  // one before, so that the transfer goes on after each sleep. Shared: the
  // instance may still ask for a piece after a failed test has ended.
  struct Pacing {
    std::mutex mu;
    std::condition_variable cv;
    int sleeps = 0;
    bool done = false;
  };
  auto pace = std::make_shared<Pacing>();
  fake.OnPause([pace](Duration) -> Result<void> {
    std::lock_guard lock(pace->mu);
    ++pace->sleeps;
    pace->cv.notify_all();
    return {};
  });
  sim::Failure f(200, std::string(kPiece, 'f'), "application/octet-stream");
  // The count starts at 1 because the reply's own body is the first piece. With 1 sent, the wait
  // asks for 0 sleeps and piece 2 goes out at once; with 2 sent it asks for 1 sleep, and so on
  // until 20 are sent and the reply ends.
  f.more = [pace, sent = 1]() mutable -> std::string {
    if (sent == kPieces) return "";
    std::unique_lock lock(pace->mu);
    pace->cv.wait(lock, [&] { return pace->sleeps >= sent - 1 || pace->done; });
    ++sent;
    return std::string(kPiece, 'f');
  };
  peer->SetFailure(std::string(sim::kFilePath), f);
  StringWriter got;
  auto n = remote.Fetch({}, "data/repos/f", got);
  {
    std::lock_guard lock(pace->mu);
    // Set before the first assertion that may leave the test, because the instance's thread could
    // otherwise wait for a sleep that no longer comes. Holding the mutex keeps the wake-up from
    // slipping in between that thread's check and its wait.
    pace->done = true;
    pace->cv.notify_all();
  }
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(got.out.size(), kPieces * kPiece);
  // Twenty pieces less the one from the burst give 19 seconds on the fake clock, so the limiter
  // really slept and the limits did not count it as silence.
  EXPECT_EQ(fake.Steady() - Env::SteadyTime(), Duration(std::chrono::seconds(kPieces - 1)));
}

TEST_F(RemoteTest, AThrowAtTheTransferBoundaryFailsTheCallAndEndsItsThreads) {
  PeerFile("data/repos/f", "inhoud");
  // A copy, so that the throwing callback stays away from the calls made through remote, among
  // them the last one.
  Remote throwing = remote;
  throwing.OnPeer = [](const protocol::Peer&) { throw std::runtime_error("kapot"); };
  struct ThrowingSink : Writer {
    Result<void> Write(std::string_view) override { throw std::runtime_error("kapot"); }
  } sink;
  auto endless = [](Writer& w) -> Result<void> {
    std::string piece(64 * 1024, 'r');
    for (;;) TB_TRY(w.Write(piece));
  };
  // The cases throw from the peer callback, the sink and the producer. libcurl is C code that an
  // exception must not unwind through, so the throw has to become the call's error, and a decoder
  // or producer still at work has to be ended as well.
  struct Case {
    const char* name;
    std::function<Result<void>()> call;
  } cases[] = {
      {"OnPeer, decoder waiting",
       [&]() -> Result<void> {
         TB_TRY(throwing.Manifest({}));
         return {};
       }},
      // The instance refuses at once, while the producer still writes.
      {"OnPeer, producer writing",
       [&] {
         // The producer would go on forever; the call returns only if the throw also makes its
         // next Write fail.
         peer->SetFailure(std::string(sim::kRestorePath), sim::Failure(500, "{}"));
         return throwing.Restore({}, endless);
       }},
      {"sink",
       [&]() -> Result<void> {
         TB_TRY(remote.Fetch({}, "data/repos/f", sink));
         return {};
       }},
      {"producer",
       [&] {
         return remote.Restore({},
                               [](Writer&) -> Result<void> { throw std::runtime_error("kapot"); });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.call();
    // Cleared before the assertion and after each case, since the refusal would otherwise answer
    // the later restore before its producer could be tested.
    peer->SetFailure(std::string(sim::kRestorePath), std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "onverwachte fout: kapot");
  }
  // The connection that was cut short does not spoil the next call.
  EXPECT_TRUE(remote.Info({}));
}

}  // namespace
}  // namespace tb::mirror::testing
