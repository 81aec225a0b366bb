/*
 * Tests the helpers that reshape a request before it becomes a chat call. They cover detecting an
 * image in the newest input item, cutting image payloads out of message content, joining function
 * tool names, and masking credentials in tool definitions. Each table-driven test loops over cases
 * with SCOPED_TRACE so a failure names its input.
 */
#include "responses/chat_prep.hpp"

#include <gtest/gtest.h>

#include "responses/request_text.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace morlith::responses {
namespace {

// A string input counts when it holds a data:image URL. Image parts count whatever their URL
// scheme, while a text part that merely mentions a data URL does not. An earlier image is ignored
// once a later item follows, and a bare string element or a null content with a stray image_url
// does not count.
TEST(NewestInputHasImage, OnlyTheLastItemCounts) {
  struct Case {
    std::string_view input;
    bool want;
  };
  const Case cases[] = {
      {R"("see data:image/png;base64,AA")", true},
      {R"("plain")", false},
      {"[]", false},
      {R"([{"role":"user","content":[{"type":"input_image","image_url":"data:image/png;base64,AA"}]}])", true},
      {R"([{"role":"user","content":[{"type":"image_url","image_url":{"url":"https://x"}}]}])", true},
      {R"([{"role":"user","content":[{"type":"input_text","text":"data:image/png"}]}])", false},
      {R"([{"role":"user","content":"data:image/png;base64,AA"}])", true},
      {R"([{"role":"user","content":[{"type":"input_image","image_url":"data:image/png;base64,AA"}]},)"
       R"({"role":"user","content":"and now text"}])",
       false},
      {R"([{"type":"input_image","image_url":"https://x"}])", true},
      {R"([{"role":"user","content":null,"image_url":"x"}])", false},
      {R"(["data:image/png"])", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    // Only the input member varies; it is wrapped in a minimal request body and decoded, so the
    // helper sees the parsed input.
    EXPECT_EQ(newest_input_has_image(req(std::string(R"({"model":"m","input":)") + std::string(c.input) + "}").input),
              c.want);
  }
}

TEST(StripImagePayloads, CutsDataUrlsAndFlattensPartLists) {
  struct Case {
    std::string_view content;  // JSON text
    std::string_view want;
  };
  const Case cases[] = {
      {R"("  look at this: data:image/png;base64,AAAA more")", R"("look at this:")"},
      {"\"\u3000\u56fe\u7247\u3000data:image/png;base64,AAAA\"", "\"\u56fe\u7247\""},
      {R"("no image here")", R"("no image here")"},
      {R"([{"type":"text","text":"a"},{"type":"image_url","image_url":{"url":"data:image/png;base64,AA"}},{"type":"text","text":"b"}])",
       R"("ab")"},
      {R"([{"type":"image_url","image_url":{"url":"https://x"}}])", R"("")"},
      {R"([{"type":"text","text":5},{"type":"input_text","text":"z"}])", R"("")"},
      {"42", "42"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    // A second message with no content at all checks that the helper leaves absent content absent.
    std::vector<ChatMessage> messages(1);
    messages[0].role = "user";
    messages[0].content = *json::parse(c.content);
    // Every optional member is set to nullopt explicitly, so this message carries no content,
    // reasoning, tool calls, tool call id or name.
    messages.push_back(ChatMessage{.role = "assistant", .content = std::nullopt, .reasoning_content = std::nullopt,
                                   .tool_calls = std::nullopt, .tool_call_id = std::nullopt, .name = std::nullopt});
    strip_image_payloads(messages);
    EXPECT_EQ(json::to_string(*messages[0].content), c.want);
    EXPECT_FALSE(messages[1].content.has_value());
  }
}

TEST(FunctionToolNames, JoinsNamesOfFunctionTools) {
  std::vector<ChatTool> tools = {ChatTool::of(json::Value{{"type", "function"}, {"function", {{"name", "a"}}}}),
                                 ChatTool::of(json::Value{{"type", "function"}, {"function", {{"name", 1}}}}),
                                 ChatTool::of(json::Value{{"type", "web_search"}}),
                                 ChatTool::of(json::Value{{"type", "function"}, {"function", {{"name", "b"}}}})};
  // The non-string name and the web_search tool are skipped, and the remaining names are joined
  // with ", " in order. An empty list gives an empty string.
  EXPECT_EQ(function_tool_names(tools), "a, b");
  EXPECT_EQ(function_tool_names({}), "");
}

TEST(RedactToolSecrets, HidesAuthorizationAndHeadersAtAnyDepth) {
  std::vector<json::Value> tools = {
      *json::parse(R"({"type":"mcp","server_label":"gh","authorization":"Bearer ghp_secret",)"
                   R"("headers":{"X-Key":"k1"},"nested":[{"Authorization":"t2"}]})"),
      *json::parse(R"({"type":"function","name":"f"})")};
  // Any member named authorization (in any letter case) or headers is replaced whole by
  // "[redacted]", at any depth including inside arrays, while every other member is copied
  // through.
  const std::string text = json::to_string(redact_tool_secrets(tools));
  EXPECT_EQ(text,
            R"([{"authorization":"[redacted]","headers":"[redacted]","nested":[{"Authorization":"[redacted]"}],)"
            R"("server_label":"gh","type":"mcp"},{"name":"f","type":"function"}])");
  EXPECT_EQ(tools[0]["authorization"], "Bearer ghp_secret");  // the request itself is untouched
}

}  // namespace
}  // namespace morlith::responses
