// A peer that lies: the real `tessik-backup serve`, paired with an
// in-process stand-in whose knobs make it send hostile manifests and
// replies. Every case must fail the sync with a clear error or skip what it
// cannot take, write nothing outside the data directory, and leave the
// mirror as its index describes it, with the earlier good files in place;
// once the peer behaves again, the next sync brings the mirror in line.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/hash.h"
#include "base/json.h"
#include "e2e/service.h"
#include "fault/mode.h"
#include "tessik.h"

namespace tb::e2e {
namespace {

using sim::Failure;
using sim::Tessik;

constexpr std::string_view kVictim = "data/repos/victim.git/objects/pack";
// The stall limit and the manifest's entry limit of the service under test,
// set through its test-only environment.
constexpr std::string_view kStall = "2s";
constexpr int kManifestFiles = 20000;
// A size no disk here has room for.
constexpr int64_t kLie = 78'000'000'000;

const std::map<std::string, std::string> kGood = {
    {"data/repos/alpha.git/HEAD", "ref: refs/heads/main\n"},
    {"data/repos/alpha.git/config", "[core]\n\tbare = true\n"},
    {"data/releases/7/notes.txt", "release notes\n"},
    {"state/tessik.db", "database content"},
    {"state/avatars/1.png", "png"},
};

// The manifest the stand-in would send now, as JSON text.
std::string ManifestText(Tessik& peer) {
  auto m = peer.BuildManifest();
  EXPECT_TRUE(m) << m.error().Message();
  return m ? JsonCompact(protocol::ToJson(*m)) : "";
}

protocol::Entry& Find(std::vector<protocol::Entry>& files, std::string_view path) {
  auto it = std::find_if(files.begin(), files.end(), [&](auto& e) { return e.Path == path; });
  if (it != files.end()) return *it;
  ADD_FAILURE() << path << " is not in the manifest";
  static protocol::Entry none;
  return none;
}

// A body that never ends, given out in pieces: head, then piece forever.
Failure Endless(std::string head, std::string piece) {
  Failure f(200, std::move(head));
  f.more = [piece = std::move(piece)] { return piece; };
  return f;
}

class HostilePeer : public Service {
 protected:
  void SetUp() override {
    TB_NEEDS_TEST_SWITCHES();
    Service::SetUp();
    root = tmp.path() / "peer";
    outside = tmp.path() / "outside";
    for (const auto& [p, content] : kGood) WriteFile(root / p, content);
    WriteFile(outside / "keep.txt", "not the mirror's\n");
    NewVictim("first version");

    peer = std::make_unique<Tessik>(root, "tbkp_hostile-peer-key");
    ASSERT_TRUE(peer->Start());
    ASSERT_NO_FATAL_FAILURE(StartService(
        Config(), {"TESSIK_BACKUP_TEST_PEER_STALL=" + std::string(kStall),
                   "TESSIK_BACKUP_TEST_MANIFEST_FILES=" + std::to_string(kManifestFiles)}));
    ASSERT_NO_FATAL_FAILURE(SetPublicURL());
    Sim s;
    s.url = peer->URL();
    s.key = "tbkp_hostile-peer-key";
    ASSERT_NO_FATAL_FAILURE(PairAndSync(s));
    ASSERT_EQ(Tree(data / "mirror"), Tree(root));
  }

  void TearDown() override {
    if (svc) StopService();
    if (peer) peer->Stop();
  }

  // A new content (and time) for the victim at the peer: the next sync
  // downloads it, so a case that breaks that download must leave the
  // version before it in the mirror.
  void NewVictim(const std::string& content) {
    WriteFile(root / kVictim, content);
    static int64_t step = 0;
    fs::last_write_time(root / kVictim, fs::file_time_type::clock::now() - std::chrono::hours(1) +
                                            std::chrono::seconds(++step));
  }

  // Everything in the test's directory but the data directory and the
  // peer's own files (which the cases change).
  std::map<std::string, std::string> Outside() {
    auto all = Snapshot(tmp.path());
    std::erase_if(all, [](const auto& kv) {
      const std::string& k = kv.first;
      return k == "data" || k.starts_with("data/") || k == "peer" || k.starts_with("peer/");
    });
    return all;
  }

  // The index and the files of the mirror describe the same files.
  void ExpectConsistent(const std::string& replay) {
    auto files = Tree(data / "mirror");
    EXPECT_EQ(IndexSizes(data / "mirror.index.json"), SizesOf(files)) << replay;
    EXPECT_TRUE(Tree(data / "tmp").empty()) << replay;
    for (const auto& [p, content] : kGood) {
      EXPECT_EQ(files[p], content) << replay << ": " << p;
    }
  }

  fs::path root, outside;
  std::unique_ptr<Tessik> peer;
};

// How a case arms the stand-in, and what the sync must say. An empty error
// means the sync succeeds and skips what it cannot take.
struct Case {
  std::string name;
  std::function<void(HostilePeer&, Tessik&)> arm;
  std::string error;   // part of the sync's error
  std::string logged;  // part of a line of the service's log, if any
};

std::vector<Case> Cases(const fs::path& outside) {
  std::vector<Case> cases;
  cases.push_back({"paths outside the data",
                   [outside](HostilePeer&, Tessik& p) {
                     p.SetManifestHook([outside](std::vector<protocol::Entry>& files) {
                       for (std::string path :
                            {std::string("../outside/pwned"), std::string("../../outside/pwned"),
                             std::string("data/repos/../../../../outside/pwned"),
                             (outside / "pwned").string(),
                             std::string("data\\..\\..\\..\\outside\\pwned"),
                             std::string("data/repos/x/.incoming/../../../../../outside/pwned")}) {
                         files.push_back({path, 5, 1000, 0644, Sha256Hex("pwned")});
                       }
                     });
                   },
                   "", "paden geweigerd"});
  cases.push_back({"duplicate paths",
                   [](HostilePeer&, Tessik& p) {
                     p.SetManifestHook([](std::vector<protocol::Entry>& files) {
                       std::vector<protocol::Entry> twice = files;
                       files.insert(files.end(), twice.begin(), twice.end());
                     });
                   },
                   "", ""});
  cases.push_back({"a file and a directory under one name",
                   [](HostilePeer&, Tessik& p) {
                     std::string inner = std::string(kVictim) + "/inner";
                     p.SetFileBody(inner, "inner");
                     p.SetManifestHook([inner](std::vector<protocol::Entry>& files) {
                       files.push_back({inner, 5, 1000, 0644, Sha256Hex("inner")});
                     });
                   },
                   "is zowel bestand als map", ""});
  cases.push_back({"a digest that does not match the bytes",
                   [](HostilePeer&, Tessik& p) {
                     p.SetManifestHook([](std::vector<protocol::Entry>& files) {
                       Find(files, kVictim).SHA256 = Sha256Hex("other bytes");
                     });
                   },
                   std::string(kVictim) + ": sha256 klopt niet", ""});
  cases.push_back({"a body longer than announced",
                   [](HostilePeer&, Tessik& p) {
                     p.SetManifestHook([](std::vector<protocol::Entry>& files) {
                       Find(files, kVictim).Size -= 1;
                     });
                   },
                   std::string(kVictim) + ": Tessik stuurt meer dan de aangekondigde", ""});
  cases.push_back({"a body shorter than announced, with a digest",
                   [](HostilePeer&, Tessik& p) {
                     p.SetManifestHook([](std::vector<protocol::Entry>& files) {
                       Find(files, kVictim).Size += 1;
                     });
                   },
                   std::string(kVictim) + ": Tessik stuurt minder dan de aangekondigde", ""});
  // Without a digest the bytes that came are kept, and the index records
  // their size, not the claim.
  cases.push_back({"a size far past the body, without a digest",
                   [](HostilePeer&, Tessik& p) {
                     p.SetManifestHook([](std::vector<protocol::Entry>& files) {
                       Find(files, kVictim).Size = kLie;
                       Find(files, kVictim).SHA256.clear();
                     });
                   },
                   "", ""});
  cases.push_back({"an endless manifest",
                   [](HostilePeer&, Tessik& p) {
                     p.SetFailure(std::string(sim::kManifestPath),
                                  Endless(R"({"instance_id":"sim-instance","files":[)",
                                          R"({"path":"data/repos/e/x","size":1,"mtime":1,)"
                                          R"("mode":420},)"));
                   },
                   "meer dan " + std::to_string(kManifestFiles) + " bestanden", ""});
  cases.push_back({"an endless path",
                   [](HostilePeer&, Tessik& p) {
                     p.SetFailure(
                         std::string(sim::kManifestPath),
                         Endless(R"({"files":[{"path":"data/repos/)", std::string(4096, 'a')));
                   },
                   "json: waarde langer dan 1048576 bytes", ""});
  cases.push_back(
      {"a body that stalls",
       [](HostilePeer&, Tessik& p) {
         Failure f(200, "the first bytes", "application/octet-stream");
         f.stallAfter = 9;
         p.SetFailure(std::string(sim::kFilePath), f);
       },
       std::string(kVictim) + ": Tessik reageert niet: geen gegevens binnen " + std::string(kStall),
       ""});
  cases.push_back({"garbage JSON",
                   [](HostilePeer&, Tessik& p) {
                     p.SetFailure(std::string(sim::kManifestPath),
                                  Failure(200, R"({"files":[{"path": tja, "size"})"));
                   },
                   "json: syntaxfout bij byte", ""});
  cases.push_back({"a header block over 64 KiB",
                   [](HostilePeer&, Tessik& p) {
                     Failure f(200, ManifestText(p));
                     for (int i = 0; i < 80; ++i) {
                       f.headers.emplace_back("X-Opvulling-" + std::to_string(i),
                                              std::string(1000, 'x'));
                     }
                     p.SetFailure(std::string(sim::kManifestPath), f);
                   },
                   "kopregels van Tessik zijn te groot", ""});
  return cases;
}

void Disarm(Tessik& p) {
  p.SetManifestHook(nullptr);
  p.SetFailure(std::string(sim::kManifestPath), std::nullopt);
  p.SetFailure(std::string(sim::kFilePath), std::nullopt);
  p.SetFileBody(std::string(kVictim) + "/inner", std::nullopt);
}

TEST_F(HostilePeer, EveryCaseFailsOrSkipsAndTheMirrorHolds) {
  std::mt19937_64 rng(fault::Seed());
  const auto before = Outside();
  std::vector<Case> cases = Cases(outside);
  int rounds = fault::Rounds(1, 5), tried = 0;
  for (int round = 1; round <= rounds; ++round) {
    std::shuffle(cases.begin(), cases.end(), rng);
    for (const Case& c : cases) {
      const std::string replay =
          fault::Replay("round " + std::to_string(round) + ", case " + c.name);
      SCOPED_TRACE(replay);
      ++tried;
      const std::string earlier = ReadFile(data / "mirror" / kVictim);
      const std::string next = "version of round " + std::to_string(round) + ", " + c.name;
      NewVictim(next);
      c.arm(*this, *peer);

      HttpReply r = Admin("POST", "sync");
      Json said = Json::parse(r.body, nullptr, false);
      if (!said.is_object()) said = Json::object();
      if (c.error.empty()) {
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(ReadFile(data / "mirror" / kVictim), next);
      } else {
        EXPECT_EQ(r.status, 502) << r.body;
        EXPECT_NE(said.value("error", "").find(c.error), std::string::npos) << r.body;
        Json st = Status();
        EXPECT_NE(st.is_object() ? st.value("sync_error", "").find(c.error) : std::string::npos,
                  std::string::npos);
        std::optional<std::string> line = svc->WaitLine("msg=\"sync mislukt\"");
        EXPECT_TRUE(line) << svc->Out();
        // The download that failed left the version before it.
        EXPECT_EQ(ReadFile(data / "mirror" / kVictim), earlier);
      }
      if (!c.logged.empty()) {
        EXPECT_TRUE(svc->WaitLine(c.logged)) << svc->Out();
      }
      ExpectConsistent(replay);
      EXPECT_EQ(Differences(before, Outside()), "");

      // Once the peer behaves, one sync brings the mirror in line.
      Disarm(*peer);
      HttpReply again = Admin("POST", "sync");
      EXPECT_EQ(again.status, 200) << again.body;
      EXPECT_EQ(Tree(data / "mirror"), Tree(root));
      ExpectConsistent(replay);
      if (HasFailure()) return;
    }
  }
  std::printf("hostile peer: %d cases in %d rounds, seed %llu, no loss\n", tried, rounds,
              static_cast<unsigned long long>(fault::Seed()));
}

// The sizes a peer announces are no measure of the room an archive needs:
// after a lie that the mirror took as the bytes that came, the archive run
// asks the disk, removes no archive for room nothing needs, and its reply
// holds nothing about this machine's free space.
TEST_F(HostilePeer, ASizeLieMakesNoArchiveGoForRoom) {
  const fs::path earlier = data / "archives" / "tessik-20260101-000000.tar.gz";
  WriteFile(earlier, "an earlier archive", fs::perms(0640));
  peer->SetManifestHook([](std::vector<protocol::Entry>& files) {
    Find(files, kVictim).Size = kLie;
    Find(files, kVictim).SHA256.clear();
  });
  NewVictim("announced as 78 GB");
  HttpReply synced = Admin("POST", "sync");
  ASSERT_EQ(synced.status, 200) << synced.body;
  EXPECT_EQ(IndexSizes(data / "mirror.index.json")[std::string(kVictim)], 18);

  HttpReply made = Admin("POST", "archive");
  EXPECT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(made.body.find("vrij"), std::string::npos) << made.body;
  EXPECT_TRUE(fs::exists(earlier));
  Json st = Status();
  EXPECT_EQ(st.value("archive_error", ""), "");
}

}  // namespace
}  // namespace tb::e2e
