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

}  // namespace morlith::translate
