/*
 * Pins down how the two sides of the protocol judge each other's version numbers and how those
 * numbers travel in headers and JSON. Text from the peer is first reduced to a usable value:
 * numbers become at least 1 and version strings lose unwanted characters. The compatibility rule
 * then works on those reduced values. The tests follow that path from the small helpers in detail,
 * through the rule itself, to the header and JSON forms that carry a Peer.
 */
#include <gtest/gtest.h>

#include <string>

#include "protocol/detail.h"
#include "protocol/protocol.h"

namespace tb::protocol {
namespace {

using detail::atoiMin1;
using detail::cleanVersion;
using detail::compatWith;
using detail::minProtocolOf;

TEST(AtoiMin1, MalformedOrSmallCountsAsOne) {
  struct Case {
    std::string_view in;
    int64_t want;
  };
  // Surrounding white space and a plus sign are accepted, but the rest must be one whole number:
  // "2x" gives 1, not 2. Values below 1 also give 1. The last two rows sit on either side of the
  // int64_t limit.
  for (const Case& c : std::initializer_list<Case>{
           {"1", 1},
           {"2", 2},
           {" 2 ", 2},
           {"\t7\n", 7},
           {"+3", 3},
           {"0", 1},
           {"-4", 1},
           {"", 1},
           {"abc", 1},
           {"2x", 1},
           {"1.5", 1},
           {"2 3", 1},
           {"9223372036854775807", 9223372036854775807},
           {"9223372036854775808", 1},  // overflow does not parse
       }) {
    EXPECT_EQ(atoiMin1(c.in), c.want) << c.in;
  }
}

TEST(Versions, BuildValuesAndMinimumNeverAboveProtocol) {
  EXPECT_EQ(Protocol(), atoiMin1(ProtocolText));
  EXPECT_LE(MinProtocol(), Protocol());
  // The first text is the wanted minimum, the second the protocol that caps it. Both go through
  // the same floor of 1, so "4" with "-1" becomes min(4, 1) = 1.
  EXPECT_EQ(minProtocolOf("3", "5"), 3);
  EXPECT_EQ(minProtocolOf("3", "2"), 2);
  EXPECT_EQ(minProtocolOf("x", "5"), 1);
  EXPECT_EQ(minProtocolOf("4", "-1"), 1);
}

TEST(Compat, Rule) {
  struct Case {
    int64_t own, ownMin;
    std::string_view peer, peerMin;
    std::string_view want;
  };
  // Two checks in a fixed order: own below peerMin gives kBackupTooOld, then peer below ownMin
  // gives kTessikTooOld. For {2, 2, "1", "3"} both hold, 2 < 3 and 1 < 2, and the first one is
  // reported. Unreadable peer texts count as 1, so "-5" with "junk" is judged as 1 and 1.
  for (const Case& c : std::initializer_list<Case>{
           {1, 1, "1", "1", kCompatOK},
           {1, 1, "1", "2", kBackupTooOld},
           {1, 1, "0", "0", kCompatOK},
           {1, 1, "-5", "junk", kCompatOK},
           {1, 1, "", "", kCompatOK},
           {2, 2, "1", "1", kTessikTooOld},
           {2, 2, "1", "3", kBackupTooOld},  // both too old: ours first
           {2, 1, "1", "2", kCompatOK},
           {3, 2, "5", "3", kCompatOK},
           {3, 2, " 2 ", "4", kBackupTooOld},
       }) {
    EXPECT_EQ(compatWith(c.own, c.ownMin, c.peer, c.peerMin), c.want)
        << c.own << "/" << c.ownMin << " vs " << c.peer << "/" << c.peerMin;
  }
  // The build's own rule and the record form agree with the text form.
  EXPECT_EQ(Compat(std::to_string(Protocol()), "1"), kCompatOK);
  // A peer that demands one more than the build's protocol is refused whatever its own number is,
  // because that check comes first.
  EXPECT_EQ(Compat("1", std::to_string(Protocol() + 1)), kBackupTooOld);
  Peer p{.Protocol = Protocol(), .MinProtocol = Protocol() + 1, .Version = "x"};
  EXPECT_EQ(p.Compat(), kBackupTooOld);
  // A minimum of 0 set directly in the record asks for nothing, so it passes like 1 does.
  p.MinProtocol = 0;
  EXPECT_EQ(p.Compat(), kCompatOK);
}

TEST(CleanVersion, KeepsOnlySafePrintableAscii) {
  struct Case {
    std::string in, want;
  };
  // Some literals are split because a hex escape takes every hex digit that follows: "\x01b" would
  // be read as a single escape, not as a control character followed by the letter b.
  for (const Case& c : std::initializer_list<Case>{
           {"  v1.2.3 \t", "v1.2.3"},
           {"v1 <b>\"x\"</b>", "v1bx/b"},
           {std::string(100, 'a'), std::string(40, 'a')},
           {"äöüßé", ""},
           {"v1-ä-2", "v1--2"},
           {"v\xff\xfe"
            "1",
            "v1"},            // invalid bytes are dropped one by one
           {"\xe2\x82", ""},  // cut-short sequence
           {"a\x01"
            "b\x7f"
            "c",
            "abc"},  // control characters
           {"v\xc2\xa0"
            "2",
            "v2"},  // no-break space inside
           {"\xc2\xa0"
            "v3\xc2\xa0",
            "v3"},  // and around
           {"", ""},
       }) {
    EXPECT_EQ(cleanVersion(c.in), c.want) << testing::PrintToString(c.in);
  }
  // 40 kept characters stop the walk even if dropped ones come between.
  std::string mixed;
  // Each round adds one dropped character and one kept letter, 60 letters in all. The limit counts
  // kept characters only; counting dropped ones as well would end with fewer than 40.
  for (int i = 0; i < 60; ++i) mixed += "ä" + std::string(1, static_cast<char>('A' + i % 26));
  EXPECT_EQ(cleanVersion(mixed).size(), 40U);
}

TEST(TessikFromHeader, ReadsThePeerHeaders) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    Peer want;
    bool present;
  };
  // A non-empty X-Tessik-Protocol decides whether a peer is present. Without it the other headers
  // are ignored and the defaults {1, 1, ""} come back. Once it is there, even "junk" counts as
  // present and is read as 1. Header names match in any case, and of a repeated header the first
  // value wins: 4, not 5.
  for (const Case& c : std::initializer_list<Case>{
           {{}, {1, 1, ""}, false},
           {{{"X-Tessik-Min-Protocol", "3"}, {"X-Tessik-Version", "v9"}}, {1, 1, ""}, false},
           {{{"X-Tessik-Protocol", ""}, {"X-Tessik-Version", "v9"}}, {1, 1, ""}, false},
           {{{"x-tessik-protocol", "2"}}, {2, 1, ""}, true},
           {{{"X-TESSIK-PROTOCOL", "3"},
             {"x-tessik-min-protocol", "2"},
             {"X-Tessik-Version", " v1.0 <x> "}},
            {3, 2, "v1.0x"},
            true},
           {{{"X-Tessik-Protocol", "junk"}, {"X-Tessik-Min-Protocol", "-2"}}, {1, 1, ""}, true},
           {{{"X-Tessik-Protocol", "4"}, {"X-Tessik-Protocol", "5"}}, {4, 1, ""}, true},
       }) {
    Headers h;
    for (const auto& [k, v] : c.headers) h.Add(k, v);
    auto [p, present] = TessikFromHeader(h);
    EXPECT_EQ(p, c.want) << testing::PrintToString(c.headers);
    EXPECT_EQ(present, c.present) << testing::PrintToString(c.headers);
  }
}

TEST(SetOwnHeaders, ReplacesEarlierValues) {
  Headers h;
  h.Add("x-backup-protocol", "99");
  h.Add("X-Backup-Version", "old");
  h.Add("X-Other", "keep");
  SetOwnHeaders(h, "v0.2.0 <raw>");
  EXPECT_EQ(h.Get("X-Backup-Protocol"), std::to_string(Protocol()));
  EXPECT_EQ(h.Get("X-Backup-Min-Protocol"), std::to_string(MinProtocol()));
  EXPECT_EQ(h.Get("X-Backup-Version"), "v0.2.0 <raw>");  // passed on unchanged
  EXPECT_EQ(h.Get("X-Other"), "keep");
  // The three own headers plus X-Other. A fifth entry would mean that the earlier lower-case
  // x-backup-protocol had stayed beside the new value.
  EXPECT_EQ(h.All().size(), 4U);
}

TEST(PeerJson, VersionLeftOutWhenEmpty) {
  // Comparing dumped text also fixes the key order: protocol stands before min_protocol, which a
  // JSON object with sorted keys would turn round.
  EXPECT_EQ(ToJson(Peer{2, 1, ""}).dump(), R"({"protocol":2,"min_protocol":1})");
  EXPECT_EQ(ToJson(Peer{2, 1, "v1"}).dump(), R"({"protocol":2,"min_protocol":1,"version":"v1"})");
}

TEST(Info, JsonAndPeer) {
  auto j = nlohmann::json::parse(R"({"instance_id":"i-1","base_url":"https://t.example",
    "server_url":"https://b.example","server_id":"s-1","has_storage":true,
    "protocol":0,"min_protocol":-3,"version":" v2 <b> ","extra":[1,2]})");
  auto info = InfoFromJson(j);
  ASSERT_TRUE(info.has_value()) << info.error().Message();
  EXPECT_EQ(info->InstanceID, "i-1");
  EXPECT_EQ(info->ServerID, "s-1");
  EXPECT_TRUE(info->HasStorage);
  // Info keeps the numbers and version as they were sent; Peer() is where they are reduced, so 0
  // and -3 both become 1 and " v2 <b> " becomes "v2b".
  EXPECT_EQ(info->Peer(), (Peer{1, 1, "v2b"}));
  // Writing it out again gives the raw values, not the reduced ones, and drops the unknown key
  // "extra".
  EXPECT_EQ(ToJson(*info).dump(),
            R"({"instance_id":"i-1","base_url":"https://t.example",)"
            R"("server_url":"https://b.example","server_id":"s-1","has_storage":true,)"
            R"("protocol":0,"min_protocol":-3,"version":" v2 <b> "})");

  auto empty = InfoFromJson(nlohmann::json::parse(R"({"protocol":null})"));
  ASSERT_TRUE(empty.has_value());
  // A null protocol reads like an absent one, and the zero left behind is raised to 1.
  EXPECT_EQ(empty->Peer(), (Peer{1, 1, ""}));

  struct Bad {
    std::string_view doc, msg;
  };
  // Unlike null, a value of the wrong type is an error that names the field. Nothing is converted:
  // "2" is not a number, 2.5 is not rounded and 1 is not true.
  for (const Bad& b : std::initializer_list<Bad>{
           {R"({"protocol":"2"})", "json: veld \"protocol\": geheel getal verwacht"},
           {R"({"protocol":2.5})", "json: veld \"protocol\": geheel getal verwacht"},
           {R"({"has_storage":1})", "json: veld \"has_storage\": waarheidswaarde verwacht"},
           {R"({"instance_id":5})", "json: veld \"instance_id\": tekst verwacht"},
           {R"([1])", "json: object verwacht"},
       }) {
    auto got = InfoFromJson(nlohmann::json::parse(b.doc));
    ASSERT_FALSE(got.has_value()) << b.doc;
    EXPECT_EQ(got.error().Message(), b.msg);
  }
}

}  // namespace
}  // namespace tb::protocol
