// File: metrics/metrics.hpp
//
// The gateway's one metrics registry: eleven families, of which three are
// counted while the gateway serves (requests by method and status, rate
// limiter refusals by key, token-usage anomalies by kind). The other eight
// are registered for the exposition's sake and nothing keeps a handle to
// them. `gather()` renders the registry for the "/metrics" endpoint, which
// answers it with `kMetricsContentType`.
//
// Example:
//   auto metrics = Metrics::create();            // Result<std::shared_ptr<Metrics>>
//   if (!metrics) return std::unexpected(metrics.error());
//   (*metrics)->http_requests_total().with_label_values("POST", "200").inc();
//   (*metrics)->gather();
//   // ... # HELP http_requests_total Total HTTP requests by method and status
//   //     # TYPE http_requests_total counter
//   //     http_requests_total{method="POST",status="200"} 1
//
// Only families with samples appear: a fresh registry shows just
// "active_connections 0"; a labelled family appears once a child has been
// counted, with one sample per label combination since start.
//
// Thread safety: all member functions may be called from any thread; the
// registry is shared by every request.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "metrics/family.hpp"
#include "metrics/registry.hpp"

namespace morlith {

// The content type of the exposition on "/metrics".
inline constexpr std::string_view kMetricsContentType = "text/plain; charset=utf-8";

class Metrics {
 public:
  // create()
  //
  // A registry with the eleven families registered, the gauge at 0 and no
  // children. Fails only if a family definition were invalid, with the
  // registry's error; the definitions are fixed, so it does not.
  [[nodiscard]] static Result<std::shared_ptr<Metrics>> create();

  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // gather()
  //
  // The Prometheus text exposition of the whole registry. When the text
  // would not be valid UTF-8 (a label value counted with invalid bytes) the
  // result is empty. Scrapes encode one after the other; counting goes on
  // meanwhile.
  [[nodiscard]] std::string gather() const;

  // Counted families. Labels: ("method", "status"); ("key"); ("anomaly_type").
  [[nodiscard]] metrics::CounterVec<2>& http_requests_total() { return *http_requests_total_; }
  [[nodiscard]] metrics::CounterVec<1>& rate_limit_hits_total() { return *rate_limit_hits_total_; }
  [[nodiscard]] metrics::CounterVec<1>& token_anomalies_total() { return *token_anomalies_total_; }

  // The registry itself, for reading (e.g. the list of registered families).
  [[nodiscard]] const metrics::Registry& registry() const { return registry_; }

 private:
  Metrics() = default;

  metrics::Registry registry_;
  std::shared_ptr<metrics::CounterVec<2>> http_requests_total_;
  std::shared_ptr<metrics::CounterVec<1>> rate_limit_hits_total_;
  std::shared_ptr<metrics::CounterVec<1>> token_anomalies_total_;
  mutable std::mutex encoder_mutex_;
};

}  // namespace morlith
