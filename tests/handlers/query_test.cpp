// The query strings of the stored-response and listing routes and the
// decoder's messages, which clients see.
#include "handlers/query.hpp"

#include <gtest/gtest.h>

namespace morlith::handlers {
namespace {

TEST(RetrieveResponseQuery, DecodesItsFourFields) {
  // The unknown key "x" appears twice and is not refused, because only known fields count as
  // duplicates. "%2B3" decodes to "+3", which parses as 3, so a leading plus followed by digits is
  // accepted. A bare "+" is refused below.
  auto q = RetrieveResponseQuery::decode("stream=true&include=usage&include_obfuscation=false&starting_after=%2B3&x=1&x=2");
  ASSERT_TRUE(q.has_value()) << q.error();
  EXPECT_TRUE(q->stream);
  // A single include value comes back as a list of one.
  EXPECT_EQ(q->include, (std::vector<std::string>{"usage"}));
  EXPECT_EQ(q->include_obfuscation, false);
  EXPECT_EQ(q->starting_after, 3u);

  // An empty query decodes to stream false and leaves every optional field absent rather than
  // defaulted.
  auto empty = RetrieveResponseQuery::decode("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->stream);
  EXPECT_FALSE(empty->include.has_value());
  EXPECT_FALSE(empty->include_obfuscation.has_value());
  EXPECT_FALSE(empty->starting_after.has_value());
}

TEST(RetrieveResponseQuery, RejectsWithTheDecodersMessages) {
  struct Case {
    std::string_view query;
    std::string_view message;
  };
  // Booleans must be exactly lowercase "true" or "false". An empty integer has its own message.
  // "-1" and a lone "+" count as invalid digits. 2^64 overflows the unsigned 64-bit field. A known
  // key given twice is refused even when its two values match. The last case has two faults, and
  // the message of the first one in the query wins.
  const Case cases[] = {
      {"stream=1", "provided string was not `true` or `false`"},
      {"stream=TRUE", "provided string was not `true` or `false`"},
      {"include_obfuscation=", "provided string was not `true` or `false`"},
      {"starting_after=abc", "invalid digit found in string"},
      {"starting_after=-1", "invalid digit found in string"},
      {"starting_after=+", "invalid digit found in string"},
      {"starting_after=", "cannot parse integer from empty string"},
      {"starting_after=18446744073709551616", "number too large to fit in target type"},
      {"include=usage&include=usage", "duplicate field `include`"},
      {"stream=false&stream=true", "duplicate field `stream`"},
      // The first fault met decides.
      {"stream=yes&starting_after=x", "provided string was not `true` or `false`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto q = RetrieveResponseQuery::decode(c.query);
    ASSERT_FALSE(q.has_value());
    EXPECT_EQ(q.error(), c.message);
  }
  // The largest unsigned 64-bit value, one below the overflow case above, still decodes.
  EXPECT_EQ(RetrieveResponseQuery::decode("starting_after=18446744073709551615")->starting_after,
            18446744073709551615u);
}

TEST(InputItemsQuery, DecodesFormEncodingAndKeepsAnEmptyAfter) {
  // "after=" keeps an empty string, which is present rather than absent. Form encoding turns "+"
  // into a space and "%21" into "!". A limit of 0 is accepted.
  auto q = InputItemsQuery::decode("after=&limit=0&order=a+b%21&include=x");
  ASSERT_TRUE(q.has_value()) << q.error();
  EXPECT_EQ(q->after, "");
  EXPECT_EQ(q->limit, 0u);
  EXPECT_EQ(q->order, "a b!");
  EXPECT_EQ(q->include, (std::vector<std::string>{"x"}));

  // A key with no "=" decodes as an empty value, the empty pair between "&&" is skipped, and the
  // malformed escape "%zz" is kept as literal text instead of failing the decode.
  auto bare = InputItemsQuery::decode("after&&order=%zz");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->after, "");
  EXPECT_EQ(bare->order, "%zz");

  // The input-items decoder reports the same messages as the retrieve decoder, including
  // duplicates of its own fields "include" and "after".
  EXPECT_EQ(InputItemsQuery::decode("limit=ten").error(), "invalid digit found in string");
  EXPECT_EQ(InputItemsQuery::decode("include=a&include=b").error(), "duplicate field `include`");
  EXPECT_EQ(InputItemsQuery::decode("after=a&after=b").error(), "duplicate field `after`");
}

TEST(IncludeQueryValue, OneTextBecomesAListOfOne) {
  // A single text becomes a list of one, a list is kept as it is, and an absent value stays
  // absent.
  EXPECT_EQ(deserialize_optional_include(IncludeQueryValue(std::string("usage"))),
            (std::vector<std::string>{"usage"}));
  EXPECT_EQ(deserialize_optional_include(IncludeQueryValue(std::vector<std::string>{"a", "b"})),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(deserialize_optional_include(std::nullopt).has_value());
}

TEST(QueryRejection, IsPlainText400) {
  // The decoder's message is wrapped with a fixed prefix and sent as a plain-text 400, not as a
  // JSON error object.
  http::Response r = query_rejection("duplicate field `include`");
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.content_type, http::kTextPlain);
  EXPECT_EQ(r.body, "Failed to deserialize query string: duplicate field `include`");
}

}  // namespace
}  // namespace morlith::handlers
