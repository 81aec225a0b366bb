/*
 * Tests output_item_id, which names an output item from its kind, an id mode, the response id and
 * the item's position. Positional ids join a kind prefix, the response id and the position with
 * underscores, so the same inputs give the same id. Random ids use their own reasoning prefix,
 * rsn_ rather than rs_, and a 32-character tail that ignores the response and the position.
 */
#include "translate/item_ids.hpp"

#include <gtest/gtest.h>

namespace morlith::translate {
namespace {

TEST(OutputItemId, PositionalIdsNameTheResponseAndThePosition) {
  struct Case {
    ItemKind kind;
    std::size_t position;
    std::string_view want;
  };
  const Case cases[] = {
      {ItemKind::kReasoning, 0, "rs_resp_1_0"},
      {ItemKind::kMessage, 0, "msg_resp_1_0"},
      {ItemKind::kMessage, 1, "msg_resp_1_1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(output_item_id(c.kind, ItemIds::kPositional, "resp_1", c.position), c.want);
  }
}

TEST(OutputItemId, RandomIdsIgnoreTheResponseAndThePosition) {
  const std::string reasoning = output_item_id(ItemKind::kReasoning, ItemIds::kRandom, "resp_1", 0);
  const std::string message = output_item_id(ItemKind::kMessage, ItemIds::kRandom, "resp_1", 0);
  const std::string again = output_item_id(ItemKind::kMessage, ItemIds::kRandom, "resp_1", 0);
  EXPECT_TRUE(reasoning.starts_with("rsn_")) << reasoning;
  EXPECT_TRUE(message.starts_with("msg_")) << message;
  EXPECT_EQ(reasoning.size(), 4u + 32u);
  EXPECT_EQ(message.size(), 4u + 32u);
  EXPECT_EQ(message.find("resp_1"), std::string::npos);
  EXPECT_NE(message, again);
}

}  // namespace
}  // namespace morlith::translate
