/*
 * Checks that opening a path below a root directory never leads outside it, whatever stands in the
 * way. Each test builds a tree with a root and a directory next to it, plants links or files on
 * the path, opens it in one of the modes and creates a file through the returned descriptor to see
 * where it really points. The modes differ in what they do with a missing or wrong component:
 * fail, create or replace. The last test covers hashing a file, which refuses links too.
 */
#include "base/beneath.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/file.h"
#include "base/hash.h"
#include "testutil/tempdir.h"

namespace tb {
namespace {

namespace fs = std::filesystem;

class BeneathTest : public testutil::TempDirTest {
 protected:
  void SetUp() override {
    root_ = dir_ / "root";
    outside_ = dir_ / "outside";
    fs::create_directories(root_);
    // With b present outside, a/b resolves through a planted link at a. A plain open would succeed
    // there, so only a refusal to follow links makes the tests pass.
    fs::create_directories(outside_ / "b");
    rootFd_ = Fd(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(rootFd_.get(), 0);
  }

  // Puts `what` in the way of root/a/b.
  void Plant(const std::string& what) {
    // Removes a link itself and not what it points to, so planting again leaves the outside tree
    // alone.
    fs::remove_all(root_ / "a");
    if (what == "link to a directory outside") {
      fs::create_directory_symlink(outside_, root_ / "a");
    } else if (what == "dangling link") {
      fs::create_symlink(dir_ / "nowhere", root_ / "a");
    } else if (what == "file") {
      std::ofstream(root_ / "a") << "bestand";
    } else if (what == "link below") {
      fs::create_directories(root_ / "a");
      fs::create_directory_symlink(outside_ / "b", root_ / "a/b");
    }
  }

  // Creates a file through the descriptor, to see where it lands.
  void Touch(const Fd& d) {
    // O_EXCL makes this fail when f already exists, so each call needs a directory without one.
    Fd f(::openat(d.get(), "f", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    EXPECT_GE(f.get(), 0);
  }

  fs::path root_, outside_;
  Fd rootFd_;
};

TEST_F(BeneathTest, CreatesMissingDirectoriesWith0750) {
  for (Descend how : {Descend::Create, Descend::Replace}) {
    // Both modes must start with nothing there, else the second would only open what the first
    // created.
    fs::remove_all(root_ / "a");
    auto d = OpenDirBeneath(rootFd_.get(), root_.native(), "a/b/c", how);
    ASSERT_TRUE(d) << d.error().Message();
    Touch(*d);
    EXPECT_TRUE(fs::exists(root_ / "a/b/c/f"));
    struct stat st {};
    ASSERT_EQ(::stat((root_ / "a/b").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u & ~::umask(::umask(0)));
  }
  // Existing mode creates nothing, not even the first component, and the error contains the path
  // of the component that was missing.
  auto missing = OpenDirBeneath(rootFd_.get(), root_.native(), "x/y", Descend::Existing);
  ASSERT_FALSE(missing);
  EXPECT_EQ(ErrnoOf(missing.error()), ENOENT);
  EXPECT_NE(missing.error().Message().find(root_.native() + "/x"), std::string::npos)
      << missing.error().Message();
  EXPECT_FALSE(fs::exists(root_ / "x"));

  // An empty path means the root itself.
  auto self = OpenDirBeneath(rootFd_.get(), root_.native(), "", Descend::Existing);
  ASSERT_TRUE(self);
  Touch(*self);
  EXPECT_TRUE(fs::exists(root_ / "f"));
}

TEST_F(BeneathTest, WhatStandsInTheWayFailsOrIsReplaced) {
  for (const std::string what :
       {"link to a directory outside", "dangling link", "file", "link below"}) {
    for (Descend how : {Descend::Existing, Descend::Create, Descend::Replace}) {
      SCOPED_TRACE(what + ", mode " + std::to_string(static_cast<int>(how)));
      // Planted anew for every mode, because Replace changes the tree.
      Plant(what);
      auto d = OpenDirBeneath(rootFd_.get(), root_.native(), "a/b", how);
      if (how == Descend::Replace) {
        ASSERT_TRUE(d) << d.error().Message();
        Touch(*d);
        EXPECT_FALSE(fs::is_symlink(root_ / "a"));
        EXPECT_FALSE(fs::is_symlink(root_ / "a/b"));
        EXPECT_TRUE(fs::is_regular_file(root_ / "a/b/f"));
      } else {
        ASSERT_FALSE(d);
        // The same error for every obstacle, also for the dangling link, which could otherwise
        // pass for a missing directory.
        EXPECT_EQ(ErrnoOf(d.error()), ENOTDIR) << d.error().Message();
      }
      // Nothing ever lands outside, and what was outside stays.
      EXPECT_FALSE(fs::exists(outside_ / "f"));
      EXPECT_FALSE(fs::exists(outside_ / "b/f"));
      EXPECT_TRUE(fs::is_directory(outside_ / "b"));
    }
  }
}

TEST_F(BeneathTest, RefusesComponentsThatClimbOrVanish) {
  // With a in place, the refusals below cannot come from a missing directory. Empty components, as
  // in a//b, a/ and /a, are refused like the dots, and Replace is no more lenient than Existing.
  fs::create_directories(root_ / "a");
  for (const char* rel : {"..", "a/..", "a/../..", ".", "a/.", "/a", "a//b", "a/"}) {
    for (Descend how : {Descend::Existing, Descend::Replace}) {
      SCOPED_TRACE(rel);
      auto d = OpenDirBeneath(rootFd_.get(), root_.native(), rel, how);
      ASSERT_FALSE(d);
      EXPECT_EQ(ErrnoOf(d.error()), EINVAL) << d.error().Message();
    }
  }
  // Here the empty path is refused as well, unlike with OpenDirBeneath: the last component is
  // handed back as a name, so there has to be one.
  for (const char* rel : {"a/..", "a/.", "a/", "..", ""}) {
    SCOPED_TRACE(rel);
    auto p = OpenParentBeneath(root_, rel, Descend::Existing);
    ASSERT_FALSE(p);
    EXPECT_EQ(ErrnoOf(p.error()), EINVAL) << p.error().Message();
  }
}

// makeFirst only saves an open: a link or file in the way still fails, and
// `made` says whether the step created the directory.
TEST_F(BeneathTest, StepMadeFirstStillRefusesWhatIsInTheWay) {
  fs::create_directory_symlink(outside_, root_ / "link");
  std::ofstream(root_ / "file") << "bestand";
  fs::create_directory(root_ / "dir");
  // Two new names, since the first case creates its directory and the second needs one that is
  // still missing. An existing directory opens with made false even when creating is tried first.
  struct Case {
    const char* name;
    bool makeFirst;
    int err;  // 0: opened
    bool made;
  } cases[] = {
      {"new", true, 0, true},         {"new2", false, 0, true},
      {"dir", true, 0, false},        {"link", true, ENOTDIR, false},
      {"file", true, ENOTDIR, false}, {"link", false, ENOTDIR, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.makeFirst ? " made first" : ""));
    auto step = OpenStepBeneath(rootFd_.get(), c.name, (root_ / c.name).native(), Descend::Create,
                                c.makeFirst);
    if (c.err != 0) {
      ASSERT_FALSE(step);
      EXPECT_EQ(ErrnoOf(step.error()), c.err) << step.error().Message();
      continue;
    }
    ASSERT_TRUE(step) << step.error().Message();
    EXPECT_EQ(step->made, c.made);
  }
  EXPECT_TRUE(fs::is_empty(outside_ / "b"));
  EXPECT_TRUE(fs::is_symlink(root_ / "link"));
}

// Replace clears the link at a/b and creates c, but the last component is only returned, not
// looked up: the second call succeeds in Existing mode though nothing called name exists.
TEST_F(BeneathTest, ParentAndLastComponent) {
  Plant("link below");
  auto p = OpenParentBeneath(root_, "a/b/c/name", Descend::Replace);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->name, "name");
  Touch(p->dir);
  EXPECT_TRUE(fs::exists(root_ / "a/b/c/f"));
  auto top = OpenParentBeneath(root_, "name", Descend::Existing);
  ASSERT_TRUE(top);
  EXPECT_EQ(top->name, "name");
}

TEST(FileSha256Hex, HashesContentAndRefusesLinks) {
  testutil::TempDir tmp;
  const fs::path& dir = tmp.path();
  std::string big(200000, 'x');
  ASSERT_TRUE(WriteFileAtomic(dir / "f", big, 0600));
  ASSERT_TRUE(WriteFileAtomic(dir / "e", "", 0600));
  fs::create_symlink(dir / "f", dir / "l");
  EXPECT_EQ(*FileSha256Hex(dir / "f"), Sha256Hex(big));
  EXPECT_EQ(*FileSha256Hex(dir / "e"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  auto l = FileSha256Hex(dir / "l");
  ASSERT_FALSE(l);
  // The link is refused although its target is a regular file that was hashed above.
  EXPECT_EQ(ErrnoOf(l.error()), ELOOP);
  EXPECT_TRUE(IsNotExist(FileSha256Hex(dir / "missing").error()));
}

}  // namespace
}  // namespace tb
