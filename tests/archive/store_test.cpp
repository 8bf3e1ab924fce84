/*
 * Runs the archive store on real files in a temporary directory, covering the name rule, the JSON
 * form, listing, lookup, creation, deletion and pruning. Tests place files with chosen names and
 * modification times, call the store and then compare its listing or the directory itself with
 * what should be left. The only faked input is the free space: a test sets a callback on the fake
 * environment, which the store asks when it must make room. Hooks on the store mark archives as
 * protected or proven, and they have to be set before the call they should influence.
 */
#include "archive/store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "base/json.h"
#include "testutil/fakeenv.h"
#include "testutil/tempdir.h"

namespace fs = std::filesystem;
namespace ar = tb::archive;
using namespace std::chrono_literals;

namespace {

// The store holds a pointer to env_, so env_ is declared before store_ and is destroyed after it.
// SetUp only names the archive directory and does not create it: Place or Create does that, and
// MissingDirectoryIsEmpty relies on it being absent.
class StoreTest : public tb::testutil::TempDirTest {
 protected:
  void SetUp() override {
    store_.Dir = dir_ / "archives";
    store_.Env = &env_;
  }

  // A file in the archive directory with the given modification time; a
  // sparse size, when given, replaces the data's.
  void Place(const std::string& name, tb::Time mtime, const std::string& data = "gz",
             std::uintmax_t sparseSize = 0) {
    fs::create_directories(store_.Dir);
    // The unnamed stream is closed at the end of this statement, so the data is on file before the
    // resize and the time stamp below.
    std::ofstream(store_.Dir / name, std::ios::binary) << data;
    if (sparseSize > 0) fs::resize_file(store_.Dir / name, sparseSize);
    // The times are set last, because writing and resizing both update the modification time. The
    // two entries are access and modification time; giving both the same value keeps the call
    // simple, and the listing sorts on the second.
    struct timespec ts[2] = {mtime.ToTimespec(), mtime.ToTimespec()};
    ASSERT_EQ(::utimensat(AT_FDCWD, (store_.Dir / name).c_str(), ts, 0), 0);
  }

  // Returns the names in the order of the listing, newest first. A failed listing is recorded as a
  // test failure and gives an empty vector, so the error is never dereferenced as a list.
  std::vector<std::string> Names() {
    auto list = store_.List();
    EXPECT_TRUE(list) << list.error().Message();
    std::vector<std::string> out;
    if (list) {
      for (const auto& a : *list) out.push_back(a.Name);
    }
    return out;
  }

  tb::testutil::FakeEnv env_;  // the free space is the real one unless a test sets it
  ar::Store store_;
  // The quarter second matters: archive names carry whole seconds only, so a comparison with now_
  // fails if an instant is rebuilt from the name or cut to seconds.
  const tb::Time now_ = tb::Time::FromUnix(1781409600, 250000000);  // 2026-06-14T04:00:00.25Z
};

// A valid name has eight digits, a hyphen, six digits and optionally a hyphen with a counter of
// one to three digits, so -999 passes and -1000 does not. The match covers the whole name, is case
// sensitive and takes ASCII digits only; one case has the letter O in place of a zero. The literal
// with the Arabic-Indic digit is split in two because the hex escape would otherwise swallow the 0
// that follows it.
TEST(ValidName, Pattern) {
  struct Case {
    std::string name;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{
           {"tessik-20260614-040000.tar.gz", true},
           {"tessik-20260614-040000-1.tar.gz", true},
           {"tessik-20260614-040000-999.tar.gz", true},
           {"tessik-20260614-040000-1000.tar.gz", false},
           {"tessik-20260614-040000-.tar.gz", false},
           {"tessik-2026-06-14-040000.tar.gz", false},
           {"tessik-20260614-040000.tar.gz.bak", false},
           {".tessik-20260614-040000.tar.gz.partial", false},
           {"tessik-2026061-040000.tar.gz", false},
           {"tessik-20260614-0400000.tar.gz", false},
           {"tessik-2026O614-040000.tar.gz", false},
           {"tessik-20260614_040000.tar.gz", false},
           {"tessik-20260614-040000.tar", false},
           {"Tessik-20260614-040000.tar.gz", false},
           {"../tessik-20260614-040000.tar.gz", false},
           {"tessik-\xd9\xa1"
            "0260614-040000.tar.gz",
            false},  // Arabic-Indic digit
           {"", false},
       }) {
    EXPECT_EQ(ar::ValidName(c.name), c.ok) << c.name;
  }
}

// A default archive still prints its three keys, with the zero time as year 1 instead of a missing
// or null field. Fractions lose their trailing zeros: 500000000 ns becomes .5Z.
TEST(ArchiveJson, AllKeysAlwaysInFieldOrder) {
  EXPECT_EQ(tb::JsonCompact(nlohmann::ordered_json(ar::Archive{})),
            R"({"name":"","created_at":"0001-01-01T00:00:00Z","size":0})");
  ar::Archive a{"tessik-20260614-040000.tar.gz", tb::Time::FromUnix(1781409600, 500000000), 42};
  EXPECT_EQ(tb::JsonCompact(nlohmann::ordered_json(std::vector<ar::Archive>{a})),
            R"([{"name":"tessik-20260614-040000.tar.gz","created_at":"2026-06-14T04:00:00.5Z",)"
            R"("size":42}])");
}

// A directory that does not exist yet counts as an empty store. Listing, pruning and deleting
// everything succeed, and none of them creates the directory as a side effect.
TEST_F(StoreTest, MissingDirectoryIsEmpty) {
  auto list = store_.List();
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  std::vector<std::string> removed;
  EXPECT_TRUE(store_.Prune(now_, 30, 1, removed));
  EXPECT_TRUE(removed.empty());
  EXPECT_TRUE(store_.DeleteAll());
  EXPECT_FALSE(fs::exists(store_.Dir));
}

TEST_F(StoreTest, ListsOnlyArchivesByTimeThenName) {
  // Five bytes here against the two of the default data, so the sizes compared below show that
  // each entry reports its own file.
  Place("tessik-20260101-000000.tar.gz", now_ - 1h, "12345");
  Place("tessik-20260102-000000.tar.gz", now_ - 1h);  // same time: greater name first
  // An old name copied in with a fresh time sorts as the newest.
  Place("tessik-20200101-000000.tar.gz", now_);
  // The next three names fail the name rule; the directory and the link after them have valid
  // names but are not regular files. They cover the two separate reasons for which an entry is
  // left out.
  Place("tessik-20260103-000000.tar.gz.bak", now_);
  Place("tessik-2026-01-03-000000.tar.gz", now_);
  Place(".tessik-20260104-000000.tar.gz.partial", now_);
  fs::create_directories(store_.Dir / "tessik-20260105-000000.tar.gz");
  fs::create_symlink("/etc/passwd", store_.Dir / "tessik-20260106-000000.tar.gz");

  auto list = store_.List();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  // Equality covers name, time and size, so the time must come back exactly. The order follows the
  // modification time: the name from 2020 comes first because its file is the newest.
  EXPECT_EQ((*list)[0], (ar::Archive{"tessik-20200101-000000.tar.gz", now_, 2}));
  EXPECT_EQ((*list)[1].Name, "tessik-20260102-000000.tar.gz");
  EXPECT_EQ((*list)[2], (ar::Archive{"tessik-20260101-000000.tar.gz", now_ - 1h, 5}));

  // DeleteAll removes exactly those; everything else stays.
  ASSERT_TRUE(store_.DeleteAll());
  // A set, since a directory iterator gives its entries in no particular order.
  std::set<std::string> left;
  for (auto& e : fs::directory_iterator(store_.Dir)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{
                      "tessik-20260103-000000.tar.gz.bak", "tessik-2026-01-03-000000.tar.gz",
                      ".tessik-20260104-000000.tar.gz.partial", "tessik-20260105-000000.tar.gz",
                      "tessik-20260106-000000.tar.gz"}));
}

TEST_F(StoreTest, PathAndDelete) {
  Place("tessik-20260101-000000.tar.gz", now_);
  auto p = store_.Path("tessik-20260101-000000.tar.gz");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, store_.Dir / "tessik-20260101-000000.tar.gz");

  // Malformed names get a different message from well-formed names without a file, which are tried
  // further on. The second one begins with a valid name, so checking only a prefix would let it
  // through.
  for (const char* bad : {"../x.tar.gz", "tessik-20260101-000000.tar.gz/../../x",
                          ".tessik-20260101-000000.tar.gz.partial", ""}) {
    auto r = store_.Path(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), "ongeldige archiefnaam");
  }
  // Differs from the existing archive by one second: the name is valid, so the error must be about
  // the missing file.
  auto missing = store_.Delete("tessik-20260101-000001.tar.gz");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "archief tessik-20260101-000001.tar.gz bestaat niet");

  ASSERT_TRUE(store_.Delete("tessik-20260101-000000.tar.gz"));
  EXPECT_TRUE(Names().empty());
}

TEST_F(StoreTest, PathFindsOnlyWhatListLists) {
  // A download or a rollback must never be handed a directory or be led
  // through a link, whatever carries an archive's name.
  Place("tessik-20260101-000000.tar.gz", now_);
  // This link leads to a genuine archive in the same directory. It is refused all the same: what
  // counts is the kind of the entry itself, not where it points.
  fs::create_symlink(store_.Dir / "tessik-20260101-000000.tar.gz",
                     store_.Dir / "tessik-20260102-000000.tar.gz");
  fs::create_symlink("/etc/passwd", store_.Dir / "tessik-20260103-000000.tar.gz");
  fs::create_directories(store_.Dir / "tessik-20260104-000000.tar.gz");
  for (const char* name : {"tessik-20260102-000000.tar.gz", "tessik-20260103-000000.tar.gz",
                           "tessik-20260104-000000.tar.gz"}) {
    SCOPED_TRACE(name);
    auto p = store_.Path(name);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Message(), std::string("archief ") + name + " bestaat niet");
    EXPECT_FALSE(store_.Delete(name));
  }
  // is_symlink looks at the link itself. Together with the names compared below this shows that
  // the refused Delete removed neither the link nor the archive it points to.
  EXPECT_TRUE(fs::is_symlink(store_.Dir / "tessik-20260102-000000.tar.gz"));
  EXPECT_TRUE(fs::is_directory(store_.Dir / "tessik-20260104-000000.tar.gz"));
  EXPECT_EQ(Names(), (std::vector<std::string>{"tessik-20260101-000000.tar.gz"}));
}

// The three calls get the same instant, so the first takes the plain name and the next two must
// fall back to the counters 1 and 2. Expected size and minimum are zero, so no room is asked for
// and nothing may be removed.
TEST_F(StoreTest, CreateNamesWithinOneSecondAndWritesTheArchive) {
  fs::path src = dir_ / "mirror";
  fs::create_directories(src / "state");
  std::ofstream(src / "state/tessik.db") << "db";
  std::vector<std::string> removed;
  std::vector<ar::Archive> made;
  for (int i = 0; i < 3; ++i) {
    auto a = store_.Create(src, now_, 0, 0, removed);
    ASSERT_TRUE(a) << a.error().Message();
    made.push_back(*a);
  }
  EXPECT_TRUE(removed.empty());
  EXPECT_EQ(made[0].Name, "tessik-20260614-040000.tar.gz");
  EXPECT_EQ(made[1].Name, "tessik-20260614-040000-1.tar.gz");
  EXPECT_EQ(made[2].Name, "tessik-20260614-040000-2.tar.gz");

  // The listing reads back the instant to the nanosecond and the size.
  auto list = store_.List();
  ASSERT_TRUE(list);
  // Entry 0 is the plain name, then come counter 2 and counter 1: made[0], made[2], made[1].
  // Comparing whole archives also proves that Create gave the file the modification time now_ and
  // reported its final size.
  ASSERT_EQ(list->size(), 3u);
  // Equal times: the greater name first, and '.' sorts after '-'.
  EXPECT_EQ((*list)[0], made[0]);
  EXPECT_EQ((*list)[1], made[2]);
  EXPECT_EQ((*list)[2], made[1]);

  struct stat st {};
  ASSERT_EQ(::stat((store_.Dir / made[0].Name).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(::stat(store_.Dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u & ~::umask(::umask(0)));
  // Exactly the three archives and nothing else, hidden names included, so no temporary file
  // outlives a successful Create.
  EXPECT_EQ(std::distance(fs::directory_iterator(store_.Dir), fs::directory_iterator()), 3);

  ASSERT_TRUE(ar::Extract(store_.Dir / made[1].Name, dir_ / "out"));
  EXPECT_TRUE(fs::exists(dir_ / "out/state/tessik.db"));
}

// Occupies all 1000 possible names for one second: the plain one and the counters 1 to 999. Place
// comes first because it also creates the directory that the loop writes into.
TEST_F(StoreTest, CreateStopsAtTheLastCounter) {
  Place("tessik-20260614-040000.tar.gz", now_);
  for (int i = 1; i <= 999; ++i) {
    // An empty file is enough, as a name is taken as soon as an entry carries it.
    std::ofstream(store_.Dir / ("tessik-20260614-040000-" + std::to_string(i) + ".tar.gz"));
  }
  std::vector<std::string> removed;
  auto a = store_.Create(dir_ / "mirror", now_, 0, 0, removed);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Message(),
            "geen vrije archiefnaam voor tessik-20260614-040000: volgnummers tot en met 999 bezet");
}

// The source is a regular file instead of a directory, which makes Create fail. The directory
// iterator would throw if the archive directory were missing, so the count of 0 also shows that it
// had been created by then. Hidden names are counted too.
TEST_F(StoreTest, CreateFailureLeavesNoTemporaryFile) {
  fs::path notADir = dir_ / "file";
  std::ofstream(notADir) << "x";
  std::vector<std::string> removed;
  ASSERT_FALSE(store_.Create(notADir, now_, 0, 0, removed));
  EXPECT_EQ(std::distance(fs::directory_iterator(store_.Dir), fs::directory_iterator()), 0);
}

// The free space follows from the listing, so each removal by the store shows in its next query: 5
// MB with three archives, 15 with two, 25 with one, 35 with none.
class CreateRoomTest : public StoreTest {
 protected:
  // Three archives of 10 MB each (sparse); every removal frees its 10 MB
  // on top of the 5 MB that are free from the start.
  void SetUp() override {
    // Must come first: Place needs the store's directory that the base class sets.
    StoreTest::SetUp();
    for (int i = 1; i <= 3; ++i) {
      std::string name = "tessik-2026010" + std::to_string(i) + "-000000.tar.gz";
      // Number 1 is three days old, number 2 two days and number 3 one day, so the order of the
      // names is also the order of age. The files are sparse and take up hardly any real disk
      // space.
      Place(name, now_ - 24h * (4 - i), "", kArchive);
    }
    env_.SetFree([this](const fs::path&) -> tb::Result<uint64_t> {
      // The subtraction is unsigned, so at most three archives may be present when the store asks;
      // a fourth would wrap it round to a huge amount of free space.
      return (uint64_t{5} << 20) + kArchive * (3 - Names().size());
    });
  }
  static constexpr uint64_t kArchive = uint64_t{10} << 20;
};

// Needs 10 MB for the archive plus a minimum of 10 MB, 20 in all. The steps are 5, 15 and 25 MB:
// removing stops after the second archive, and the newest stays.
TEST_F(CreateRoomTest, MakesRoomOldestFirst) {
  std::vector<std::string> removed;
  auto a = store_.Create(dir_ / "mirror", now_, uint64_t{10} << 20, uint64_t{10} << 20, removed);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(removed, (std::vector<std::string>{"tessik-20260101-000000.tar.gz",
                                               "tessik-20260102-000000.tar.gz"}));
  EXPECT_EQ(Names(), (std::vector<std::string>{a->Name, "tessik-20260103-000000.tar.gz"}));
}

// Needs 30 + 5 = 35 MB, exactly the 5 MB free plus three times 10. Just enough counts as enough,
// and unlike Prune, Create may give up the last old archive.
TEST_F(CreateRoomTest, RemovesEveryArchiveWhenThatJustFits) {
  std::vector<std::string> removed;
  auto a = store_.Create(dir_ / "mirror", now_, uint64_t{30} << 20, uint64_t{5} << 20, removed);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(removed.size(), 3u);
  EXPECT_EQ(Names(), (std::vector<std::string>{a->Name}));
}

// The message gives the need in whole MB, rounded down: 35 MB and one byte prints as 35, and 2^40
// + 2^20 + 5 bytes as 1048577. In the last case the sum would wrap to 0 and seem to fit; it stays
// at the 64-bit maximum instead, which is 17592186044415 MB.
TEST_F(CreateRoomTest, RemovesNothingWhenTheArchiveCanNeverFit) {
  // Even with every archive gone there would be one byte too few: keeping
  // the backups is the only sensible outcome.
  struct Case {
    std::string label;
    uint64_t expected, minimum;
    std::string message;
  } cases[] = {
      {"one byte short", uint64_t{30} << 20, (uint64_t{5} << 20) + 1,
       "te weinig schijfruimte voor een archief (35 MB nodig)"},
      {"far beyond the volume", uint64_t{1} << 40, (uint64_t{1} << 20) + 5,
       "te weinig schijfruimte voor een archief (1048577 MB nodig)"},
      {"sum beyond 64 bits", UINT64_MAX, 1,
       "te weinig schijfruimte voor een archief (17592186044415 MB nodig)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> removed;
    auto a = store_.Create(dir_ / "mirror", now_, c.expected, c.minimum, removed);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().Message(), c.message);
    // Whether the archive can fit is settled before the first removal, so a refusal costs no
    // backup.
    EXPECT_TRUE(removed.empty());
    EXPECT_EQ(Names().size(), 3u);
  }
}

// A protected archive never makes room: Create removes around it, and
// counts only the others when it judges whether the new one can fit.
TEST_F(CreateRoomTest, ProtectedArchivesNeverMakeRoom) {
  const std::string kept = "tessik-20260101-000000.tar.gz";  // the oldest
  // The hook refers to the local variable kept, so it may only be called while this test body
  // runs.
  store_.Protected = [&](const tb::archive::Archive& a) { return a.Name == kept; };
  struct Case {
    std::string label;
    uint64_t expected;
    bool made;
    std::size_t removed;
  } cases[] = {
      // 5 MB free and two archives of 10 MB that may go: 25 MB at most.
      {"only the protected one would give enough", uint64_t{26} << 20, false, 0},
      {"room from the others", uint64_t{20} << 20, true, 2},
  };
  // The order of the cases matters. The refusal comes first and leaves the three archives in
  // place; the second case needs 20 MB and uses up both unprotected ones, going from 5 to 15 to 25
  // MB.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> removed;
    auto a = store_.Create(dir_ / "mirror", now_, c.expected, 0, removed);
    EXPECT_EQ(bool(a), c.made);
    EXPECT_EQ(removed.size(), c.removed);
    std::vector<std::string> names = Names();
    EXPECT_NE(std::find(names.begin(), names.end(), kept), names.end());
    if (a) fs::remove(store_.Dir / a->Name);
  }
}

// Both limits press at once: 30 days expires the archives of 50 and 40 days, and the free space
// stays at 0 however much is removed. Only the first goes. The second is protected and the third
// is the newest, so Prune must also end with its space target unmet.
TEST_F(StoreTest, PruneLeavesProtectedArchivesByAgeAndBySpace) {
  Place("tessik-20260101-000000.tar.gz", now_ - 24h * 50);
  Place("tessik-20260102-000000.tar.gz", now_ - 24h * 40);
  Place("tessik-20260103-000000.tar.gz", now_);
  store_.Protected = [](const tb::archive::Archive& a) {
    return a.Name == "tessik-20260102-000000.tar.gz";
  };
  env_.SetFree([](const fs::path&) -> tb::Result<uint64_t> { return uint64_t{0}; });
  std::vector<std::string> removed;
  ASSERT_TRUE(store_.Prune(now_, 30, uint64_t{1} << 40, removed));
  EXPECT_EQ(removed, std::vector<std::string>{"tessik-20260101-000000.tar.gz"});
  EXPECT_EQ(Names(), (std::vector<std::string>{"tessik-20260103-000000.tar.gz",
                                               "tessik-20260102-000000.tar.gz"}));
}

// Of the archives read back sound only the newest is kept, by age and by
// space alike; the older sound ones go as any other.
TEST_F(StoreTest, PruneKeepsTheNewestProvenArchive) {
  Place("tessik-20260101-000000.tar.gz", now_ - 24h * 50);  // proven
  Place("tessik-20260102-000000.tar.gz", now_ - 24h * 40);  // proven
  Place("tessik-20260103-000000.tar.gz", now_ - 24h * 35);  // damaged
  Place("tessik-20260104-000000.tar.gz", now_);             // not yet read back
  // Names compare as text, so this marks the archives of 1 and 2 January as proven and the other
  // two as not.
  store_.Proven = [](const tb::archive::Archive& a) {
    return a.Name <= "tessik-20260102-000000.tar.gz";
  };
  // Both rounds must leave the same two archives: the newest of all and the newest proven one. The
  // first has ample free space, so only the 30 days count; the second sets the days to 0, which
  // turns off the age rule, and reports no free space.
  for (bool bySpace : {false, true}) {
    SCOPED_TRACE(bySpace ? "by space" : "by age");
    env_.SetFree([bySpace](const fs::path&) -> tb::Result<uint64_t> {
      return bySpace ? uint64_t{0} : uint64_t{1} << 40;
    });
    std::vector<std::string> removed;
    ASSERT_TRUE(store_.Prune(now_, bySpace ? 0 : 30, uint64_t{1} << 30, removed));
    EXPECT_EQ(Names(), (std::vector<std::string>{"tessik-20260104-000000.tar.gz",
                                                 "tessik-20260102-000000.tar.gz"}));
    // Puts back the two archives that were removed, so that the second round starts from the same
    // four.
    Place("tessik-20260101-000000.tar.gz", now_ - 24h * 50);
    Place("tessik-20260103-000000.tar.gz", now_ - 24h * 35);
  }
}

// An unknown amount of free space must neither block a backup nor cost an old one: Create goes
// ahead, removes nothing and leaves two archives.
TEST_F(StoreTest, CreateWritesWithoutCheckWhenTheQueryFails) {
  Place("tessik-20260101-000000.tar.gz", now_ - 24h);
  env_.SetFree([](const fs::path&) -> tb::Result<uint64_t> { return tb::Fail("kapot"); });
  std::vector<std::string> removed;
  ASSERT_TRUE(store_.Create(dir_ / "mirror", now_, 1, 1, removed));
  EXPECT_TRUE(removed.empty());
  EXPECT_EQ(Names().size(), 2u);
}

TEST_F(StoreTest, PruneByAge) {
  struct Case {
    std::string label;
    std::vector<std::chrono::hours> ages;
    int days;
    std::vector<std::string> removed;  // in list order, newest first
  };
  // Index 0 gives day 00, which is no calendar date but still a valid name, as only the digits are
  // checked. The index must stay below ten to keep eight digits.
  auto name = [](std::size_t i) { return "tessik-2026010" + std::to_string(i) + "-000000.tar.gz"; };
  std::vector<Case> cases = {
      {"old ones go", {40 * 24h, 35 * 24h, 10 * 24h, 0h}, 30, {name(1), name(0)}},
      {"the newest stays however old", {100 * 24h}, 30, {}},
      {"exactly at the cutoff stays", {30 * 24h, 0h}, 30, {}},
      {"zero days turns it off", {400 * 24h, 0h}, 0, {}},
      {"a huge retention keeps all", {400 * 24h, 0h}, 2000000000, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(store_.Dir);
    for (std::size_t i = 0; i < c.ages.size(); ++i) Place(name(i), now_ - c.ages[i]);
    std::vector<std::string> removed;
    // A minimum of 0 keeps pruning by space out of play, so only age decides.
    ASSERT_TRUE(store_.Prune(now_, c.days, 0, removed));
    EXPECT_EQ(removed, c.removed);
    EXPECT_EQ(Names().size(), c.ages.size() - c.removed.size());
  }
}

// No removal helps, as the free space stays at 0, yet the newest archive survives. Pruning by
// space reports the oldest first, whereas pruning by age reports in list order, newest first.
TEST_F(StoreTest, PruneBySpaceKeepsTheLastOne) {
  Place("tessik-20260101-000000.tar.gz", now_ - 48h);
  Place("tessik-20260102-000000.tar.gz", now_ - 24h);
  Place("tessik-20260103-000000.tar.gz", now_);
  int queries = 0;
  env_.SetFree([&](const fs::path&) -> tb::Result<uint64_t> {
    ++queries;
    return 0;
  });
  std::vector<std::string> removed;
  ASSERT_TRUE(store_.Prune(now_, 0, 1, removed));
  EXPECT_EQ(removed, (std::vector<std::string>{"tessik-20260101-000000.tar.gz",
                                               "tessik-20260102-000000.tar.gz"}));
  EXPECT_EQ(Names(), (std::vector<std::string>{"tessik-20260103-000000.tar.gz"}));

  // A failing query skips space pruning without an error.
  Place("tessik-20260101-000000.tar.gz", now_ - 48h);
  env_.SetFree([](const fs::path&) -> tb::Result<uint64_t> { return tb::Fail("kapot"); });
  // Still holds the two names from the first call, which would spoil the check below.
  removed.clear();
  ASSERT_TRUE(store_.Prune(now_, 0, 1, removed));
  EXPECT_TRUE(removed.empty());
}

}  // namespace
