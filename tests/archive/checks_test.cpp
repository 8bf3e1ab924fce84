/*
 * Exercises how check records survive on disk and which texts the parser refuses. The first test
 * writes through one CheckBook and reads back through new ones on the same path, so only the file
 * carries state between them. The second gives each bad text to ParseCheckBook directly, then to a
 * CheckBook opened on a file holding it.
 */
#include "archive/checks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "testutil/tempdir.h"

namespace tb::archive {
namespace {

// Has the 64 characters of a SHA-256 in hex; an empty digest is accepted too, but "ab" is refused
// below.
const std::string kDigest(64, 'a');

TEST(CheckBook, KeepsRecordsAcrossReopenAndDropsVanishedArchives) {
  testutil::TempDir dir;
  auto file = dir.path() / "archive-checks.json";
  {
    CheckBook book(file);
    EXPECT_FALSE(book.Get("tessik-20261201-000000.tar.gz"));
    ASSERT_TRUE(book.Put("tessik-20261201-000000.tar.gz",
                         {kDigest, Time::FromUnix(1'800'000'000, 0), false, ""}));
    // The 500'000'000 nanoseconds make the time end in half a second, so a format that dropped
    // fractions would fail the comparison after reopening.
    ASSERT_TRUE(
        book.Put("tessik-20261202-000000.tar.gz",
                 {"", Time::FromUnix(1'800'000'100, 500'000'000), true, "lid ontbreekt: a/b"}));
  }
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask strips the file type bits, leaving owner read and write only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  CheckBook book(file);
  auto rec = book.Get("tessik-20261202-000000.tar.gz");
  ASSERT_TRUE(rec);
  EXPECT_EQ(*rec, (CheckRecord{"", Time::FromUnix(1'800'000'100, 500'000'000), true,
                               "lid ontbreekt: a/b"}));

  ASSERT_TRUE(book.Keep({"tessik-20261202-000000.tar.gz"}));
  // A third book rereads the file, so Keep must have saved its result: two records less the
  // unlisted one leaves 1.
  EXPECT_EQ(CheckBook(file).All().size(), 1u);
}

// Whatever the file holds, a book that cannot be trusted is an empty one:
// the archives are then checked again, never taken as sound.
TEST(CheckBook, AnythingButItsOwnTextReadsAsNeverChecked) {
  const std::string good =
      FormatCheckBook({{"tessik-20261201-000000.tar.gz", {kDigest, {}, false, ""}}});
  // Without this, the torn case could fail for reasons other than the cut.
  ASSERT_TRUE(ParseCheckBook(good));
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"torn", good.substr(0, good.size() / 2)},
      {"not an object", "[]"},
      {"no archives", "{}"},
      {"foreign name",
       R"({"archives":{"../x":{"sha256":"","checked_at":"0001-01-01T00:00:00Z","damaged":false,"detail":""}}})"},
      {"short digest",
       R"({"archives":{"tessik-20261201-000000.tar.gz":{"sha256":"ab","checked_at":"0001-01-01T00:00:00Z","damaged":false,"detail":""}}})"},
      {"bad time",
       R"({"archives":{"tessik-20261201-000000.tar.gz":{"sha256":"","checked_at":"gisteren","damaged":false,"detail":""}}})"},
      {"missing field",
       R"({"archives":{"tessik-20261201-000000.tar.gz":{"sha256":"","checked_at":"0001-01-01T00:00:00Z","detail":""}}})"},
  };
  testutil::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(ParseCheckBook(c.text));
    auto file = dir.path() / "archive-checks.json";
    // The temporary stream closes at the end of this statement, so the text is flushed before the
    // book opens the file.
    std::ofstream(file, std::ios::trunc) << c.text;
    EXPECT_TRUE(CheckBook(file).All().empty());
  }
}

}  // namespace
}  // namespace tb::archive
