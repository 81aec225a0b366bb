/*
 * Tests the pieces beneath the metrics scrape: format_value for sample numbers, encode_text for
 * the lines built from family snapshots, Registry for refusing bad families and ordering what it
 * gathers, and is_valid_utf8 on a table of byte strings. Snapshots are either built by hand or
 * taken from a family's desc() and collect(), then encoded. The expected text therefore pins down
 * escaping, label order and the cumulative histogram layout.
 */
#include "metrics/text_format.hpp"
#include "common/utf8.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "metrics/registry.hpp"

namespace morlith::metrics {
namespace {

TEST(FormatValue, ShortestExactForms) {
  struct Case {
    double v;
    const char* want;
  };
  // Whole numbers print without a decimal point, 1e20 switches to exponent form, and infinities
  // and NaN use the words the text format expects.
  const Case cases[] = {
      {0, "0"},
      {1, "1"},
      {30, "30"},
      {1000000, "1000000"},
      {0.01, "0.01"},
      {0.05, "0.05"},
      {2.5, "2.5"},
      {-3, "-3"},
      {1e20, "1e+20"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(format_value(c.v), c.want);
  }
}

TEST(EncodeText, EscapesHelpAndLabelValues) {
  // Help text escapes backslash and newline but leaves double quotes alone; label values escape
  // double quotes as well.
  FamilySnapshot f{
      FamilyDesc{"x_total", "a \\ b\nc \"q\"", MetricType::kCounter, {"k"}, {}},
      {ChildSnapshot{{"quote\" back\\ nl\n"}, 3, {}, 0, 0}},
  };
  EXPECT_EQ(encode_text({&f, 1}),
            "# HELP x_total a \\\\ b\\nc \"q\"\n"
            "# TYPE x_total counter\n"
            "x_total{k=\"quote\\\" back\\\\ nl\\n\"} 3\n");
}

TEST(EncodeText, HistogramWritesCumulativeBucketsSumAndCount) {
  HistogramVec<2> h("req_seconds", "Latency", {"zone", "app"}, {0.5, 1, 5});
  // Bounds 0.5, 1 and 5 with observations 0.1, 0.5, 0.7, 4 and 9: le=0.5 counts 0.1 and 0.5 (2),
  // le=1 adds 0.7 (3), le=5 adds 4 (4), +Inf adds 9 (5), and the sum is 14.3.
  for (double v : {0.1, 0.5, 0.7, 4.0, 9.0}) h.with_label_values("z", "a").observe(v);
  HistogramVec<0> plain("up_seconds", "Upstream", {}, {1});
  // 2 lies above the only bound, 1, so it shows only in the +Inf bucket; with no labels, the sum
  // and count lines carry no braces.
  plain.with_label_values().observe(2);
  const FamilySnapshot families[] = {{h.desc(), h.collect()}, {plain.desc(), plain.collect()}};
  // Labels stay in declared order ("zone" before "app"), "le" comes last;
  // a value equal to a bound counts in that bound's bucket.
  EXPECT_EQ(encode_text(families),
            "# HELP req_seconds Latency\n"
            "# TYPE req_seconds histogram\n"
            "req_seconds_bucket{zone=\"z\",app=\"a\",le=\"0.5\"} 2\n"
            "req_seconds_bucket{zone=\"z\",app=\"a\",le=\"1\"} 3\n"
            "req_seconds_bucket{zone=\"z\",app=\"a\",le=\"5\"} 4\n"
            "req_seconds_bucket{zone=\"z\",app=\"a\",le=\"+Inf\"} 5\n"
            "req_seconds_sum{zone=\"z\",app=\"a\"} 14.3\n"
            "req_seconds_count{zone=\"z\",app=\"a\"} 5\n"
            "# HELP up_seconds Upstream\n"
            "# TYPE up_seconds histogram\n"
            "up_seconds_bucket{le=\"1\"} 0\n"
            "up_seconds_bucket{le=\"+Inf\"} 1\n"
            "up_seconds_sum 2\n"
            "up_seconds_count 1\n");
}

TEST(Registry, GathersByNameSkipsUnusedAndSortsChildrenBytewise) {
  Registry r;
  auto b = std::make_shared<CounterVec<1>>("b_total", "B", std::array<std::string, 1>{"k"});
  auto a = std::make_shared<CounterVec<1>>("a_total", "A", std::array<std::string, 1>{"k"});
  auto unused = std::make_shared<CounterVec<1>>("c_total", "C", std::array<std::string, 1>{"k"});
  ASSERT_TRUE(r.register_family(b));
  ASSERT_TRUE(r.register_family(unused));
  // Registered as b, c, a; gather() still returns a_total before b_total and drops c_total, which
  // never got a child.
  ASSERT_TRUE(r.register_family(a));
  for (const char* k : {"ab", "a", "B", "\xc3\xa9"}) b->with_label_values(k).inc();
  a->with_label_values("x").inc_by(7);

  const std::vector<FamilySnapshot> got = r.gather();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].desc.name, "a_total");
  EXPECT_EQ(got[0].children[0].value, 7);
  EXPECT_EQ(got[1].desc.name, "b_total");
  std::vector<std::string> order;
  for (const ChildSnapshot& c : got[1].children) order.push_back(c.label_values.at(0));
  // Bytewise order puts uppercase before lowercase and a prefix before its extensions, and the
  // multibyte value, whose first byte lies above every ASCII byte, comes last.
  EXPECT_EQ(order, (std::vector<std::string>{"B", "a", "ab", "\xc3\xa9"}));
}

TEST(Registry, RefusesInvalidFamilies) {
  using H1 = HistogramVec<1>;
  using C1 = CounterVec<1>;
  using C2 = CounterVec<2>;
  struct Case {
    const char* what;
    std::shared_ptr<const Collector> family;
  };
  // Every case breaks one rule. Names must be nonempty, must not start with a digit and must have
  // no dash. Label names take no colon, no leading double underscore, no repeat, and no le on a
  // histogram. Buckets must be present, strictly increasing (so 1, 1 fails) and finite, since
  // encoding adds the +Inf bucket itself.
  const Case cases[] = {
      {"empty name", std::make_shared<C1>("", "h", std::array<std::string, 1>{"k"})},
      {"name starts with digit", std::make_shared<C1>("1x", "h", std::array<std::string, 1>{"k"})},
      {"dash in name", std::make_shared<C1>("a-b", "h", std::array<std::string, 1>{"k"})},
      {"colon in label", std::make_shared<C1>("a:b", "h", std::array<std::string, 1>{"k:v"})},
      {"reserved label", std::make_shared<C1>("a", "h", std::array<std::string, 1>{"__k"})},
      {"repeated label", std::make_shared<C2>("a", "h", std::array<std::string, 2>{"k", "k"})},
      {"le on histogram", std::make_shared<H1>("a", "h", std::array<std::string, 1>{"le"},
                                               std::vector<double>{1})},
      {"no buckets", std::make_shared<H1>("a", "h", std::array<std::string, 1>{"k"})},
      {"unsorted buckets", std::make_shared<H1>("a", "h", std::array<std::string, 1>{"k"},
                                                std::vector<double>{1, 1})},
      {"infinite bucket", std::make_shared<H1>("a", "h", std::array<std::string, 1>{"k"},
                                               std::vector<double>{1, INFINITY})},
      {"duplicate name", std::make_shared<C1>("taken", "h", std::array<std::string, 1>{"k"})},
  };
  Registry r;
  // Takes the name that the duplicate case collides with.
  ASSERT_TRUE(r.register_family(
      std::make_shared<C1>("taken", "h", std::array<std::string, 1>{"k"})));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(r.register_family(c.family).has_value());
  }
  // Failed registrations add nothing: only the first family stays.
  EXPECT_EQ(r.descriptions().size(), 1u);
  // Colons are allowed in family names, and a single leading underscore is allowed in label names.
  EXPECT_TRUE(r.register_family(
      std::make_shared<C1>("ns:a_total", "h", std::array<std::string, 1>{"_k1"})));
}

TEST(IsValidUtf8, Table) {
  struct Case {
    std::string_view s;
    bool ok;
  };
  const Case cases[] = {
      {"", true},          {"plain", true},         {"\xc3\xa9", true},
      {"\xf0\x9f\x98\x80", true}, {"\xc3", false},  {"\xc0\xaf", false},
      {"\xed\xa0\x80", false},    {"\xf4\x90\x80\x80", false}, {"\xff", false},
  };
  for (const Case& c : cases) {
    // PrintToString shows the bytes escaped, so a failing case is readable in the trace.
    SCOPED_TRACE(testing::PrintToString(std::string(c.s)));
    EXPECT_EQ(is_valid_utf8(c.s), c.ok);
  }
}

}  // namespace
}  // namespace morlith::metrics
