/*
 * Checks collect_value_text, which appends to a caller's vector the strings found in a JSON value.
 * It takes bare strings and the string values of "text" and "content" members, descending through
 * nested arrays and objects. Other keys, numbers, booleans and nulls give nothing. A second test
 * nests 100000 levels to show depth does not exhaust the call stack.
 */
#include <gtest/gtest.h>

#include "json/reader.hpp"
#include "tokenizer/value_text.hpp"

namespace morlith {
namespace {

TEST(CollectValueText, GathersStringsTextsAndContentsInDocumentOrder) {
  struct Case {
    std::string json;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {R"([1,"a",{"text":"b","content":[{"text":"c"},"d"]},null])", {"a", "b", "c", "d"}},
      {R"({"content":"y","text":"x"})", {"x", "y"}},
      {R"({"type":"message","role":"user","content":[{"type":"input_text","text":"t"},)"
       R"({"type":"input_image","image_url":"data:..."}]})",
       {"t"}},
      {R"({"text":5,"content":{"text":"inner","content":null}})", {"inner"}},
      {R"({"name":"n","arguments":"{}","output":"o"})", {}},
      {R"("plain")", {"plain"}},
      {R"([true,2.5,null,[],{}])", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto value = json::parse(c.json);
    ASSERT_TRUE(value.has_value());
    // The vector starts non-empty to show the function appends and leaves earlier entries alone.
    std::vector<std::string> out{"kept"};
    collect_value_text(*value, out);
    std::vector<std::string> want{"kept"};
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(out, want);
  }
}

TEST(CollectValueText, DeepNestingNeedsNoStack) {
  json::Value root = json::Value::object();
  json::Value* at = &root;
  for (int i = 0; i < 100000; ++i) {
    // The assignment returns the new array, and `at` moves to the object just pushed, so each pass
    // nests one "content" level deeper.
    json::Value& list = (*at)["content"] = json::Value::array();
    list.push_back(json::Value::object());
    at = &list.back();
  }
  (*at)["text"] = "deep";
  std::vector<std::string> out;
  collect_value_text(root, out);
  // Only the innermost text comes out, because every outer level holds nothing but "content".
  EXPECT_EQ(out, std::vector<std::string>{"deep"});
}

}  // namespace
}  // namespace morlith
