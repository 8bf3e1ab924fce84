// A full disk is an error, not a loss: the real service with its data
// directory on a small volume. Each case runs twice: on a tmpfs that the
// test mounts (when it may), and on the service's simulated volume
// (TESSIK_BACKUP_TEST_DISK_BYTES), which runs anywhere.

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <system_error>

#include "base/hash.h"
#include "e2e/service.h"
#include "fault/mode.h"

namespace tb::fault {
namespace {

using namespace tb::e2e;

enum class Disk { Mounted, Injected };

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kVolume = 24 * kMiB;
// Incompressible files on top of the demo data, so that archives take
// about as much room as the mirror.
constexpr int kNoiseFiles = 24;
constexpr std::size_t kNoiseSize = 64 * 1024;

const std::string kNoSpace = std::error_code(ENOSPC, std::generic_category()).message();

std::string Name(const ::testing::TestParamInfo<Disk>& p) {
  return p.param == Disk::Mounted ? "Mounted" : "Injected";
}

class DiskFull : public Service, public ::testing::WithParamInterface<Disk> {
 protected:
  void SetUp() override {
    if (GetParam() == Disk::Injected) TB_NEEDS_TEST_SWITCHES();
    Service::SetUp();
    vol = tmp.path() / "vol";
    fs::create_directories(vol);
    if (GetParam() == Disk::Mounted) {
      std::string opts = "size=" + std::to_string(kVolume) + ",mode=0755";
      if (::mount("tmpfs", vol.c_str(), "tmpfs", 0, opts.c_str()) != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs at " << vol << " (" << std::strerror(errno)
                     << "); the injected variant covers the same cases";
      }
      mounted = true;
    }
    data = vol / "data";
    fs::create_directories(data);
    ballast = data / "ballast";
    ASSERT_NO_FATAL_FAILURE(sim.Setup(tmp.path() / "sim"));
    rng.seed(Seed());
    NewNoise(0);
    ASSERT_NO_FATAL_FAILURE(sim.Serve());
  }

  void TearDown() override {
    svc.reset();  // killed if a failed test left it running
    if (sim.proc) sim.Stop();
    if (mounted) ::umount2(vol.c_str(), MNT_DETACH);
  }

  std::vector<std::string> env() const {
    if (GetParam() == Disk::Mounted) return {};
    return {"TESSIK_BACKUP_TEST_DISK_BYTES=" + std::to_string(kVolume)};
  }

  void Start() {
    ASSERT_NO_FATAL_FAILURE(StartService(Config(), env()));
    ASSERT_NO_FATAL_FAILURE(SetPublicURL());
  }

  // The noise files of the instance, under new names for each round: the
  // old ones go only after the new ones are in, so a sync needs their
  // whole size.
  void NewNoise(int round) {
    fs::path dir = sim.home / "instance/data/artifacts/7";
    fs::remove_all(dir);
    for (int i = 0; i < kNoiseFiles; ++i) {
      std::string bytes(kNoiseSize, '\0');
      for (char& c : bytes) c = static_cast<char>(rng());
      WriteFile(dir / ("r" + std::to_string(round) + "-noise-" + std::to_string(i)), bytes);
    }
  }

  uint64_t InstanceBytes() const {
    uint64_t sum = 0;
    for (const auto& [p, size] : SizesOf(sim.Files())) sum += static_cast<uint64_t>(size);
    return sum;
  }

  // Free bytes as the service sees them: the file system's count on the
  // tmpfs, and on the simulated volume its size less the regular files.
  uint64_t Free() const {
    if (mounted) {
      struct statvfs st {};
      if (::statvfs(vol.c_str(), &st) != 0) return 0;
      return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
    }
    uint64_t used = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(data, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_regular_file(ec) && !it->is_symlink(ec)) used += it->file_size(ec);
    }
    return used < kVolume ? kVolume - used : 0;
  }

  // Grows or shrinks the ballast file until about `bytes` are free (on the
  // tmpfs to the page), or the volume is full.
  void LeaveFree(uint64_t bytes) {
    std::error_code ec;
    uint64_t have = fs::exists(ballast, ec) ? fs::file_size(ballast, ec) : 0;
    uint64_t free = Free();
    if (free <= bytes) {
      uint64_t cut = std::min(have, bytes - free);
      if (cut == 0) return;
      fs::resize_file(ballast, have - cut, ec);
      ASSERT_FALSE(ec) << ec.message();
      return;
    }
    int fd = ::open(ballast.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    static const std::string zeros(kMiB, '\0');
    for (uint64_t left = free - bytes; left > 0;) {
      ssize_t n = ::write(fd, zeros.data(), std::min<uint64_t>(left, zeros.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // full
      left -= static_cast<uint64_t>(n);
    }
    ::close(fd);
  }

  // The mirror vouches only for files that are there whole: every index
  // entry has its file with the announced size and digest, and nothing
  // half-written is left in the data directory.
  void ExpectConsistent(const std::string& when) {
    SCOPED_TRACE(when);
    fs::path index = data / "mirror.index.json";
    if (fs::exists(index)) {
      Json idx = Json::parse(e2e::ReadFile(index), nullptr, false);
      ASSERT_TRUE(idx.is_object()) << "index unreadable";
      for (const auto& [path, entry] : idx.items()) {
        fs::path file = data / "mirror" / path;
        ASSERT_TRUE(fs::is_regular_file(file)) << path << " indexed but missing";
        EXPECT_EQ(fs::file_size(file), entry.at("size").get<uint64_t>()) << path;
        Result<std::string> digest = FileSha256Hex(file);
        ASSERT_TRUE(digest) << digest.error().Message();
        EXPECT_EQ(*digest, entry.value("sha256", "")) << path;
      }
    }
    std::string leftovers;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(data, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename();
      if (name.ends_with(".tmp") || name.ends_with(".partial") || name.starts_with("dl-")) {
        leftovers += it->path().lexically_relative(data).string() + " ";
      }
    }
    EXPECT_EQ(leftovers, "");
  }

  // The mirror and its index hold exactly the instance's files.
  void ExpectInStep() {
    EXPECT_EQ(Tree(data / "mirror"), sim.Files());
    EXPECT_EQ(IndexSizes(data / "mirror.index.json"), SizesOf(sim.Files()));
  }

  std::vector<std::string> ArchiveNames() {
    HttpReply r = Admin("GET", "archives");
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::string> out;
    for (const Json& a : Json::parse(r.body, nullptr, false).value("archives", Json::array())) {
      out.push_back(a.value("name", ""));
    }
    return out;
  }

  // The archive unpacks whole into the instance's files.
  void ExpectExtracts(const std::string& name) {
    fs::path into = tmp.path() / ("x-" + name);
    fs::create_directories(into);
    Ran tar = RunToEnd({"/bin/tar", "-xzf", (data / "archives" / name).string(), "-C", into});
    ASSERT_EQ(tar.status, 0) << tar.err;
    EXPECT_EQ(Tree(into), sim.Files()) << name;
  }

  fs::path vol, ballast;
  bool mounted = false;
  Sim sim;
  std::mt19937_64 rng;
};

// A sync that runs out of room stops with the file system's error, keeps
// what it has whole, and the next sync after room is made completes it;
// then an archive of it is made. In the long run the disk fills at several
// points of a sync, each time with changed files at the instance.
TEST_P(DiskFull, SyncOutOfSpaceFailsCleanlyAndResumes) {
  ASSERT_NO_FATAL_FAILURE(Start());
  int rounds = Rounds(2, 8);
  for (int round = 0; round < rounds; ++round) {
    if (round > 0) NewNoise(round);
    // The first sync fetches everything, later ones the new noise.
    uint64_t fetch = round == 0 ? InstanceBytes() : kNoiseFiles * kNoiseSize;
    // The pairing before the first one needs a little room of its own.
    uint64_t room =
        std::uniform_int_distribution<uint64_t>(round == 0 ? fetch / 10 : 0, fetch * 9 / 10)(rng);
    std::string kase =
        Replay("round " + std::to_string(round) + ", " + std::to_string(room) + " bytes free");
    SCOPED_TRACE(kase);
    ASSERT_NO_FATAL_FAILURE(LeaveFree(room));
    if (round == 0) {
      // The sync that the pairing starts.
      HttpReply paired = Connect(sim);
      ASSERT_EQ(paired.status, 200) << paired.body;
      ASSERT_TRUE(svc->WaitLine("msg=\"sync mislukt\"")) << svc->Out();
    } else {
      HttpReply r = Admin("POST", "sync");
      EXPECT_EQ(r.status, 502) << r.body;
    }
    Json st = Status();
    std::string err = st.value("sync_error", "");
    EXPECT_NE(err.find(kNoSpace), std::string::npos) << err;
    ExpectConsistent("after the failed sync");

    ASSERT_NO_FATAL_FAILURE(LeaveFree(kVolume));
    HttpReply r = Admin("POST", "sync");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Status().value("sync_error", ""), "");
    ExpectInStep();
    ExpectConsistent("after the sync with room");
  }

  // A sync that only removes, on a full disk: the index without the file
  // cannot be saved, so the file must stay as well.
  auto sizes = SizesOf(sim.Files());
  std::string smallest;
  for (const auto& [path, size] : sizes) {
    if (size > 0 && (smallest.empty() || size < sizes[smallest])) smallest = path;
  }
  fs::remove(sim.home / "instance" / smallest);
  ASSERT_NO_FATAL_FAILURE(LeaveFree(0));
  HttpReply full = Admin("POST", "sync");
  EXPECT_EQ(full.status, 502) << full.body;
  EXPECT_NE(full.body.find(kNoSpace), std::string::npos) << full.body;
  ExpectConsistent("after a removal on a full disk");
  ASSERT_NO_FATAL_FAILURE(LeaveFree(kVolume));
  ASSERT_EQ(Admin("POST", "sync").status, 200);
  ExpectInStep();

  std::string name = MakeArchive();
  ASSERT_FALSE(name.empty());
  ExpectExtracts(name);
  StopService();
}

// An archive that can never fit removes nothing; one that fits once older
// archives go removes the oldest first, and only as many as it needs.
TEST_P(DiskFull, ArchiveMakesRoomOnlyWhenThatHelps) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(LeaveFree(kVolume));
  ASSERT_NO_FATAL_FAILURE(PairAndSync(sim));
  std::string oldest = MakeArchive();
  std::string older = MakeArchive();
  ASSERT_FALSE(oldest.empty());
  ASSERT_FALSE(older.empty());
  uint64_t mirrorBytes = Status().value("mirror_bytes", uint64_t{0});

  // More than the whole volume to stay free: no removal can help.
  ASSERT_EQ(Admin("PUT", "config", {{"min_free_mb", "48"}}).status, 200);
  HttpReply never = Admin("POST", "archive");
  EXPECT_EQ(never.status, 409) << never.body;
  std::string msg = Json::parse(never.body, nullptr, false).value("error", "");
  ASSERT_TRUE(msg.starts_with("te weinig schijfruimte voor een archief (")) << msg;
  // It names what the archive needs, at least the 48 MB to stay free, and
  // never the free space: the paired instance reads this text.
  EXPECT_GE(std::stoull(msg.substr(msg.find('(') + 1)), 48u) << msg;
  EXPECT_EQ(msg.find("vrij"), std::string::npos) << msg;
  EXPECT_EQ(Status().value("archive_error", ""), msg);
  ASSERT_EQ(ArchiveNames(), (std::vector<std::string>{older, oldest}));
  ExpectConsistent("after the archive that cannot fit");

  // Room for the new archive once the oldest goes, but not before.
  ASSERT_EQ(Admin("PUT", "config", {{"min_free_mb", "1"}}).status, 200);
  uint64_t oldestSize = fs::file_size(data / "archives" / oldest);
  ASSERT_NO_FATAL_FAILURE(LeaveFree(mirrorBytes + kMiB - oldestSize / 2));
  std::string fresh = MakeArchive();
  ASSERT_FALSE(fresh.empty());
  EXPECT_EQ(ArchiveNames(), (std::vector<std::string>{fresh, older}));
  EXPECT_TRUE(svc->WaitLine("msg=\"archief verwijderd: schijf vol\" archive=" + oldest))
      << svc->Out();
  EXPECT_EQ(Status().value("archive_error", ""), "");
  ExpectExtracts(fresh);
  ExpectConsistent("after the archive that made room");
  StopService();
}

// A settings change that cannot be written changes nothing, neither the
// overlay file nor the running configuration; the service answers on.
TEST_P(DiskFull, SettingsSaveOnFullDiskChangesNothing) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_EQ(Admin("PUT", "config", {{"retention_days", "30"}}).status, 200);
  std::string overlay = e2e::ReadFile(data / "settings.yml");
  HttpReply before = Admin("GET", "config");
  ASSERT_EQ(before.status, 200);

  ASSERT_NO_FATAL_FAILURE(LeaveFree(0));
  HttpReply full = Admin("PUT", "config", {{"retention_days", "14"}, {"archive_interval", "12h"}});
  EXPECT_EQ(full.status, 400) << full.body;
  EXPECT_NE(full.body.find(kNoSpace), std::string::npos) << full.body;
  EXPECT_EQ(e2e::ReadFile(data / "settings.yml"), overlay);
  EXPECT_EQ(Admin("GET", "config").body, before.body);
  EXPECT_EQ(Fetch("GET", base + "/healthz").status, 200);
  ExpectConsistent("after the failed save");
  // Nor does a full disk keep the service from starting again.
  StopService();
  ASSERT_NO_FATAL_FAILURE(StartService(Config(), env()));
  EXPECT_EQ(e2e::ReadFile(data / "settings.yml"), overlay);
  HttpReply again = Admin("GET", "config");
  EXPECT_EQ(Json::parse(again.body, nullptr, false)["fields"][2],
            Json::parse(before.body, nullptr, false)["fields"][2]);

  ASSERT_NO_FATAL_FAILURE(LeaveFree(kVolume));
  HttpReply room = Admin("PUT", "config", {{"retention_days", "14"}});
  EXPECT_EQ(room.status, 200) << room.body;
  EXPECT_NE(e2e::ReadFile(data / "settings.yml").find("retention_days: \"14\""), std::string::npos);
  StopService();
}

INSTANTIATE_TEST_SUITE_P(Volumes, DiskFull, ::testing::Values(Disk::Mounted, Disk::Injected), Name);

}  // namespace
}  // namespace tb::fault
