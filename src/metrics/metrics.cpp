/*
 * Builds the gateway's metric set and renders it. create() makes the three counter families it
 * keeps handles to and eight more that only the registry holds, then registers all eleven in one
 * pass. gather() asks the registry for snapshots and encodes them under a mutex, so concurrent
 * scrapes encode one at a time while counting goes on.
 */
#include "metrics/metrics.hpp"

#include <array>
#include <vector>

#include "metrics/text_format.hpp"
#include "common/utf8.hpp"

namespace morlith {

using metrics::CounterVec;
using metrics::Gauge;
using metrics::HistogramVec;

Result<std::shared_ptr<Metrics>> Metrics::create() {
  // This uses plain new because the constructor is private, and std::make_shared cannot reach it.
  std::shared_ptr<Metrics> m(new Metrics());
  m->http_requests_total_ = std::make_shared<CounterVec<2>>(
      "http_requests_total", "Total HTTP requests by method and status",
      std::array<std::string, 2>{"method", "status"});
  m->rate_limit_hits_total_ = std::make_shared<CounterVec<1>>(
      "rate_limit_hits_total", "Rate limited requests by key", std::array<std::string, 1>{"key"});
  m->token_anomalies_total_ = std::make_shared<CounterVec<1>>(
      "token_anomalies_total", "Token usage anomaly events by type",
      std::array<std::string, 1>{"anomaly_type"});

  // In registration order; the registry keeps the uncounted ones alive.
  const std::shared_ptr<const metrics::Collector> families[] = {
      m->http_requests_total_,
      std::make_shared<HistogramVec<2>>(
          "http_request_duration_seconds", "HTTP request latency by method and path",
          std::array<std::string, 2>{"method", "path"},
          std::vector<double>{0.01, 0.05, 0.1, 0.5, 1, 5, 10, 30}),
      std::make_shared<CounterVec<1>>("upstream_requests_total", "Upstream API calls by status",
                                      std::array<std::string, 1>{"status"}),
      std::make_shared<HistogramVec<0>>("upstream_request_duration_seconds",
                                        "Upstream API call latency", std::array<std::string, 0>{},
                                        std::vector<double>{0.1, 0.5, 1, 2, 5, 10, 30, 60}),
      std::make_shared<CounterVec<1>>("cache_hits_total", "Cache hit/miss by type",
                                      std::array<std::string, 1>{"type"}),
      std::make_shared<CounterVec<1>>("stream_events_total", "SSE events produced by type",
                                      std::array<std::string, 1>{"event_type"}),
      m->rate_limit_hits_total_,
      std::make_shared<Gauge>("active_connections", "Currently active connections"),
      m->token_anomalies_total_,
      std::make_shared<HistogramVec<1>>(
          "token_usage_prompt_total", "Prompt token usage distribution",
          std::array<std::string, 1>{"model"},
          std::vector<double>{100, 500, 1000, 5000, 10000, 50000, 100000, 200000, 500000,
                              1000000}),
      std::make_shared<HistogramVec<1>>(
          "token_usage_completion_total", "Completion token usage distribution",
          std::array<std::string, 1>{"model"},
          std::vector<double>{10, 50, 100, 500, 1000, 5000, 10000, 50000, 100000}),
  };
  // Stops at the first failing registration. Families registered before it stay in the registry,
  // but the half-built Metrics is dropped along with the error.
  for (const auto& f : families) {
    if (auto ok = m->registry_.register_family(f); !ok) {
      return std::unexpected(std::move(ok.error()).context("failed to register metrics"));
    }
  }
  return m;
}

std::string Metrics::gather() const {
  // Snapshots are taken outside the encoder lock; only the text encoding is serialized.
  const std::vector<metrics::FamilySnapshot> families = registry_.gather();
  std::string text;
  {
    std::lock_guard lock(encoder_mutex_);
    text = metrics::encode_text(families);
  }
  // Label values are kept byte for byte, so a single invalid UTF-8 value makes the whole scrape
  // empty rather than partial.
  if (!is_valid_utf8(text)) return {};
  return text;
}

}  // namespace morlith
