// File: metrics/family.hpp
//
// Metric families for the Prometheus exposition: counters, a plain gauge and
// histograms, labelled by a fixed list of label names. A labelled family
// makes a child for each combination of label values at its first use; the
// child lives as long as the family. Every family can describe itself as a
// `FamilySnapshot`, which `metrics/registry.hpp` gathers and
// `metrics/text_format.hpp` renders.
//
// Example:
//   CounterVec<2> requests("http_requests_total", "Total HTTP requests",
//                          {"method", "status"});
//   requests.with_label_values("POST", "200").inc();
//   requests.with_label_values("POST", "200").value();   // == 1
//
//   HistogramVec<1> sizes("prompt_tokens", "Prompt sizes", {"model"}, {100, 1000});
//   sizes.with_label_values("m").observe(250);           // lands in le="1000"
//
// The number of label values is checked at compile time: a CounterVec<2>
// takes exactly two. Label values are compared byte for byte; the children
// of a family are kept sorted by their label values in declared label
// order.
//
// Thread safety: every member function may be called from any thread.
// Counting is an atomic update of the child; finding a child takes the
// family's shared lock, creating one its exclusive lock.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace morlith::metrics {

enum class MetricType { kCounter, kGauge, kHistogram };

// The fixed description of a family.
struct FamilyDesc {
  std::string name;
  std::string help;
  MetricType type = MetricType::kCounter;
  std::vector<std::string> label_names;  // declared order
  std::vector<double> buckets;           // histogram upper bounds, without +Inf

  bool operator==(const FamilyDesc&) const = default;
};

// One child of a family at the moment it was collected.
struct ChildSnapshot {
  std::vector<std::string> label_values;  // one per label name, same order
  double value = 0;                        // counter or gauge value
  std::vector<uint64_t> cumulative;        // histogram: one count per bound, cumulative
  double sum = 0;                          // histogram: sum of observations
  uint64_t count = 0;                      // histogram: number of observations

  bool operator==(const ChildSnapshot&) const = default;
};

struct FamilySnapshot {
  FamilyDesc desc;
  std::vector<ChildSnapshot> children;  // sorted by label values

  bool operator==(const FamilySnapshot&) const = default;
};

// Collector
//
// What the registry keeps of a family: its description and a way to read
// its children.
class Collector {
 public:
  explicit Collector(FamilyDesc desc) : desc_(std::move(desc)) {}
  virtual ~Collector() = default;
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  [[nodiscard]] const FamilyDesc& desc() const { return desc_; }

  // collect()
  //
  // The current children, sorted by label values. A labelled family that
  // was never used has none. Thread-safe.
  [[nodiscard]] virtual std::vector<ChildSnapshot> collect() const = 0;

 private:
  FamilyDesc desc_;
};

// Counter
//
// A monotonically increasing count.
class Counter {
 public:
  static constexpr MetricType kType = MetricType::kCounter;

  explicit Counter(std::span<const double> /*buckets*/ = {}) {}

  // inc(), inc_by()
  //
  // Add one, or `n`. Atomic; never fails.
  void inc() { inc_by(1); }
  void inc_by(uint64_t n) { value_.fetch_add(n, std::memory_order_relaxed); }

  [[nodiscard]] uint64_t value() const { return value_.load(std::memory_order_relaxed); }

  void snapshot_into(ChildSnapshot& out) const { out.value = static_cast<double>(value()); }

 private:
  std::atomic<uint64_t> value_{0};
};

// Histogram
//
// Counts observations into buckets by inclusive upper bound (a value equal
// to a bound counts in that bound's bucket), plus an implicit +Inf bucket,
// and keeps their sum. The bounds belong to the family and outlive the child.
class Histogram {
 public:
  static constexpr MetricType kType = MetricType::kHistogram;

  explicit Histogram(std::span<const double> buckets);

  // observe()
  //
  // Records one value. Atomic per bucket; a concurrent collection sees each
  // observation either wholly in its bucket count or not at all, while the
  // sum may lag by the observations in flight. NaN counts only in +Inf.
  void observe(double v);

  void snapshot_into(ChildSnapshot& out) const;

 private:
  std::span<const double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;  // bounds_.size() + 1 slots
  std::atomic<double> sum_{0};
};

// Gauge
//
// A plain gauge: one value, no labels, always present in the exposition.
class Gauge final : public Collector {
 public:
  Gauge(std::string name, std::string help);

  void set(double v) { value_.store(v, std::memory_order_relaxed); }
  void add(double d) { value_.fetch_add(d, std::memory_order_relaxed); }
  [[nodiscard]] double value() const { return value_.load(std::memory_order_relaxed); }

  [[nodiscard]] std::vector<ChildSnapshot> collect() const override;

 private:
  std::atomic<double> value_{0};
};

namespace detail {

// Orders owned and borrowed label-value arrays alike, byte by byte.
struct LabelValuesLess {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return std::lexicographical_compare(
        a.begin(), a.end(), b.begin(), b.end(),
        [](std::string_view x, std::string_view y) { return x < y; });
  }
};

}  // namespace detail

// LabelledFamily
//
// A family of `Child` metrics (Counter or Histogram) keyed by N label values.
template <class Child, size_t N>
class LabelledFamily final : public Collector {
 public:
  // LabelledFamily()
  //
  // A family without children. `buckets` is used by histograms only; the
  // registry checks names, label names and buckets when it registers the
  // family.
  LabelledFamily(std::string name, std::string help, std::array<std::string, N> label_names,
                 std::vector<double> buckets = {})
      : Collector(FamilyDesc{std::move(name), std::move(help), Child::kType,
                             std::vector<std::string>(label_names.begin(), label_names.end()),
                             std::move(buckets)}) {}

  // with_label_values()
  //
  // The child for these label values, in declared label order, created on
  // first use. The reference stays valid as long as the family. Thread-safe.
  template <class... V>
    requires(sizeof...(V) == N && (std::convertible_to<const V&, std::string_view> && ...))
  Child& with_label_values(const V&... values) {
    const std::array<std::string_view, N> key{std::string_view(values)...};
    {
      std::shared_lock lock(mutex_);
      auto it = children_.find(key);
      if (it != children_.end()) return it->second;
    }
    std::unique_lock lock(mutex_);
    auto it = children_.find(key);
    if (it == children_.end()) {
      std::array<std::string, N> owned;
      std::copy(key.begin(), key.end(), owned.begin());
      it = children_
               .emplace(std::piecewise_construct, std::forward_as_tuple(std::move(owned)),
                        std::forward_as_tuple(std::span<const double>(desc().buckets)))
               .first;
    }
    return it->second;
  }

  [[nodiscard]] std::vector<ChildSnapshot> collect() const override {
    std::shared_lock lock(mutex_);
    std::vector<ChildSnapshot> out;
    out.reserve(children_.size());
    for (const auto& [values, child] : children_) {
      ChildSnapshot& c = out.emplace_back();
      c.label_values.assign(values.begin(), values.end());
      child.snapshot_into(c);
    }
    return out;
  }

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::array<std::string, N>, Child, detail::LabelValuesLess> children_;
};

template <size_t N>
using CounterVec = LabelledFamily<Counter, N>;

template <size_t N>
using HistogramVec = LabelledFamily<Histogram, N>;

}  // namespace morlith::metrics
