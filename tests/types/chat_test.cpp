/*
 * Checks how chat requests and messages turn into JSON and back. The serialize tests compare the
 * whole output byte for byte, which pins key order, number format and which optional members
 * appear. The decode test reads a message through a json::Reader, requires the reader to finish as
 * well, and then writes the message back to show which members survived. Rejected inputs are
 * compared by their full error text, including line and column.
 */
#include "types/chat.hpp"

#include <gtest/gtest.h>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace morlith {
namespace {

// Sets only role and content, so a serialized user message carries just those two keys.
ChatMessage user(std::string text) {
  ChatMessage m;
  m.role = "user";
  m.content = std::move(text);
  return m;
}

// The request is a streamed one-line chat: thinking and stream_options are written after stream,
// and thinking's object comes out as given.
TEST(ChatRequestSerialize, StreamedOneLineRequestIsByteExact) {
  ChatRequest req;
  req.model = "m";
  req.messages.push_back(user("hi"));
  req.stream = true;
  req.thinking = json::Value{{"type", "disabled"}};
  req.stream_options = StreamOptions{true};
  EXPECT_EQ(req.serialize(),
            R"({"model":"m","messages":[{"role":"user","content":"hi"}],"stream":true,)"
            R"("thinking":{"type":"disabled"},"stream_options":{"include_usage":true}})");
  // A second serialize must match the first, so serializing leaves the request unchanged.
  EXPECT_EQ(req.serialize(), req.serialize());
}

TEST(ChatRequestSerialize, EveryFieldInDeclaredOrder) {
  ChatRequest req;
  req.model = "up";
  req.tools.push_back(ChatTool::of(json::Value{{"type", "function"}, {"function", {{"name", "f"}}}}));
  req.temperature = 1.0;
  req.top_p = 0.95;
  req.max_tokens = 100;
  req.stream = false;
  req.reasoning_effort = "high";
  req.thinking = json::Value{{"type", "enabled"}};
  req.tool_choice = "auto";
  req.parallel_tool_calls = true;
  req.response_format = json::Value{{"type", "json_object"}};
  req.user = "u";
  req.web_search_options = json::Value{{"search_context", {{"cache_control", {{"type", "ephemeral"}}}}}};
  EXPECT_EQ(req.serialize(),
            R"({"model":"up","messages":[],"tools":[{"function":{"name":"f"},"type":"function"}],)"
            R"("temperature":1.0,"top_p":0.95,"max_tokens":100,"stream":false,"reasoning_effort":"high",)"
            R"("thinking":{"type":"enabled"},"tool_choice":"auto","parallel_tool_calls":true,)"
            R"("response_format":{"type":"json_object"},"user":"u",)"
            R"("web_search_options":{"search_context":{"cache_control":{"type":"ephemeral"}}}})");
}

// Members left unset are omitted, but a tool_calls that holds an empty vector is still written as
// [].
TEST(ChatRequestSerialize, MessagesWriteOnlyPresentFields) {
  ChatRequest req;
  req.model = "m";
  ChatMessage call;
  call.role = "assistant";
  call.reasoning_content = "why";
  call.tool_calls = std::vector<json::Value>{json::Value{{"id", "c1"}, {"type", "function"}}};
  req.messages.push_back(call);
  ChatMessage empty_calls;
  empty_calls.role = "assistant";
  empty_calls.tool_calls.emplace();
  req.messages.push_back(empty_calls);
  ChatMessage tool;
  tool.role = "tool";
  tool.content = "out";
  tool.tool_call_id = "c1";
  tool.name = "f";
  req.messages.push_back(tool);
  req.messages.push_back(user(std::string("a\n\"\xC3\xA9\x1f", 6)));
  EXPECT_EQ(req.serialize(),
            R"({"model":"m","messages":[)"
            R"({"role":"assistant","reasoning_content":"why","tool_calls":[{"id":"c1","type":"function"}]},)"
            R"({"role":"assistant","tool_calls":[]},)"
            R"({"role":"tool","content":"out","tool_call_id":"c1","name":"f"},)"
            "{\"role\":\"user\",\"content\":\"a\\n\\\"\xC3\xA9\\u001f\"}],\"stream\":false}");
}

// Each case is decoded and then either written back or matched against its error. In the error
// cases the column is the byte just past the offending token: in {"role":"a","role":"b"}, the text
// up to the repeated key's closing quote is 18 bytes long.
TEST(ChatMessageDecode, ReadsAndRejects) {
  struct Case {
    std::string_view in;
    std::string_view error;  // empty: decodes
    std::string_view rewritten;
  };
  // The cases show that null members and unknown ones such as annotations are dropped. Array
  // content is kept as is. In the positional six-element form, the fourth element [] comes back as
  // tool_calls.
  const Case cases[] = {
      {R"({"role":"assistant","content":null,"annotations":[]})", "", R"({"role":"assistant"})"},
      {R"({"role":"tool","content":[{"type":"text"}],"tool_calls":null,"name":"n"})", "",
       R"({"role":"tool","content":[{"type":"text"}],"name":"n"})"},
      {R"(["user","hi",null,[],null,null])", "", R"({"role":"user","content":"hi","tool_calls":[]})"},
      {"{}", "missing field `role` at line 1 column 2", ""},
      {R"({"role":"a","role":"b"})", "duplicate field `role` at line 1 column 18", ""},
      {R"({"role":"a","name":5})", "invalid type: integer `5`, expected a string at line 1 column 20", ""},
      {R"({"role":"a","tool_calls":{}})", "invalid type: map, expected a sequence at line 1 column 25", ""},
      {R"(["user"])", "invalid length 1, expected struct ChatMessage with 6 elements at line 1 column 8", ""},
      {"7", "invalid type: integer `7`, expected struct ChatMessage at line 1 column 1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    json::Reader r(c.in);
    ChatMessage m;
    // Success needs both the decode and the reader's finish call, and either failure leaves its
    // message in r.error().
    const bool ok = ChatMessage::decode(r, m) && r.finish();
    if (c.error.empty()) {
      ASSERT_TRUE(ok) << r.error().to_string();
      std::string out;
      json::Writer w(out);
      m.serialize(w);
      EXPECT_EQ(out, c.rewritten);
    } else {
      ASSERT_FALSE(ok);
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
}

}  // namespace
}  // namespace morlith
