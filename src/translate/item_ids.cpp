/*
 * Makes the ids of an answer's reasoning, message and tool-call items; CallNamer keeps each usable
 * upstream call id once per answer, and otherwise falls back to the positional unnamed_call_id().
 */
#include "translate/item_ids.hpp"

#include "common/ids.hpp"

namespace morlith::translate {

std::string output_item_id(ItemKind kind, ItemIds ids, std::string_view response_id, std::size_t position) {
  const bool reasoning = kind == ItemKind::kReasoning;
  if (ids == ItemIds::kRandom) return new_id(reasoning ? "rsn_" : "msg_");
  std::string id = reasoning ? "rs_" : "msg_";
  id += response_id;
  id += '_';
  id += std::to_string(position);
  return id;
}

std::string unnamed_call_id(std::string_view response_id, std::size_t position) {
  std::string id(response_id);
  id += '_';
  id += std::to_string(position);
  return id;
}

std::string CallNamer::name(std::string_view upstream_id, std::size_t position) {
  // given_ is checked before the claim, so an id repeated within this answer never reaches claim_
  // a second time.
  if (!upstream_id.empty() && !given_.contains(upstream_id) && (!claim_ || claim_(std::string(upstream_id)))) {
    given_.emplace(upstream_id);
    return std::string(upstream_id);
  }
  std::string own = unnamed_call_id(response_id_, position);
  // Taken too: an upstream that repeats it later does not get it.
  if (claim_) (void)claim_(own);
  return own;
}

}  // namespace morlith::translate
