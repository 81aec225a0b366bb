// File: translate/item_ids.hpp
//
// The ids the gateway gives the items of an answer, each made here only:
//
// CallNamer: the id under which each tool call of one answer goes out (its
// item, the stored object, the histories, the remembered reasoning, and so
// the tool's answer that a client sends back). A call keeps the upstream's
// id when that id is not empty, was not given to an earlier call of the
// answer, and the answer's claim grants it: no other answer, stored or not,
// was ever given it (SessionStore::issue_call_id()). Any other call
// (upstreams that leave it out, send "" or use "call_0" on every answer)
// gets an id of its own, unnamed_call_id(), which is claimed too, so that
// no later upstream id can take it. So an item reference, a tool answer or
// a reasoning lookup under an id always finds the call it was given to, or
// nothing.
//
// unnamed_call_id(): "<response id>_<position>", the position being the
// call's place among the answer's own items (the leading items of a local
// search not counted), so that a blocking, a streamed and a replayed answer
// name a call alike.
//
// output_item_id(): the id of a reasoning or assistant message item of an
// answer. The answers differ on purpose, and ItemIds names the difference:
//   kPositional  the blocking reply: "rs_<response id>_<position>" and
//                "msg_<response id>_<position>", where the position is the
//                item's index in the output list;
//   kRandom      the streamed answer (live or replayed from the cache):
//                "rsn_" or "msg_" and 32 random hex digits (common/ids.hpp),
//                made before the item's position is known.
//
// Example:
//   output_item_id(ItemKind::kMessage, ItemIds::kPositional, "resp_1", 1);  // "msg_resp_1_1"
//   output_item_id(ItemKind::kReasoning, ItemIds::kRandom, "resp_1", 0);    // "rsn_3f2b..."
//   unnamed_call_id("resp_1", 2);                                           // "resp_1_2"
//   CallNamer calls("resp_1", claim);
//   calls.name("call_0", 1);  // "call_0" when no answer was given it before
//   calls.name("call_0", 2);  // "resp_1_2": given to the first call
//
// The free functions are thread-safe; a CallNamer names the calls of one
// answer, on one thread at a time.
#pragma once

#include <cstddef>
#include <functional>
#include <set>
#include <string>
#include <string_view>

namespace morlith::translate {

enum class ItemKind { kReasoning, kMessage };

enum class ItemIds {
  kPositional,  // from the response id and the item's position
  kRandom,      // random, whatever the response and the position
};

// output_item_id()
//
// The id of the `kind` item at `position` in the output of the response
// `response_id`, made as `ids` says (kRandom uses neither the response id
// nor the position). Never fails.
[[nodiscard]] std::string output_item_id(ItemKind kind, ItemIds ids, std::string_view response_id,
                                         std::size_t position);

// unnamed_call_id(): see the file block. Never fails.
[[nodiscard]] std::string unnamed_call_id(std::string_view response_id, std::size_t position);

class CallNamer {
 public:
  // Gives the call id `call_id` to this answer: true when it may have it
  // (it is then taken for good), false when another answer was given it.
  // No claim: every id is free.
  using Claim = std::function<bool(const std::string& call_id)>;

  explicit CallNamer(std::string response_id, Claim claim = {})
      : response_id_(std::move(response_id)), claim_(std::move(claim)) {}

  // name()
  //
  // The id of the call that the upstream named `upstream_id` (empty: none),
  // at `position` among the answer's own items (see the file block). Call
  // it once per call, in the answer's order.
  [[nodiscard]] std::string name(std::string_view upstream_id, std::size_t position);

 private:
  std::string response_id_;
  Claim claim_;
  std::set<std::string, std::less<>> given_;  // the upstream ids kept so far
};

}  // namespace morlith::translate
