#include "rt/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

TEST(ErrorTest, TextIsMessageThenEachCauseOutermostFirst) {
  rt::Error inner("connection refused");
  rt::Error middle = inner.context("error sending request");
  rt::Error outer = std::move(middle).context("failed to resolve");

  EXPECT_EQ(inner.text(), "connection refused");
  EXPECT_EQ(outer.message(), "failed to resolve");
  ASSERT_EQ(outer.causes().size(), 2u);
  EXPECT_EQ(outer.causes()[0], "error sending request");
  EXPECT_EQ(outer.text(), "failed to resolve: error sending request: connection refused");
  // The borrowed form leaves the original untouched.
  EXPECT_EQ(inner.text(), "connection refused");
}

TEST(ErrorTest, OsErrorsNameTheirNumber) {
  EXPECT_EQ(rt::Error::from_os(ENOENT).text(), "No such file or directory (os error 2)");
  EXPECT_EQ(rt::Error::from_os(ENXIO).text(), "No such device or address (os error 6)");
}

}  // namespace
