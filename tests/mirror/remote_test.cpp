#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "fixture.h"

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
    for (auto absent : {"Accept", "Content-Type", "Expect"}) {
      EXPECT_FALSE(h.Has(absent)) << path << " " << absent << ": " << h.Get(absent);
    }
  }
  EXPECT_EQ(peer->Connected(),
            std::make_pair(std::string("srv-1"), std::string("https://backup.example")));
}

TEST_F(RemoteTest, BaseURLTrailingSlashesAreIgnored) {
  for (std::string suffix : {"", "/", "///"}) {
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
  EXPECT_EQ(*n, 6);
  EXPECT_EQ(out.out, "inhoud");
  EXPECT_EQ(peer->Last(sim::kFilePath)->target,
            "/api/v1/backup/file?path=data%2Frepos%2Fa+b%2Fc%26d.txt");
}

TEST_F(RemoteTest, FailedRepliesCarryTheInstancesMessage) {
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
    EXPECT_FALSE(r.error().Is(ErrFileGone));
  }
}

TEST_F(RemoteTest, ErrorBodyIsReadOnlyUpToItsCap) {
  peer->SetFailure(std::string(sim::kInfoPath),
                   sim::Failure{500, std::string(1 << 20, 'x'), "text/plain"});
  auto r = remote.Info({});
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().As<HTTPError>(), nullptr);
  EXPECT_EQ(r.error().As<HTTPError>()->Msg.size(), kErrorBodyCap);
  // The connection that was cut short is not reused for garbage.
  peer->SetFailure(std::string(sim::kInfoPath), std::nullopt);
  EXPECT_TRUE(remote.Info({}));
}

TEST_F(RemoteTest, FileNotFoundIsErrFileGoneOnlyForFiles) {
  StringWriter out;
  auto r = remote.Fetch({}, "data/repos/weg", out);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrFileGone));
  EXPECT_EQ(r.error().Message(), "bestand verdwenen");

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
  EXPECT_FALSE(remote.Manifest({}));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], (protocol::Peer{3, 2, "1.24.0"}));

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
  const std::string pad(4 << 20, ' ');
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
    EXPECT_EQ(r ? r->Instance : r.error().Message(), c.want);
    // Whatever the transfer's end, the next request works.
    ASSERT_TRUE(remote.Info({}));
  }
}

TEST_F(RemoteTest, CancellationAbortsAStalledRequest) {
  // The instance accepts the request and never answers; a stop must end the
  // wait (the bound only keeps a broken build from hanging the run).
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
    std::stop_source stop;
    auto fut = std::async(std::launch::async, [&] { return call(stop.get_token()); });
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
    ASSERT_EQ(fut.wait_for(30s), std::future_status::ready);
    auto r = fut.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrCanceled)) << r.error().Message();
    peer->SetStall(false);
  }
}

TEST_F(RemoteTest, CancellationAbortsAThrottledDownload) {
  PeerFile("data/repos/groot", std::string(1 << 20, 'g'));
  remote.Limiter = throttle::Limiter::New(16 * 1024);
  std::stop_source stop;
  StringWriter out;
  auto fut = std::async(std::launch::async,
                        [&] { return remote.Fetch(stop.get_token(), "data/repos/groot", out); });
  std::this_thread::sleep_for(300ms);
  stop.request_stop();
  ASSERT_EQ(fut.wait_for(2s), std::future_status::ready);
  auto r = fut.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCanceled)) << r.error().Message();
  EXPECT_LT(out.out.size(), 1u << 20);
}

TEST_F(RemoteTest, ThrottledBodiesArriveInBurstSizedPieces) {
  PeerFile("data/repos/f", std::string(100000, 'f'));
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
  EXPECT_TRUE(r.error().Is(full));
}

TEST_F(RemoteTest, RequestsOfOneOperationShareOneConnection) {
  for (int i = 0; i < 30; ++i) PeerFile("data/repos/f" + std::to_string(i), "x");
  ASSERT_TRUE(remote.Manifest({}));
  for (int i = 0; i < 30; ++i) {
    StringWriter out;
    ASSERT_TRUE(remote.Fetch({}, "data/repos/f" + std::to_string(i), out));
  }
  EXPECT_TRUE(remote.Fetch({}, "data/repos/weg", *std::make_unique<StringWriter>())
                  .error()
                  .Is(ErrFileGone));
  ASSERT_TRUE(remote.Info({}));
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
    return true;
  });
  auto seen = firstSeen.get_future();
  std::string piece(64 * 1024, 'r');
  auto r = remote.Restore({}, [&](Writer& w) -> Result<void> {
    TB_TRY(w.Write("begin"));
    if (seen.wait_for(5s) != std::future_status::ready) return Fail("niets aangekomen");
    for (int i = 0; i < 80; ++i) TB_TRY(w.Write(piece));
    return {};
  });
  ASSERT_TRUE(r) << r.error().Message();
  auto rec = peer->Restored();
  EXPECT_EQ(rec.bytes, 5 + 80 * 64 * 1024);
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
  std::jthread back([&] {
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(peer->Start(port));
  });
  auto r = remote.WaitUp({}, 10s);
  EXPECT_TRUE(r) << r.error().Message();
  EXPECT_GE(peer->Requests(sim::kInfoPath), 1);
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
    EXPECT_GE(Clock::now() - start, 300ms);
    if (stall) {
      EXPECT_TRUE(r.error().Is(ErrDeadline)) << r.error().Message();
      peer->SetStall(false);
    } else {
      ASSERT_TRUE(peer->Start(peer->Port()));
    }
  }
}

TEST_F(RemoteTest, WaitUpHonoursCancellationBetweenProbes) {
  remote.Timings = {10ms, 100ms, 5s};
  peer->Stop();
  std::stop_source stop;
  auto fut = std::async(std::launch::async, [&] { return remote.WaitUp(stop.get_token(), 60s); });
  std::this_thread::sleep_for(200ms);
  stop.request_stop();
  ASSERT_EQ(fut.wait_for(2s), std::future_status::ready);
  auto r = fut.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCanceled));
}

}  // namespace
}  // namespace tb::mirror::testing
