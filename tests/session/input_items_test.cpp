#include "session/input_items.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "json/writer.hpp"

namespace morlith {
namespace {

// A plain-text input is kept as its text; read back, it is the one user
// message the gateway lists for such an input, with the same id each time.
TEST(InputItems, PlainTextReadsAsItsUserMessage) {
  const InputItems items = InputItems::from_text("say \"hi\"");
  ASSERT_NE(items.text(), nullptr);
  EXPECT_EQ(*items.text(), "say \"hi\"");
  EXPECT_TRUE(items.held().empty());

  const std::vector<json::Value> list = items.list();
  ASSERT_EQ(list.size(), 1u);
  const std::string id = list[0]["id"].get<std::string>();
  ASSERT_EQ(id.size(), 37u) << id;
  EXPECT_EQ(id.substr(0, 5), "item_");
  EXPECT_TRUE(std::all_of(id.begin() + 5, id.end(), [](char c) { return std::isxdigit(c) && !std::isupper(c); })) << id;
  EXPECT_EQ(json::to_string(list[0]),
            R"({"content":[{"text":"say \"hi\"","type":"input_text"}],"id":")" + id +
                R"(","role":"user","type":"message"})");
  EXPECT_EQ(items.list(), list);  // the id is fixed once
  EXPECT_NE(InputItems::from_text("x").list()[0]["id"], list[0]["id"]);
}

TEST(InputItems, AListIsHeldAsItIs) {
  const std::vector<json::Value> list = {json::Value{{"id", "a"}}, json::Value(1)};
  const InputItems items(list);
  EXPECT_EQ(items.text(), nullptr);
  EXPECT_EQ(items.held(), list);
  EXPECT_EQ(items.list(), list);
  EXPECT_TRUE(InputItems().list().empty());
}

}  // namespace
}  // namespace morlith
