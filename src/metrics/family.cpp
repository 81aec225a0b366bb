/*
 * Defines the histogram and gauge members out of line. A histogram keeps one relaxed atomic count
 * per bucket, one more for +Inf, and a running sum. It turns those per-bucket counts into
 * cumulative ones only when a snapshot is taken.
 */
#include "metrics/family.hpp"

#include <cmath>

namespace morlith::metrics {

Histogram::Histogram(std::span<const double> buckets)
    : bounds_(buckets), counts_(new std::atomic<uint64_t>[buckets.size() + 1]) {
  for (size_t i = 0; i <= bounds_.size(); ++i) counts_[i].store(0, std::memory_order_relaxed);
}

void Histogram::observe(double v) {
  // The slot starts at +Inf, so a value above every bound lands there, and so does NaN, which
  // skips the search.
  size_t slot = bounds_.size();  // +Inf
  if (!std::isnan(v)) {
    for (size_t i = 0; i < bounds_.size(); ++i) {
      if (v <= bounds_[i]) {
        slot = i;
        break;
      }
    }
  }
  counts_[slot].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(v, std::memory_order_relaxed);
}

void Histogram::snapshot_into(ChildSnapshot& out) const {
  out.cumulative.clear();
  out.cumulative.reserve(bounds_.size());
  uint64_t running = 0;
  // Example: bounds {100, 1000} after observing 250 hold per-slot counts 0, 1, 0, giving
  // cumulative 0, 1 and count 1. The +Inf slot adds only to count.
  for (size_t i = 0; i < bounds_.size(); ++i) {
    running += counts_[i].load(std::memory_order_relaxed);
    out.cumulative.push_back(running);
  }
  running += counts_[bounds_.size()].load(std::memory_order_relaxed);
  out.count = running;
  out.sum = sum_.load(std::memory_order_relaxed);
}

Gauge::Gauge(std::string name, std::string help)
    : Collector(FamilyDesc{std::move(name), std::move(help), MetricType::kGauge, {}, {}}) {}

std::vector<ChildSnapshot> Gauge::collect() const {
  // There is always exactly one child with no label values, so the registry never leaves the gauge
  // out.
  std::vector<ChildSnapshot> out(1);
  out[0].value = value();
  return out;
}

}  // namespace morlith::metrics
