// File: translate/item_ids.hpp
//
// The ids the gateway gives the items of an answer, each made here only:
//
// unnamed_call_id(): the id of a tool call that the upstream left without
// one, "<response id>_<position>", the position being the call's place
// among the answer's own items (the leading items of a local search not
// counted), so that a blocking, a streamed and a replayed answer name it
// alike.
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
//
// Thread-safe.
#pragma once

#include <cstddef>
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

}  // namespace morlith::translate
