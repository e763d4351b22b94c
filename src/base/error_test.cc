/*
 * Checks the error values through their public calls: texts composed by wrapping and joining,
 * identity kept along the chain, errno values mapped to sentinels, and typed details found from an
 * outer error. Texts and identities are checked apart, because equal text must not make two errors
 * match.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace vorlan::base {
namespace {

const Error kSentinel("prompt too long");

TEST(ErrorTest, WrapPrintsOuterThenCauseAndKeepsIdentity) {
  Error inner = Error::Wrapped("open /x: no such file", kSentinel);
  Error outer("load config", inner);
  EXPECT_EQ(outer.Message(), "load config: open /x: no such file");
  EXPECT_TRUE(outer.Is(kSentinel));
  EXPECT_TRUE(Is(outer, inner));
  EXPECT_FALSE(outer.Is(Error("prompt too long")));  // same text, other identity
  EXPECT_EQ(fmt::format("{}", outer), outer.Message());
}

TEST(ErrorTest, JoinFindsEveryPart) {
  Error a("a failed"), b("b failed");
  Error joined = Error::Join({a, b});
  EXPECT_EQ(joined.Message(), "a failed\nb failed");
  EXPECT_TRUE(joined.Is(a));
  EXPECT_TRUE(joined.Is(b));
}

TEST(ErrorTest, FromErrnoReadsLikeGo) {
  Error e = Error::FromErrno(ENOENT, "open", "/w/x");
  EXPECT_EQ(e.Message(), "open /w/x: no such file or directory");
  EXPECT_TRUE(e.Is(kNotExist));
  EXPECT_EQ(e.Errno(), ENOENT);
  EXPECT_TRUE(Error::FromErrno(EACCES).Is(kPermission));
  EXPECT_EQ(Error::FromErrno(EACCES).Message(), "permission denied");
  // EIO has no sentinel, so its node gets no causes and Is has only the node itself to compare.
  EXPECT_FALSE(Error::FromErrno(EIO).Is(kNotExist));
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  auto half = [](int n) -> Result<int> {
    // 3 % 2 is 1, so half(3) fails here; half(4) passes on and gives 2.
    if (n % 2) return Fail("odd number: {}", n);
    return n / 2;
  };
  EXPECT_EQ(*half(4), 2);
  ASSERT_FALSE(half(3).has_value());
  EXPECT_EQ(half(3).error().Message(), "odd number: 3");
}

TEST(ErrorTest, DetailIsFoundThroughWrappersAndOnlyForItsType) {
  struct Kind {
    int code;
  };
  Error inner("inner");
  Error typed = Error::WithDetail("typed", Kind{7}, {inner});
  Error outer("outer", typed);
  ASSERT_NE(outer.Detail<Kind>(), nullptr);
  EXPECT_EQ(outer.Detail<Kind>()->code, 7);
  EXPECT_EQ(outer.Message(), "outer: typed");
  EXPECT_TRUE(outer.Is(inner));
  // any_cast needs the exact type, so the int inside Kind does not count. The search runs from
  // wrapper to cause, so inner cannot see the detail of the error around it.
  EXPECT_EQ(outer.Detail<int>(), nullptr);
  EXPECT_EQ(inner.Detail<Kind>(), nullptr);
}

}  // namespace
}  // namespace vorlan::base
