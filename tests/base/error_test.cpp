/*
 * Checks what an error carries through a chain of causes: its text, its identity, a typed payload
 * and an errno. The last test shows a Result handing such an error up to the caller through
 * TB_TRY.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace tb {
namespace {

const Error kSentinel("bestand verdwenen");

struct HttpStatus {
  int status;
};

TEST(Error, WrapBuildsContextColonCause) {
  Error inner("bestand verdwenen");
  Error outer = Error::Wrap("data/repos/x", Error::Wrap("download", inner));
  EXPECT_EQ(outer.Message(), "data/repos/x: download: bestand verdwenen");
  ASSERT_TRUE(outer.Cause().has_value());
  EXPECT_EQ(outer.Cause()->Message(), "download: bestand verdwenen");
  EXPECT_FALSE(inner.Cause().has_value());
}

// The search runs from the outer error down to its causes, so the sentinel inside does not match
// its wrapper. A copy keeps the identity; an equal text does not give it.
TEST(Error, IsFollowsIdentityNotText) {
  Error wrapped = Error::Wrap("a", Error::Wrap("b", kSentinel));
  EXPECT_TRUE(wrapped.Is(kSentinel));
  Error copy = kSentinel;
  EXPECT_TRUE(copy.Is(kSentinel));
  // Same text, different identity.
  EXPECT_FALSE(Error("bestand verdwenen").Is(kSentinel));
  EXPECT_FALSE(kSentinel.Is(wrapped));
}

// Unlike Wrap, the text of the cause is left out of the message, yet the cause stays in the chain
// for Is to find.
TEST(Error, WithCauseKeepsItsOwnTextAndTheCause) {
  Error e = Error::WithCause("niet compatibel: Tessik is verouderd", Error::Wrap("x", kSentinel));
  EXPECT_EQ(e.Message(), "niet compatibel: Tessik is verouderd");
  EXPECT_TRUE(e.Is(kSentinel));
  EXPECT_TRUE(Error::Wrap("sync", e).Is(kSentinel));
}

TEST(Error, AsFindsPayloadAnywhereInChain) {
  Error http = Error::WithPayload("Tessik HTTP 401: nee", HttpStatus{401});
  Error wrapped = Error::Wrap("koppelen", http);
  const HttpStatus* status = wrapped.As<HttpStatus>();
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->status, 401);
  EXPECT_EQ(kSentinel.As<HttpStatus>(), nullptr);
}

TEST(Error, SysErrorKeepsErrno) {
  Error e = Error::Wrap("index", SysError("open", "/x/y", ENOENT));
  EXPECT_EQ(e.Message(), "index: open /x/y: No such file or directory");
  EXPECT_EQ(ErrnoOf(e), ENOENT);
  EXPECT_TRUE(IsNotExist(e));
  EXPECT_FALSE(IsNotExist(SysError("open", "/x", EACCES)));
  EXPECT_FALSE(IsNotExist(kSentinel));
}

Result<int> Half(int v) {
  if (v % 2 != 0) return Fail("oneven");
  return v / 2;
}

// For 8 the halves are 4 and 2. For 6 the first half is 3, and the second TB_TRY returns the error
// "oneven" before the last line dereferences it.
Result<int> Quarter(int v) {
  TB_TRY(Half(v));
  auto h = Half(v);
  TB_TRY(Half(*h));
  return *Half(*h);
}

TEST(Error, TryPropagates) {
  EXPECT_EQ(*Quarter(8), 2);
  ASSERT_FALSE(Quarter(6).has_value());
  EXPECT_EQ(Quarter(6).error().Message(), "oneven");
}

}  // namespace
}  // namespace tb
