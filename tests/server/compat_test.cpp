/*
 * Tests how the server judges a peer's protocol range and reports the outcome. CompatMessage is
 * checked on its own first, then the server's record of the verdict and its log lines through
 * Peek::setTessik, and last the whole path through checkCompat against an in-process peer. The
 * steps inside a fixture test share one server, so each expectation also depends on the state left
 * by the steps before it.
 */
#include "server/compat.h"

#include <gtest/gtest.h>

#include "fixture.h"

namespace tb::server {
namespace {

const std::string kBackupTooOld =
    "Deze backup server is verouderd (protocol 1; Tessik vraagt minstens 2). Update de backup "
    "server; tot dan wordt er niets gesynchroniseerd of teruggezet.";

TEST(CompatMessage, ExplainsOnlyTheTwoMismatches) {
  struct Case {
    std::string verdict;
    protocol::Peer p;
    std::string want;
  };
  // The text follows the verdict and is not worked out again from the peer: {1, 2} with an empty
  // or unknown verdict gives an empty string. For backup_too_old the peer supplies only its
  // minimum, the 2 in {3, 2, "v9"}; its 3 does not appear, and the 1 in the text is this server's
  // own protocol.
  for (const Case& c : std::initializer_list<Case>{
           {"backup_too_old", {3, 2, "v9"}, kBackupTooOld},
           {"tessik_too_old",
            {0, 0, ""},
            "Tessik is verouderd (protocol 0; deze backup server vraagt minstens 1). Update "
            "Tessik; tot dan wordt er niets gesynchroniseerd of teruggezet."},
           {"ok", {1, 1, ""}, ""},
           {"", {1, 2, ""}, ""},
           {"onzin", {1, 2, ""}, ""},
       }) {
    SCOPED_TRACE(c.verdict);
    EXPECT_EQ(CompatMessage(c.verdict, c.p), c.want);
  }
}

class Compat : public ServerTest {};

TEST_F(Compat, AnIncompatibilityIsLoggedOncePerChange) {
  ASSERT_TRUE(Start());
  // Before a peer has been recorded the verdict is empty, which is distinct from "ok".
  EXPECT_EQ(srv->Compat().first, "");
  struct Step {
    protocol::Peer p;
    std::string verdict;
    int warnings;  // so far
  };
  // The comparison is with the last recorded peer, not with every peer seen so far. Repeating v1
  // adds no warning, v2 with the same numbers adds one, "ok" adds none, and the return to {1, 2,
  // "v2"} warns a third time although that peer was already reported.
  for (const Step& s : std::initializer_list<Step>{
           {{1, 2, "v1"}, "backup_too_old", 1},
           {{1, 2, "v1"}, "backup_too_old", 1},
           {{1, 2, "v2"}, "backup_too_old", 2},
           {{1, 1, "v2"}, "ok", 2},
           {{1, 2, "v2"}, "backup_too_old", 3},
       }) {
    SCOPED_TRACE(s.p.Version + " " + s.verdict);
    Peek::setTessik(*srv, s.p);
    auto [verdict, recorded] = srv->Compat();
    EXPECT_EQ(verdict, s.verdict);
    EXPECT_EQ(recorded, s.p);
    EXPECT_EQ(Count("niet compatibel met Tessik"), s.warnings);
  }
  EXPECT_NE(Log().find("level=WARN msg=\"niet compatibel met Tessik\" compat=backup_too_old "
                       "tessik_protocol=1 tessik_min=2 protocol=1 min=1"),
            std::string::npos)
      << Log();
}

TEST_F(Compat, CheckCompatAsksThePeer) {
  Pair();
  ASSERT_TRUE(Start());
  protocol::Info info;
  info.InstanceID = kInstance;
  info.Protocol = 1;
  info.MinProtocol = 2;
  // The info and the headers state the same range, so the verdict does not hinge on which of the
  // two is read.
  peer->SetInfo(info);
  peer->SetPeerHeaders(protocol::Peer{1, 2, "sim"});

  auto r = Peek::checkCompat(*srv, {}, Peek::remote(*srv, peer->URL(), kKey));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "niet compatibel: " + kBackupTooOld);
  // Callers can tell a mismatch from a transport failure by ErrIncompatible, without comparing the
  // message text.
  EXPECT_TRUE(r.error().Is(ErrIncompatible));
  EXPECT_EQ(srv->Compat().first, "backup_too_old");

  info.MinProtocol = 1;
  peer->SetInfo(info);
  peer->SetPeerHeaders(protocol::Peer{1, 1, "sim"});
  EXPECT_TRUE(Peek::checkCompat(*srv, {}, Peek::remote(*srv, peer->URL(), kKey)));
  EXPECT_EQ(srv->Compat().first, "ok");

  // An unreachable peer: the transport's error, the verdict untouched.
  std::string url = peer->URL();
  // The address is the one that answered a moment ago, so only reachability changes. The "ok"
  // expected below is the verdict left by the previous check.
  peer->Stop();
  auto gone = Peek::checkCompat(*srv, {}, Peek::remote(*srv, url, kKey));
  ASSERT_FALSE(gone);
  EXPECT_FALSE(gone.error().Is(ErrIncompatible));
  EXPECT_EQ(srv->Compat().first, "ok");
}

}  // namespace
}  // namespace tb::server
