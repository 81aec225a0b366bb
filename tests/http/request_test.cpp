/*
 * Checks the request helpers against tables of inputs. split_target splits a request target into
 * path and query. percent_decode and parse_query turn encoded text into UTF-8 strings, or nullopt.
 * Header lookup ignores case and returns the first match, and format_event frames server-sent
 * events. No test shares state with another.
 */
#include "http/request.hpp"

#include <gtest/gtest.h>

#include "http/response.hpp"

namespace morlith::http {
namespace {

TEST(Request, SplitTarget) {
  struct Case {
    std::string_view target, path, query;
  };
  // The cases set the edge rules: an empty target or "*" gives path "/", an absolute URL keeps
  // only its path and query, only the first '?' splits, and a fragment after '#' is dropped.
  const Case cases[] = {
      {"/health", "/health", ""},
      {"/health?x=1&y", "/health", "x=1&y"},
      {"/v1?", "/v1", ""},
      {"/a?b?c", "/a", "b?c"},
      {"", "/", ""},
      {"*", "/", ""},
      {"?q=1", "/", "q=1"},
      {"http://127.0.0.1:4444/v1/models?x=2", "/v1/models", "x=2"},
      {"http://127.0.0.1:4444", "/", ""},
      {"/p?q=1#frag", "/p", "q=1"},
  };
  for (const Case& c : cases) {
    // Names the target in a failure, since the loop alone would not show which case broke.
    SCOPED_TRACE(c.target);
    std::string path, query;
    split_target(c.target, path, query);
    EXPECT_EQ(path, c.path);
    EXPECT_EQ(query, c.query);
  }
}

TEST(Request, PercentDecode) {
  EXPECT_EQ(percent_decode("a%20b%2Fc", false), "a b/c");
  EXPECT_EQ(percent_decode("a+b", false), "a+b");
  EXPECT_EQ(percent_decode("a+b", true), "a b");
  EXPECT_EQ(percent_decode("100%", false), "100%");      // lone '%' stays
  // A malformed escape stays as literal text: "zz" is not hex and "%4" lacks its second digit.
  EXPECT_EQ(percent_decode("%zz%4", false), "%zz%4");
  // Decoding works on bytes, so three escapes make one three-byte character, and the result as a
  // whole must be valid UTF-8.
  EXPECT_EQ(percent_decode("%E4%BD%A0", false), "\xE4\xBD\xA0");
  EXPECT_EQ(percent_decode("%FF", false), std::nullopt);  // not UTF-8
  EXPECT_EQ(percent_decode("%ED%A0%80", false), std::nullopt);  // surrogate
}

TEST(Request, ParseQuery) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(parse_query("limit=10&order=desc"), (Pairs{{"limit", "10"}, {"order", "desc"}}));
  // An empty piece between "&&" is skipped, a name without '=' gets an empty value, and values
  // decode with '+' read as a space.
  EXPECT_EQ(parse_query("a&&b=&c=x%3Dy+z"), (Pairs{{"a", ""}, {"b", ""}, {"c", "x=y z"}}));
  EXPECT_EQ(parse_query(""), Pairs{});
  // One value that decodes to invalid UTF-8 fails the whole query, not just that pair.
  EXPECT_EQ(parse_query("a=%C3"), std::nullopt);
}

TEST(Request, HeaderLookupTakesFirstAnyCase) {
  Request r;
  r.headers = {{"Authorization", "one"}, {"authorization", "two"}, {"X-A", ""}};
  EXPECT_EQ(r.header("AUTHORIZATION"), "one");
  EXPECT_EQ(r.header("x-a"), "");
  EXPECT_EQ(r.header("missing"), std::nullopt);
}

TEST(Response, FormatEventSplitsDataLines) {
  EXPECT_EQ(format_event("ping", "{}"), "event: ping\ndata: {}\n\n");
  // "\n", "\r\n" and a lone "\r" each end a data line, and an empty event name leaves out the
  // event line.
  EXPECT_EQ(format_event("", "a\nb\r\nc\rd"), "data: a\ndata: b\ndata: c\ndata: d\n\n");
  EXPECT_EQ(format_event("x", ""), "event: x\ndata: \n\n");
}

}  // namespace
}  // namespace morlith::http
