// File: metrics/registry.hpp
//
// The registry: the set of metric families that one exposition shows. It
// checks each family as it is registered and gathers them all, sorted by
// name, for the text encoder (metrics/text_format.hpp).
//
// Example:
//   Registry registry;
//   auto hits = std::make_shared<CounterVec<1>>("hits_total", "Hits", std::array<std::string, 1>{"key"});
//   if (auto ok = registry.register_family(hits); !ok) return std::unexpected(ok.error());
//   hits->with_label_values("a").inc();
//   std::string text = encode_text(registry.gather());
//
// Thread safety: every member function may be called from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "common/error.hpp"
#include "metrics/family.hpp"

namespace morlith::metrics {

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // register_family()
  //
  // Adds `family` (shared with the caller, who keeps it to count). Fails,
  // adding nothing, when the metric name is not [a-zA-Z_:][a-zA-Z0-9_:]*, a
  // label name is not [a-zA-Z_][a-zA-Z0-9_]* or starts with "__", a label
  // name repeats, a histogram uses the label "le" or has bucket bounds that
  // are not finite and strictly increasing (or none), or a family of the
  // same name is already registered.
  [[nodiscard]] Result<void> register_family(std::shared_ptr<const Collector> family);

  // gather()
  //
  // A snapshot of every family that has at least one child, sorted by name;
  // the children of each family are sorted by their label values. Families
  // never used are left out. Counting may go on meanwhile: each count is
  // seen either before or after it happens.
  [[nodiscard]] std::vector<FamilySnapshot> gather() const;

  // descriptions()
  //
  // The descriptions of all registered families, used or not, sorted by
  // name.
  [[nodiscard]] std::vector<FamilyDesc> descriptions() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<const Collector>> families_;  // sorted by name
};

}  // namespace morlith::metrics
