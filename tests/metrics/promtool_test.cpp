// Feeds our exposition to the reference parser and linter, `promtool check
// metrics`, which exits 0 only for text that parses and lints clean.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "metrics/metrics.hpp"
#include "metrics/registry.hpp"
#include "metrics/text_format.hpp"

namespace morlith {
namespace {

// exit_code stays -1 when popen fails or promtool does not end by a normal exit, so either case
// fails an EXPECT_EQ(..., 0).
struct CheckResult {
  int exit_code = -1;
  std::string output;
};

// command -v exits 0 only when the shell finds promtool, so the tests skip instead of failing
// where it is absent.
bool have_promtool() { return std::system("command -v promtool >/dev/null 2>&1") == 0; }

CheckResult promtool_check(const std::string& text, const std::string& file_name) {
  // The process id keeps apart the files of test binaries run in parallel in the same temporary
  // directory.
  const std::string path =
      testing::TempDir() + std::to_string(getpid()) + "_" + file_name;
  {
    // The inner scope closes the stream, flushing the text to disk before promtool reads the file.
    std::ofstream out(path, std::ios::binary);
    out << text;
  }
  CheckResult r;
  // The file is fed on stdin, and 2>&1 folds promtool's diagnostics into output so a failure
  // message shows them.
  const std::string cmd = "promtool check metrics < '" + path + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  // pclose returns the wait status of the shell running the pipeline, which the W* macros then
  // decode.
  const int status = pclose(p);
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  std::remove(path.c_str());
  return r;
}

TEST(Promtool, AcceptsFreshAndCountedGatewayScrapes) {
  if (!have_promtool()) GTEST_SKIP() << "promtool is not installed";
  auto m = Metrics::create();
  ASSERT_TRUE(m);
  CheckResult fresh = promtool_check((*m)->gather(), "metrics_fresh.prom");
  EXPECT_EQ(fresh.exit_code, 0) << fresh.output;

  (*m)->http_requests_total().with_label_values("POST", "200").inc();
  (*m)->http_requests_total().with_label_values("POST", "429").inc();
  (*m)->rate_limit_hits_total().with_label_values("rl_00ff00ff00ff00ff").inc();
  (*m)->token_anomalies_total().with_label_values("prompt_spike").inc();
  // The counted scrape adds labelled counter lines to the gauge-only text checked above.
  CheckResult counted = promtool_check((*m)->gather(), "metrics_counted.prom");
  EXPECT_EQ(counted.exit_code, 0) << counted.output;
}

TEST(Promtool, AcceptsHistogramsAndEscapes) {
  if (!have_promtool()) GTEST_SKIP() << "promtool is not installed";
  using namespace metrics;
  Registry r;
  // The help text holds a backslash and a newline, and one path label holds quotes, so the parser
  // sees the escaping of both.
  auto lat = std::make_shared<HistogramVec<2>>(
      "request_duration_seconds", "Latency with \\ and\nnewline",
      std::array<std::string, 2>{"method", "path"},
      std::vector<double>{0.01, 0.05, 0.1, 0.5, 1, 5, 10, 30});
  // A histogram with no labels, whose bucket lines carry only le, and with a large bound of
  // 1000000.
  auto plain = std::make_shared<HistogramVec<0>>("upstream_duration_seconds", "Upstream",
                                                 std::array<std::string, 0>{},
                                                 std::vector<double>{0.1, 1000000});
  auto odd = std::make_shared<CounterVec<1>>("odd_labels_total", "Odd label values",
                                             std::array<std::string, 1>{"key"});
  ASSERT_TRUE(r.register_family(lat));
  ASSERT_TRUE(r.register_family(plain));
  ASSERT_TRUE(r.register_family(odd));
  lat->with_label_values("POST", "/v1/responses").observe(0.07);
  lat->with_label_values("GET", "/v1/\"x\"").observe(42);
  plain->with_label_values().observe(3);
  // Quote, backslash, newline, space and a non-ASCII byte sequence, all in one label value.
  odd->with_label_values("a\"b\\c\nd \xc3\xa9").inc();
  const std::vector<FamilySnapshot> families = r.gather();
  CheckResult res = promtool_check(encode_text(families), "metrics_histograms.prom");
  EXPECT_EQ(res.exit_code, 0) << res.output;
}

TEST(Promtool, RejectsBrokenText) {
  // Guards the harness: a malformed line must not pass.
  if (!have_promtool()) GTEST_SKIP() << "promtool is not installed";
  // The label value's quote is never closed, so the line cannot parse.
  CheckResult res = promtool_check("# TYPE a_total counter\na_total{k=\"v} 1\n", "broken.prom");
  EXPECT_NE(res.exit_code, 0);
}

}  // namespace
}  // namespace morlith
