// File: session/issued_ids.hpp
//
// IssuedIds: the tool-call ids the gateway has given to answers, remembered
// for the life of the process in a fixed amount of memory, so that an id is
// never given to a second answer: not while the first answer's item is
// stored, nor while its reasoning is remembered, nor after either has gone.
// An item reference or a tool answer that names an id therefore reaches the
// one call it was given to, or nothing.
//
// It is a Bloom filter of kBits bits (1 MiB) probed kProbes times per id.
// It never forgets an id, and the memory never grows, whatever the number
// of ids. The price is that an id never issued may be taken for an issued
// one: the call then gets an id of the gateway's own, which is harmless.
// With n ids issued that happens to about (1 - e^(-kProbes * n / kBits))^kProbes
// of the new ones: one in fifty million at 100,000 ids, one in two
// thousand at 500,000, one in fifty at a million, then fast more: about
// 23 % at two million and 90 % at five million (measured alike with
// random ids), where most upstream ids are replaced by the gateway's own.
//
// Example:
//   IssuedIds ids;
//   ids.issue("call_0");   // true: never issued before, now it is
//   ids.issue("call_0");   // false
//   ids.issued("call_0");  // true
//
// Thread safety: every member may be called from any thread; issue() checks
// and marks an id in one step, so two callers never both get one id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "common/short_mutex.hpp"

namespace morlith {

class IssuedIds {
 public:
  static constexpr std::size_t kBits = std::size_t{1} << 23;  // 1 MiB
  static constexpr unsigned kProbes = 7;

  // issue()
  //
  // True when `id` was never issued (as far as the filter can tell): it is
  // issued from now on. False when it was, or may have been, and for the
  // empty id.
  [[nodiscard]] bool issue(std::string_view id);

  // issued()
  //
  // Whether `id` was (or may have been) issued; false for the empty id.
  [[nodiscard]] bool issued(std::string_view id) const;

 private:
  mutable ShortMutex mu_;
  std::unique_ptr<std::uint64_t[]> words_;  // made with the first id issued
};

}  // namespace morlith
