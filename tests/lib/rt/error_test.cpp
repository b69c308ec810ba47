/*
 * Tests rt::Error and the RT_TRY macro. An error holds a message and a chain of causes, and its
 * text joins them with ": " outermost first. The probe namespace has a failing step with its own
 * error type and a to_error conversion, plus two callers. One returns the same expected type, so a
 * failure passes through unchanged. The other returns rt::Result<int>, so the failure comes out as
 * the converted rt::Error. The static_asserts pin which types count as convertible.
 */
#include "rt/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <expected>
#include <string>
#include <vector>

#include "rt/try.hpp"

namespace probe {

// A library failure with a structure of its own and its one conversion.
struct StepError {
  int code = 0;
  friend bool operator==(const StepError&, const StepError&) = default;
};
// The test compares against this text, so code 7 must give exactly "step 7".
rt::Error to_error(const StepError& error) { return rt::Error("step " + std::to_string(error.code)); }

std::expected<int, StepError> step(int code) {
  if (code != 0) return std::unexpected(StepError{code});
  return 1;
}

// Passes the step's failure on as it is.
std::expected<int, StepError> same_kind(int code) {
  auto value = step(code);
  // On failure this returns the StepError as it is. On success value holds 1, so same_kind(0) is
  // 2.
  RT_TRY(value);
  return *value + 1;
}

// Passes it on as an error value.
rt::Result<int> as_error_value(int code) {
  // The function returns rt::Result<int>, so a failed step leaves as an rt::Error; for code 7 that
  // equals rt::Error("step 7").
  RT_TRY(step(code));
  return 2;
}

}  // namespace probe

namespace {

TEST(ErrorTest, TextIsMessageThenEachCauseOutermostFirst) {
  rt::Error inner("connection refused");
  rt::Error middle = inner.context("error sending request");
  // The rvalue form is used on middle, which is not read afterwards. The lvalue form used on inner
  // leaves it untouched, as the last check shows.
  rt::Error outer = std::move(middle).context("failed to resolve");

  EXPECT_EQ(inner.text(), "connection refused");
  EXPECT_EQ(outer.message(), "failed to resolve");
  // causes() excludes the message, so two context calls on one base give two causes, outermost
  // first.
  ASSERT_EQ(outer.causes().size(), 2u);
  EXPECT_EQ(outer.causes()[0], "error sending request");
  EXPECT_EQ(outer.text(), "failed to resolve: error sending request: connection refused");
  // The borrowed form leaves the original untouched.
  EXPECT_EQ(inner.text(), "connection refused");
}

TEST(ErrorTest, WithCausesKeepsTheirOrder) {
  const std::vector<std::string> causes{"error sending request", "connection refused"};
  EXPECT_EQ(rt::Error::with_causes("failed to resolve", causes),
            rt::Error("connection refused").context("error sending request").context("failed to resolve"));
  // An empty cause list gives an error equal to one built from the message alone.
  EXPECT_EQ(rt::Error::with_causes("alone", {}), rt::Error("alone"));
}

TEST(ErrorTest, AFailedStepIsPassedOnUnchangedOrThroughItsConversion) {
  EXPECT_EQ(probe::same_kind(0), 2);
  EXPECT_EQ(probe::same_kind(7), std::unexpected(probe::StepError{7}));
  EXPECT_EQ(probe::as_error_value(0), 2);
  EXPECT_EQ(probe::as_error_value(7), std::unexpected(rt::Error("step 7")));
  static_assert(rt::ConvertibleToError<probe::StepError>);
  static_assert(!rt::ConvertibleToError<int>);
  static_assert(!rt::ConvertibleToError<rt::Error>);
}

TEST(ErrorTest, OsErrorsNameTheirNumber) {
  EXPECT_EQ(rt::Error::from_os(ENOENT).text(), "No such file or directory (os error 2)");
  EXPECT_EQ(rt::Error::from_os(ENXIO).text(), "No such device or address (os error 6)");
}

}  // namespace
