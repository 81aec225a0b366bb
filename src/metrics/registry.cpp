/*
 * Checks metric family descriptions against Prometheus naming rules and keeps the registered
 * families in a vector sorted by name, so gathering and listing need no sort. Registration checks
 * the description before taking the lock. It then uses one binary search both to reject a
 * duplicate name and to find the insertion point.
 */
#include "metrics/registry.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <string_view>

#include <fmt/format.h>

namespace morlith::metrics {
namespace {

// Colons are accepted only when allow_colon is set: metric names may contain them, label names may
// not.
bool is_name_start(char c, bool allow_colon) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (allow_colon && c == ':');
}

bool is_valid_name(std::string_view s, bool allow_colon) {
  if (s.empty() || !is_name_start(s[0], allow_colon)) return false;
  return std::all_of(s.begin() + 1, s.end(), [&](char c) {
    return is_name_start(c, allow_colon) || (c >= '0' && c <= '9');
  });
}

Result<void> check_desc(const FamilyDesc& d) {
  if (!is_valid_name(d.name, true)) return fail(fmt::format("invalid metric name \"{}\"", d.name));
  std::set<std::string_view> seen;
  for (const std::string& label : d.label_names) {
    if (!is_valid_name(label, false) || label.starts_with("__")) {
      return fail(fmt::format("invalid label name \"{}\" in metric \"{}\"", label, d.name));
    }
    // The label "le" is barred from histograms because the encoder adds its own le label to every
    // bucket sample.
    if (d.type == MetricType::kHistogram && label == "le") {
      return fail(fmt::format("histogram \"{}\" may not use the label \"le\"", d.name));
    }
    if (!seen.insert(label).second) {
      return fail(fmt::format("duplicate label name \"{}\" in metric \"{}\"", label, d.name));
    }
  }
  if (d.type == MetricType::kHistogram) {
    bool ok = !d.buckets.empty();
    // Example: {0.1, 0.5} passes, while {1, 1} fails on equality. An empty list fails before the
    // loop, and a NaN or infinite bound fails isfinite.
    for (size_t i = 0; ok && i < d.buckets.size(); ++i) {
      ok = std::isfinite(d.buckets[i]) && (i == 0 || d.buckets[i - 1] < d.buckets[i]);
    }
    if (!ok) {
      return fail(fmt::format(
          "histogram \"{}\" needs finite, strictly increasing bucket bounds", d.name));
    }
  } else if (!d.buckets.empty()) {
    return fail(fmt::format("metric \"{}\" is not a histogram but has buckets", d.name));
  }
  return {};
}

}  // namespace

Result<void> Registry::register_family(std::shared_ptr<const Collector> family) {
  if (!family) return fail("no metric family given");
  if (auto ok = check_desc(family->desc()); !ok) return ok;
  std::lock_guard lock(mutex_);
  const std::string& name = family->desc().name;
  // The comparator orders by name, so pos is the first family whose name is not less than the new
  // one. An equal name there means a duplicate; otherwise inserting at pos keeps the vector
  // sorted.
  auto pos = std::lower_bound(families_.begin(), families_.end(), name,
                              [](const auto& f, const std::string& n) { return f->desc().name < n; });
  if (pos != families_.end() && (*pos)->desc().name == name) {
    return fail(fmt::format("duplicate metric name \"{}\"", name));
  }
  families_.insert(pos, std::move(family));
  return {};
}

std::vector<FamilySnapshot> Registry::gather() const {
  std::vector<std::shared_ptr<const Collector>> families;
  {
    std::lock_guard lock(mutex_);
    // Copies the handles under the lock and collects without it, so collection never blocks
    // registration. A family registered after the copy is missed by this gather.
    families = families_;
  }
  std::vector<FamilySnapshot> out;
  out.reserve(families.size());
  for (const auto& f : families) {
    std::vector<ChildSnapshot> children = f->collect();
    // An unused labelled family has no children and is dropped. A Gauge always returns one child
    // and so always appears.
    if (children.empty()) continue;
    out.push_back(FamilySnapshot{f->desc(), std::move(children)});
  }
  return out;
}

std::vector<FamilyDesc> Registry::descriptions() const {
  std::lock_guard lock(mutex_);
  std::vector<FamilyDesc> out;
  out.reserve(families_.size());
  for (const auto& f : families_) out.push_back(f->desc());
  return out;
}

}  // namespace morlith::metrics
