/*
 * Checks the gateway metrics object end to end: create() builds it with its fixed families, the
 * accessors hand out labelled children to count on, and gather() renders everything as exposition
 * text. Scrapes list families by name and children by label values. They leave out labelled
 * families that have no child yet, and they come out empty as a whole when any label value is not
 * valid UTF-8. The last test counts from several threads while another thread scrapes, so every
 * increment must land exactly once.
 */
#include "metrics/metrics.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace morlith {
namespace {

// Flags a failed create() as a test failure but still returns, with a null pointer, so each
// caller's ASSERT_TRUE(m) ends that test before anything is dereferenced.
std::shared_ptr<Metrics> make_metrics() {
  auto m = Metrics::create();
  EXPECT_TRUE(m.has_value());
  return m ? *m : nullptr;
}

TEST(Metrics, FreshScrapeShowsOnlyTheGauge) {
  auto m = make_metrics();
  ASSERT_TRUE(m);
  // Only the label-less gauge appears: the labelled families have no child yet and are left out,
  // and the gauge prints 0 without ever being set.
  EXPECT_EQ(m->gather(),
            "# HELP active_connections Currently active connections\n"
            "# TYPE active_connections gauge\n"
            "active_connections 0\n");
  EXPECT_EQ(kMetricsContentType, "text/plain; charset=utf-8");
}

TEST(Metrics, CountedScrapeListsFamiliesByNameAndChildrenByLabels) {
  auto m = make_metrics();
  ASSERT_TRUE(m);
  m->http_requests_total().with_label_values("POST", "200").inc();
  m->http_requests_total().with_label_values("POST", "400").inc();
  // The repeated POST/200 pair reaches the same child, so it reads 2 below while POST/400 reads 1.
  m->http_requests_total().with_label_values("POST", "200").inc();
  m->rate_limit_hits_total().with_label_values("rl_default").inc();
  // A usage that hit two rules counts each once.
  m->token_anomalies_total().with_label_values("zero_completion").inc();
  // Counted second but listed first: children are ordered by label value, so high_burn_rate
  // precedes zero_completion.
  m->token_anomalies_total().with_label_values("high_burn_rate").inc();
  EXPECT_EQ(m->gather(),
            "# HELP active_connections Currently active connections\n"
            "# TYPE active_connections gauge\n"
            "active_connections 0\n"
            "# HELP http_requests_total Total HTTP requests by method and status\n"
            "# TYPE http_requests_total counter\n"
            "http_requests_total{method=\"POST\",status=\"200\"} 2\n"
            "http_requests_total{method=\"POST\",status=\"400\"} 1\n"
            "# HELP rate_limit_hits_total Rate limited requests by key\n"
            "# TYPE rate_limit_hits_total counter\n"
            "rate_limit_hits_total{key=\"rl_default\"} 1\n"
            "# HELP token_anomalies_total Token usage anomaly events by type\n"
            "# TYPE token_anomalies_total counter\n"
            "token_anomalies_total{anomaly_type=\"high_burn_rate\"} 1\n"
            "token_anomalies_total{anomaly_type=\"zero_completion\"} 1\n");
}

TEST(Metrics, RegistersTheElevenFamilies) {
  auto m = make_metrics();
  ASSERT_TRUE(m);
  using metrics::MetricType;
  struct Want {
    const char* name;
    MetricType type;
    const char* help;
    std::vector<std::string> labels;
    std::vector<double> buckets;
  };
  const Want want[] = {
      {"active_connections", MetricType::kGauge, "Currently active connections", {}, {}},
      {"cache_hits_total", MetricType::kCounter, "Cache hit/miss by type", {"type"}, {}},
      {"http_request_duration_seconds", MetricType::kHistogram,
       "HTTP request latency by method and path", {"method", "path"},
       {0.01, 0.05, 0.1, 0.5, 1, 5, 10, 30}},
      {"http_requests_total", MetricType::kCounter, "Total HTTP requests by method and status",
       {"method", "status"}, {}},
      {"rate_limit_hits_total", MetricType::kCounter, "Rate limited requests by key", {"key"}, {}},
      {"stream_events_total", MetricType::kCounter, "SSE events produced by type",
       {"event_type"}, {}},
      {"token_anomalies_total", MetricType::kCounter, "Token usage anomaly events by type",
       {"anomaly_type"}, {}},
      {"token_usage_completion_total", MetricType::kHistogram,
       "Completion token usage distribution", {"model"},
       {10, 50, 100, 500, 1000, 5000, 10000, 50000, 100000}},
      {"token_usage_prompt_total", MetricType::kHistogram, "Prompt token usage distribution",
       {"model"}, {100, 500, 1000, 5000, 10000, 50000, 100000, 200000, 500000, 1000000}},
      {"upstream_request_duration_seconds", MetricType::kHistogram, "Upstream API call latency",
       {}, {0.1, 0.5, 1, 2, 5, 10, 30, 60}},
      {"upstream_requests_total", MetricType::kCounter, "Upstream API calls by status",
       {"status"}, {}},
  };
  // descriptions() lists every registered family, used or not, in name order, which is why the
  // table above is alphabetical and compared index by index.
  const std::vector<metrics::FamilyDesc> got = m->registry().descriptions();
  // Stops on a count mismatch so the loop never indexes past the end of want.
  ASSERT_EQ(got.size(), std::size(want));
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(got[i], (metrics::FamilyDesc{want[i].name, want[i].help, want[i].type,
                                           want[i].labels, want[i].buckets}));
  }
}

TEST(Metrics, InvalidUtf8LabelBlanksTheScrape) {
  auto m = make_metrics();
  ASSERT_TRUE(m);
  // One bad label value empties the whole scrape, not just its own family or line; the gauge
  // vanishes too.
  m->rate_limit_hits_total().with_label_values(std::string("bad\xff")).inc();
  EXPECT_EQ(m->gather(), "");
}

TEST(Metrics, ConcurrentCountingAndScrapingLosesNoCount) {
  auto m = make_metrics();
  ASSERT_TRUE(m);
  constexpr int kThreads = 4;
  constexpr int kPerThread = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each increment hits one of the 50 keys k0..k49, picked by (t + i) % 50, so the per-key
    // values add up to kThreads * kPerThread = 20000.
    threads.emplace_back([&m, t] {
      for (int i = 0; i < kPerThread; ++i) {
        m->http_requests_total().with_label_values("POST", "200").inc();
        m->rate_limit_hits_total().with_label_values("k" + std::to_string((t + i) % 50)).inc();
      }
    });
  }
  threads.emplace_back([&m] {
    // Scrapes while the counters move and children are still being added; each scrape must still
    // produce text and never come back blank.
    for (int i = 0; i < 50; ++i) EXPECT_FALSE(m->gather().empty());
  });
  // All threads end here, before m leaves scope, since each one captured it by reference.
  for (auto& th : threads) th.join();
  EXPECT_EQ(m->http_requests_total().with_label_values("POST", "200").value(),
            uint64_t{kThreads * kPerThread});
  uint64_t hits = 0;
  for (int k = 0; k < 50; ++k) {
    hits += m->rate_limit_hits_total().with_label_values("k" + std::to_string(k)).value();
  }
  EXPECT_EQ(hits, uint64_t{kThreads * kPerThread});
}

}  // namespace
}  // namespace morlith
