/*
 * Tests Error's context chain and report text, Error::from_errno, and Result with fail and
 * MORLITH_TRY, using small parsers that fail on a non-digit or an odd digit.
 */
#include "common/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace morlith {
namespace {

TEST(Error, ContextChainsOutermostFirst) {
  // Each context becomes the new message and pushes the earlier message onto the front of causes.
  Error e = Error("inner").context("middle").context("outer");
  EXPECT_EQ(e.message(), "outer");
  EXPECT_EQ(e.causes(), (std::vector<std::string>{"middle", "inner"}));

  const Error base("base");
  Error wrapped = base.context("wrap");  // copying overload keeps the original
  EXPECT_EQ(base.message(), "base");
  EXPECT_TRUE(base.causes().empty());
  EXPECT_EQ(wrapped.causes(), (std::vector<std::string>{"base"}));
}

TEST(Error, Report) {
  struct Case {
    const char* name;
    Error error;
    const char* want;
  };
  // Causes follow a blank line and a Caused by header, and a cause's extra lines are indented to
  // line up under its text.
  const Case cases[] = {
      {"no causes", Error("boom"), "Error: boom"},
      {"one cause is indented, not numbered", Error("inner").context("outer"),
       "Error: outer\n\nCaused by:\n    inner"},
      {"two or more causes are numbered from 0",
       Error("root").context("middle").context("top"),
       "Error: top\n\nCaused by:\n    0: middle\n    1: root"},
      {"multi-line causes keep their indentation",
       Error("a\nb").context("mid\nline").context("top"),
       "Error: top\n\nCaused by:\n    0: mid\n       line\n    1: a\n       b"},
      {"single multi-line cause", Error("a\nb").context("top"),
       "Error: top\n\nCaused by:\n    a\n    b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.report(), c.want);
  }
}

TEST(Error, FromErrnoUsesTheSystemText) {
  // The text is the system's wording followed by the errno value.
  EXPECT_EQ(Error::from_errno(ENOENT).message(), "No such file or directory (os error 2)");
}

Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return fail(std::string("not a digit: ") + c);
  return c - '0';
}

Result<void> check_even(int v) {
  if (v % 2 != 0) return fail("odd");
  return {};
}

Result<int> sum_even_digits(std::string_view s) {
  int total = 0;
  for (char c : s) {
    // With a context, a failure returns as that message, with the inner error as its cause;
    // otherwise d takes the value.
    const int d = MORLITH_TRY(parse_digit(c), "bad input");
    // Without a context, the error is returned unchanged.
    MORLITH_TRY(check_even(d));
    total += d;
  }
  return total;
}

TEST(Error, TryPropagatesWithAndWithoutContext) {
  // 2 + 4 + 6 + 8 = 20.
  EXPECT_EQ(sum_even_digits("2468"), 20);

  Result<int> bad = sum_even_digits("2x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "bad input");
  EXPECT_EQ(bad.error().causes(), (std::vector<std::string>{"not a digit: x"}));

  // 3 parses but is odd, so the failure carries only odd, with no causes.
  Result<int> odd = sum_even_digits("23");
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message(), "odd");
  EXPECT_TRUE(odd.error().causes().empty());
}

}  // namespace
}  // namespace morlith
