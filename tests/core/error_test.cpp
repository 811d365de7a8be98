/*
 * Checks that an Error keeps a chain of causes, with message() giving only the outermost text and
 * display() joining every link with ": ", and that Result and Status hold either a value or an
 * Error made by fail().
 */
#include "core/error.h"

#include <gtest/gtest.h>

namespace quarn::core {
namespace {

TEST(ErrorTest, DisplayChainsCausesAndMessageIsOutermost) {
  Error inner("connection refused");
  Error mid("request failed", inner);
  // context() makes mid the cause of a new error.
  Error outer = mid.context("Unable to register");
  EXPECT_EQ(outer.message(), "Unable to register");
  EXPECT_EQ(outer.display(), "Unable to register: request failed: connection refused");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->display(), "request failed: connection refused");
}

TEST(ResultTest, HoldsValueOrError) {
  Result<int> ok = 7;
  Result<int> bad = fail("nope");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "nope");
  EXPECT_EQ(bad.value_or(3), 3);

  Status st;
  EXPECT_TRUE(st);
  Status failed = fail(Error("outer", Error("inner")));
  EXPECT_EQ(failed.error().display(), "outer: inner");
}

}  // namespace
}  // namespace quarn::core
