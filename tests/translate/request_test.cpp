/*
 * Tests to_chat_request, which turns a decoded Responses request, prior chat messages and a
 * SessionStore of remembered reasoning into a ChatTranslation. A ChatTranslation holds the
 * upstream chat request, whether it carries images, the places of messages that are not the
 * request's own, and the calls offered. Most cases compare the serialized chat request with text
 * built by the builders below. run also checks the exact info lines logged when orphan tool
 * messages or unanswered calls are dropped. Other tests cover model mapping, tool search and
 * namespaced tools, reasoning taken from sent-back items or the store, references resolved
 * beforehand, and the marks that tie messages to the items they carry.
 */
#include "translate/request.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "json/writer.hpp"
#include "support/json_text.hpp"
#include "support/log_capture.hpp"
#include "translate/blocking_reply.hpp"
#include "translate/chat_form.hpp"
#include "translate/item_references.hpp"

namespace morlith::translate {
namespace {


// A body that does not decode records a failure and yields an empty request, so the case still
// runs and fails on its comparison instead of stopping the test.
ResponsesRequest decode(std::string_view body) {
  auto req = ResponsesRequest::decode(body);
  if (!req) {
    ADD_FAILURE() << "bad test request: " << req.error().to_string() << "\n" << body;
    return {};
  }
  return *req;
}

// Only gpt-x is mapped, to up-x, as the RequestFields case expects; every other model name, such
// as m, passes through unchanged.
const ModelMap kModelMap = {{"gpt-x", "up-x"}};

// By default: no reasoning remembered, no prior messages, and the Chinese thinking texts off.
ChatTranslation translate(std::string_view body, bool chinese = false, const SessionStore& store = SessionStore(),
                          std::vector<ChatMessage> prior = {}) {
  return to_chat_request(decode(body), std::move(prior), store, kModelMap, chinese);
}

// ---- builders of the request and the expected chat text ----

std::string with_items(const std::string& items) { return R"({"model":"m","input":[)" + items + "]}"; }

// A function_call item for f with empty-object arguments; paired with call(), it gives the chat
// form of the same call.
std::string fc(const std::string& id) {
  return R"({"type":"function_call","call_id":")" + id + R"(","name":"f","arguments":"{}"})";
}
// The output text is "ok-" plus the call id, so tool() can rebuild the tool message without being
// told the text.
std::string fo(const std::string& id) {
  return R"({"type":"function_call_output","call_id":")" + id + R"(","output":"ok-)" + id + R"("})";
}
// A chat tool_calls entry, its members in the order the serializer writes them, since the cases
// compare text.
std::string call(const std::string& id) {
  return R"({"function":{"arguments":"{}","name":"f"},"id":")" + id + R"(","type":"function"})";
}
// An assistant message with tool calls and no content member.
std::string asst(std::initializer_list<std::string> ids) {
  std::string calls;
  for (const std::string& id : ids) calls += (calls.empty() ? "" : ",") + call(id);
  return R"({"role":"assistant","tool_calls":[)" + calls + "]}";
}
std::string tool(const std::string& id) {
  return R"({"role":"tool","content":"ok-)" + id + R"(","tool_call_id":")" + id + R"("})";
}
// The assistant's text as an output message item, and the assistant
// message of a turn with that text and calls.
std::string answer_text(const std::string& text) {
  return R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":")" + text + R"("}]})";
}
// Writes content even for an empty text, and leaves out tool_calls when no ids are given; for
// example asst("t3", {}) gives {"role":"assistant","content":"t3"}.
std::string asst(const std::string& text, std::initializer_list<std::string> ids) {
  std::string calls;
  for (const std::string& id : ids) calls += (calls.empty() ? "" : ",") + call(id);
  return R"({"role":"assistant","content":")" + text + R"(")" + (calls.empty() ? "" : R"(,"tool_calls":[)" + calls + "]") + "}";
}
// The expected chat text: stream false and thinking disabled appear when the request asks for
// neither, and tail adds members after them.
std::string chat(const std::string& messages, const std::string& tail = "") {
  return R"({"model":"m","messages":[)" + messages + R"(],"stream":false,"thinking":{"type":"disabled"})" + tail +
         "}";
}

struct RequestCase {
  const char* name;
  std::string request;
  std::string want;
  int dropped = 0;  // the count of the orphan tool message line; 0: no line
  bool has_images = false;
  int unanswered = 0;  // the count of the unanswered call line; 0: no line
};

void run(const std::vector<RequestCase>& cases, bool chinese = false) {
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Captures info lines for the morlith target; the comparison below is exact, so any unexpected
    // info line fails the case.
    testing_support::LogCapture logs("morlith=info");
    ChatTranslation t = translate(c.request, chinese);
    EXPECT_EQ(t.request.serialize(), c.want);
    EXPECT_EQ(t.has_images, c.has_images);
    std::string want_log;
    // The orphan line is expected before the unanswered line when both appear.
    if (c.dropped) {
      want_log += "INFO morlith::translate: dropped " + std::to_string(c.dropped) +
                  " orphan tool message(s) before upstream translation\n";
    }
    if (c.unanswered) {
      want_log += "INFO morlith::translate: dropped " + std::to_string(c.unanswered) +
                  " unanswered tool call(s) before upstream translation\n";
    }
    EXPECT_EQ(logs.text(), want_log);
  }
}

TEST(ToChatRequest, SystemTextAndPlainInput) {
  // The system member is used only when instructions are absent: even empty instructions win over
  // it and add no message. A data URL in a plain string input stays text.
  run({
      {"text input alone", R"({"model":"m","input":"hi"})", chat(R"({"role":"user","content":"hi"})")},
      {"instructions win over system", R"({"model":"m","input":"hi","instructions":"A","system":"B"})",
       chat(R"({"role":"system","content":"A"},{"role":"user","content":"hi"})")},
      {"an empty system adds no message", R"({"model":"m","input":"","system":""})",
       chat(R"({"role":"user","content":""})")},
      {"empty instructions add no second system message",
       R"({"model":"m","instructions":"","input":[{"role":"developer","content":"rules"},{"role":"user","content":"hi"}]})",
       chat(R"({"role":"system","content":"rules"},{"role":"user","content":"hi"})")},
      {"empty instructions still win over system", R"({"model":"m","input":"hi","instructions":"","system":"B"})",
       chat(R"({"role":"user","content":"hi"})")},
      {"a data URL in text input is no image", R"({"model":"m","input":"see data:image/png;base64,AAAA"})",
       chat(R"({"role":"user","content":"see data:image/png;base64,AAAA"})")},
      {"empty item list", with_items(""), chat("")},
      {"no input member", R"({"model":"m"})", chat("")},
  });
}

TEST(ToChatRequest, FunctionCallGroupsAndOrphans) {
  // Consecutive calls form one assistant message, and their outputs follow as tool messages in the
  // order they came. A call with no output is dropped and counted as unanswered, unless it ends
  // the input, where it stays pending. An output with no call is dropped as an orphan. For
  // example, c1, c2 answered only by c1 keeps c1 and logs one unanswered call. A boolean success
  // false prefixes "[FAILED] ", while the text "false" does not.
  run({
      {"c1,c2 answered by c2,c1", with_items(fc("c1") + "," + fc("c2") + "," + fo("c2") + "," + fo("c1")),
       chat(asst({"c1", "c2"}) + "," + tool("c2") + "," + tool("c1"))},
      {"a message after an unanswered call", with_items(fc("c1") + R"(,{"type":"message","role":"user","content":"next"})"),
       chat(R"({"role":"user","content":"next"})"), 0, false, 1},
      {"a pending call at the end", with_items(fc("c1")), chat(asst({"c1"}))},
      {"an answer without a call", with_items(fo("c9")), chat(""), 1},
      {"c1,c2 answered only by c1: c2 goes", with_items(fc("c1") + "," + fc("c2") + "," + fo("c1")),
       chat(asst({"c1"}) + "," + tool("c1")), 0, false, 1},
      {"two calls answered nowhere count twice",
       with_items(fc("c1") + "," + fc("c2") + R"(,{"type":"message","role":"user","content":"next"})"),
       chat(R"({"role":"user","content":"next"})"), 0, false, 2},
      {"a stray answer inside the run", with_items(fc("c1") + "," + fo("c7") + "," + fo("c1")),
       chat(asst({"c1"}) + "," + tool("c1")), 1},
      {"repeated answers all stay", with_items(fc("c1") + "," + fo("c1") + "," + fo("c1")),
       chat(asst({"c1"}) + "," + tool("c1") + "," + tool("c1"))},
      {"an unanswered call and an answer to no call are counted apart",
       with_items(fc("c1") + R"(,{"type":"message","role":"user","content":"u"},)" + fo("c9")),
       chat(R"({"role":"user","content":"u"})"), 1, false, 1},
      {"two groups, the first interrupted",
       with_items(fc("c1") + R"(,{"type":"message","role":"user","content":"u"},)" + fc("c2") + "," + fo("c2")),
       chat(R"({"role":"user","content":"u"},)" + asst({"c2"}) + "," + tool("c2")), 0, false, 1},
      {"a pending call followed by a stray answer", with_items(fc("c1") + "," + fo("c2")), chat(asst({"c1"})), 1},
      {"a call without members", with_items(R"({"type":"function_call"})"),
       chat(R"({"role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":""},"id":"","type":"function"}]})")},
      {"non-string members fall back",
       with_items(R"({"type":"function_call","call_id":5,"name":null,"arguments":{"a":1}})"),
       chat(R"({"role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":""},"id":"","type":"function"}]})")},
      {"failed and other success values",
       with_items(fc("c1") + "," + fc("c2") +
                  R"(,{"type":"function_call_output","call_id":"c1","output":"boom","success":false})"
                  R"(,{"type":"mcp_tool_call_output","call_id":"c2","output":"fine","success":"false"})"),
       chat(asst({"c1", "c2"}) + R"(,{"role":"tool","content":"[FAILED] boom","tool_call_id":"c1"})"
                                 R"(,{"role":"tool","content":"fine","tool_call_id":"c2"})")},
      {"every tool-output type answers",
       with_items(fc("a") + "," + fc("b") + "," + fc("c") + "," + fc("d") + "," + fc("e") +
                  R"(,{"type":"function_call_output","call_id":"a","output":"1"})"
                  R"(,{"type":"mcp_tool_call_output","call_id":"b","output":"2"})"
                  R"(,{"type":"computer_call_output","call_id":"c","output":"3"})"
                  R"(,{"type":"custom_tool_call_output","call_id":"d","output":"4"})"
                  R"(,{"type":"tool_search_output","call_id":"e","output":"5"})"),
       chat(asst({"a", "b", "c", "d", "e"}) + R"(,{"role":"tool","content":"1","tool_call_id":"a"})"
                                              R"(,{"role":"tool","content":"2","tool_call_id":"b"})"
                                              R"(,{"role":"tool","content":"3","tool_call_id":"c"})"
                                              R"(,{"role":"tool","content":"4","tool_call_id":"d"})"
                                              R"(,{"role":"tool","content":"5","tool_call_id":"e"})")},
  });
}

// The assistant's side of a turn is one message, its text and its calls
// in either order (as clients send it back when the model wrote before it
// called), and each tool message follows the message of its call wherever
// it came: a call or an output drops only when its partner is nowhere.
TEST(ToChatRequest, OneAssistantMessagePerTurnWithItsToolMessages) {
  // The user's message and the following one frame each case, so the assistant turn between them
  // is what varies.
  const std::string user = R"({"role":"user","content":"please run h"})";
  const std::string next = R"({"role":"user","content":"and now?"})";
  // Text and calls of one turn merge into one assistant message wherever the text stands; a second
  // text starts a new assistant message. An output before its call, or after a user message, still
  // follows its call. When c1 is called twice, the first call goes unanswered and the output
  // answers the later one.
  run({
      {"text between a call and its output", with_items(user + "," + fc("c1") + "," + answer_text("Let me run it.") + "," + fo("c1") + "," + next),
       chat(user + "," + asst("Let me run it.", {"c1"}) + "," + tool("c1") + "," + next)},
      {"text before the call", with_items(user + "," + answer_text("Let me run it.") + "," + fc("c1") + "," + fo("c1") + "," + next),
       chat(user + "," + asst("Let me run it.", {"c1"}) + "," + tool("c1") + "," + next)},
      {"turns of a tool loop",
       with_items(user + "," + fc("c1") + "," + fo("c1") + "," + answer_text("t2") + "," + fc("c2") + "," + fo("c2") + "," +
                  answer_text("t3") + "," + next),
       chat(user + "," + asst({"c1"}) + "," + tool("c1") + "," + asst("t2", {"c2"}) + "," + tool("c2") + "," +
            asst("t3", {}) + "," + next)},
      {"text between two calls", with_items(fc("c1") + "," + answer_text("t") + "," + fc("c2") + "," + fo("c2") + "," + fo("c1")),
       chat(asst("t", {"c1", "c2"}) + "," + tool("c2") + "," + tool("c1"))},
      {"a second text starts the next turn",
       with_items(answer_text("t1") + "," + fc("c1") + "," + answer_text("t2") + "," + fo("c1")),
       chat(asst("t1", {"c1"}) + "," + tool("c1") + "," + asst("t2", {}))},
      {"an output after a message of the user", with_items(fc("c1") + "," + next + "," + fo("c1")),
       chat(asst({"c1"}) + "," + tool("c1") + "," + next)},
      {"an output before its call", with_items(fo("c1") + "," + fc("c1")), chat(asst({"c1"}) + "," + tool("c1"))},
      {"the text stays when its call goes", with_items(user + "," + answer_text("t") + "," + fc("c1") + "," + next),
       chat(user + "," + asst("t", {}) + "," + next), 0, false, 1},
      {"an empty text adds nothing to calls", with_items(answer_text("") + "," + fc("c1") + "," + fo("c1")),
       chat(asst({"c1"}) + "," + tool("c1"))},
      {"a call made twice: the output goes to the later one",
       with_items(fc("c1") + "," + next + "," + fc("c1") + "," + fo("c1")),
       chat(next + "," + asst({"c1"}) + "," + tool("c1")), 0, false, 1},
  });
}

// The gateway's own local calls, sent back with their outputs, are the
// model's calls again (under the names the model called them by) with the
// outputs as tool messages; a screenshot travels as its placeholder.
TEST(ToChatRequest, LocalCallItemsGoBackAsTheModelsCalls) {
  const std::string user = R"({"role":"user","content":"please echo"})";
  const std::string next = R"({"role":"user","content":"what did the tool say"})";
  const std::string mcp_call =
      R"({"type":"mcp_tool_call","id":"mcp_m","call_id":"m","server_label":"everything","name":"echo",)"
      R"("arguments":"{\"message\":\"hi\"}","status":"completed"})";
  const std::string mcp_output =
      R"({"type":"mcp_tool_call_output","id":"mcpout_m","call_id":"m","status":"completed",)"
      R"("output":{"content":[{"type":"text","text":"Echo: hi"}]}})";
  const std::string computer_call =
      R"({"type":"computer_call","id":"cc_k","call_id":"k","action":{"type":"screenshot"},"status":"completed"})";
  const std::string computer_output =
      R"({"type":"computer_call_output","id":"ccout_k","call_id":"k","status":"completed",)"
      R"("output":{"screenshot":"data:image/png;base64,AAAA","url":"about:blank"}})";
  // The MCP call goes back as a local_mcp_call whose arguments wrap the server label, the tool
  // name and the parsed arguments object; the output object becomes the tool message's JSON text.
  const std::string mcp_chat_call =
      R"({"function":{"arguments":"{\"arguments\":{\"message\":\"hi\"},\"server_label\":\"everything\",\"tool\":\"echo\"}",)"
      R"("name":"local_mcp_call"},"id":"m","type":"function"})";
  // The output's content array is written back as JSON text, its members in the serializer's
  // order.
  const std::string mcp_tool_message =
      R"({"role":"tool","content":"{\"content\":[{\"text\":\"Echo: hi\",\"type\":\"text\"}]}","tool_call_id":"m"})";
  // The screenshot output becomes a placeholder whose 4B matches the four characters of the base64
  // text AAAA. Arguments that are not JSON ("{oops") pass through as given, under the name already
  // written. A computer call with no output is dropped and counted as unanswered.
  run({
      {"an MCP call and its output", with_items(user + "," + mcp_call + "," + mcp_output + "," + next),
       chat(user + R"(,{"role":"assistant","tool_calls":[)" + mcp_chat_call + "]}," + mcp_tool_message + "," + next)},
      {"a computer action and its screenshot", with_items(user + "," + computer_call + "," + computer_output + "," + next),
       chat(user +
            R"(,{"role":"assistant","tool_calls":[{"function":{"arguments":"{\"type\":\"screenshot\"}","name":"local_computer"},)"
            R"("id":"k","type":"function"}]},{"role":"tool","content":"[image omitted: image/png base64 4B]","tool_call_id":"k"},)" +
            next)},
      {"with a function call and the text of the same turn",
       with_items(user + "," + answer_text("Running both.") + "," + fc("c1") + "," + mcp_call + "," + mcp_output + "," +
                  fo("c1") + "," + next),
       chat(user + R"(,{"role":"assistant","content":"Running both.","tool_calls":[)" + call("c1") + "," + mcp_chat_call +
            "]}," + mcp_tool_message + "," + tool("c1") + "," + next)},
      {"a call the blocking reply passed on unread",
       with_items(R"({"type":"mcp_tool_call","call_id":"p","name":"local_mcp_call","arguments":"{oops"},)"
                  R"({"type":"mcp_tool_call_output","call_id":"p","status":"failed",)"
                  R"("output":{"error":{"message":"no server","type":"mcp_executor_error"}}})"),
       chat(R"({"role":"assistant","tool_calls":[{"function":{"arguments":"{oops","name":"local_mcp_call"},"id":"p","type":"function"}]},)"
            R"({"role":"tool","content":"{\"error\":{\"message\":\"no server\",\"type\":\"mcp_executor_error\"}}","tool_call_id":"p"})")},
      {"a call whose output is nowhere", with_items(user + "," + computer_call + "," + next), chat(user + "," + next), 0, false, 1},
  });
}

// A client's tool search reaches the model as its call of `tool_search`
// and a tool message naming the tools loaded, which the model is offered
// with the request's own (converted by the same rules, the first tool of a
// name kept: a loaded tool of the name of one of the request's own is
// offered as the request's copy, and named); a call of a namespace's tool goes back under
// the name the upstream was offered. A hosted tool search's pair stays out, and so do
// its tools.
TEST(ToChatRequest, ClientToolSearchAndNamespacedCalls) {
  // Builds a request with the client's own f, a client tool search, a search call and an output
  // loading a namespace tool and a second f, then a call of the namespace's echo and its output.
  // Only the two items' execution member varies.
  const auto request = [](std::string_view execution) {
    return std::string(R"({"model":"m","tools":[{"type":"function","name":"f","description":"mine"},)"
                       R"({"type":"tool_search","execution":"client"}],"input":[{"role":"user","content":"find echo"},)"
                       R"({"type":"tool_search_call","id":"tsc_1","call_id":"ts1","execution":")") +
           std::string(execution) +
           R"(","arguments":{"query":"echo"},"status":"completed"},)"
           R"({"type":"tool_search_output","id":"tso_1","call_id":"ts1","execution":")" +
           std::string(execution) +
           R"(","status":"completed","tools":[{"type":"namespace","name":"mcp__everything","description":"d",)"
           R"("tools":[{"type":"function","name":"echo","parameters":{"type":"object"}}]},)"
           R"({"type":"function","name":"f","description":"loaded"}]},)"
           R"({"type":"function_call","call_id":"c1","name":"echo","namespace":"mcp__everything",)"
           R"("arguments":"{\"message\":\"hi\"}"},{"type":"function_call_output","call_id":"c1","output":"Echo: hi"}]})";
  };
  // The namespace's echo goes to the upstream under its namespace and name joined by a double
  // underscore, in both cases.
  const std::string echo_call =
      R"({"role":"assistant","tool_calls":[{"function":{"arguments":"{\"message\":\"hi\"}","name":"mcp__everything__echo"},)"
      R"("id":"c1","type":"function"}]},{"role":"tool","content":"Echo: hi","tool_call_id":"c1"})";
  struct Case {
    std::string_view execution;
    std::string messages;
    std::vector<std::string> tools;  // their names, in order
  };
  // With client execution, the search pair becomes a tool_search call and a tool message naming
  // what was loaded, and the loaded echo is offered. The loaded f is named but not offered a
  // second time: the request's own f, described "mine", stays first. With server execution the
  // pair and its tools are left out.
  const Case cases[] = {
      {"client",
       R"([{"role":"user","content":"find echo"},{"role":"assistant","tool_calls":[{"function":)"
       R"({"arguments":"{\"query\":\"echo\"}","name":"tool_search"},"id":"ts1","type":"function"}]},)"
       R"({"role":"tool","content":"Tools loaded: mcp__everything__echo, f","tool_call_id":"ts1"},)" + echo_call + "]",
       {"f", "tool_search", "mcp__everything__echo"}},
      {"server", R"([{"role":"user","content":"find echo"},)" + echo_call + "]", {"f", "tool_search"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.execution);
    testing_support::LogCapture logs("morlith=info");
    const ChatTranslation t = translate(request(c.execution));
    const json::Value sent = testing::json_of(t.request.serialize());
    EXPECT_EQ(json::to_string(sent["messages"]), json::to_string(testing::json_of(c.messages)));
    std::vector<std::string> names;
    for (const json::Value& tool : sent["tools"]) names.push_back(tool["function"]["name"]);
    EXPECT_EQ(names, c.tools);
    EXPECT_EQ(sent["tools"][0]["function"]["description"], "mine");
    // The calls of the tools offered go back as the client offered them.
    EXPECT_TRUE(t.offered_calls.client_tool_search("tool_search"));
    const OfferedCalls::Namespaced* echo = t.offered_calls.namespaced("mcp__everything__echo");
    EXPECT_EQ(echo != nullptr, c.execution == "client");
    if (echo != nullptr) {
      // The namespaced entry keeps the namespace and the tool's own name apart, for the reply to
      // rebuild the client's call.
      EXPECT_EQ(echo->namespace_name + "/" + echo->name, "mcp__everything/echo");
    }
  }
}

// The agents SDK lists a deferred tool in the request's own tools and
// sends it again in the output that loads it: the tool message names every
// function the output loaded, whichever copy of its name the model is
// offered, and says "No tools loaded." only of an output that loads none.
TEST(ToChatRequest, AToolSearchOutputNamesEveryToolItLoaded) {
  // A deferred tool that the request lists among its own tools and the search output loads again.
  const std::string weather =
      R"({"type":"function","name":"weather","defer_loading":true,"parameters":{"type":"object"}})";
  const std::string clock = R"({"type":"function","name":"clock","parameters":{"type":"object"}})";
  struct Case {
    std::string_view name;
    std::string own_tools;  // after the tool search
    std::string loaded;
    std::string_view said;
    std::vector<std::string> offered;
  };
  // The message names each tool loaded once, in load order, even when the request already offers
  // it or the output lists it twice. An empty output gives "No tools loaded.", and the offered
  // list follows the request's own tools first.
  const Case cases[] = {
      {"the request's own copy", "," + weather, weather, "Tools loaded: weather", {"tool_search", "weather"}},
      {"own copy and a new tool", "," + weather, weather + "," + clock, "Tools loaded: weather, clock",
       {"tool_search", "weather", "clock"}},
      {"named twice in one output", "", weather + "," + weather, "Tools loaded: weather",
       {"tool_search", "weather"}},
      {"nothing loaded", "," + weather, "", "No tools loaded.", {"tool_search", "weather"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ChatTranslation t = translate(
        R"({"model":"m","tools":[{"type":"tool_search","execution":"client"})" + c.own_tools +
        R"(],"input":[{"role":"user","content":"weather in Paris?"},)"
        R"({"type":"tool_search_call","call_id":"ts1","execution":"client","arguments":{"query":"weather"}},)"
        R"({"type":"tool_search_output","call_id":"ts1","execution":"client","tools":[)" + c.loaded + "]}]}");
    const json::Value sent = testing::json_of(t.request.serialize());
    // The user's message, the tool_search call and its tool message, with nothing else added.
    ASSERT_EQ(sent["messages"].size(), 3u) << json::to_string(sent);
    EXPECT_EQ(sent["messages"][2]["content"], c.said);
    std::vector<std::string> names;
    for (const json::Value& tool : sent["tools"]) names.push_back(tool["function"]["name"]);
    EXPECT_EQ(names, c.offered);
  }
}

// Every item type of the Responses API's input union that has no Chat
// form, as a client without stored responses sends it back: left out, the
// user's message and the answer around it sent as they are.
TEST(ToChatRequest, ItemsWithoutAChatFormAreLeftOut) {
  const std::string user = R"({"role":"user","content":"q"})";
  const std::string said = R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"a"}]})";
  const std::string around = chat(user + R"(,{"role":"assistant","content":"a"})");
  const char* const items[] = {
      R"({"type":"file_search_call","id":"fs_1","queries":["q"],"status":"completed",)"
      R"("results":[{"file_id":"file_1","filename":"a.txt","score":0.5,"text":"hit"}]})",
      R"({"type":"web_search_call","id":"ws_1","status":"completed","action":{"type":"search","query":"q"}})",
      R"({"type":"tool_search_call","id":"ts_1","call_id":"t","arguments":{"q":"x"},"status":"completed"})",
      R"({"type":"additional_tools","role":"developer","tools":[{"type":"function","name":"g","parameters":{}}]})",
      R"({"type":"configuration_update","id":"cfg_1","reasoning":{"effort":"low"}})",
      R"({"type":"compaction","id":"cmp_1","encrypted_content":"opaque"})",
      R"({"type":"compaction_trigger","id":"ct_1"})",
      R"({"type":"image_generation_call","id":"ig_1","result":"aGk=","status":"completed"})",
      R"({"type":"code_interpreter_call","id":"ci_1","code":"1+1","container_id":"cntr_1",)"
      R"("outputs":[{"type":"logs","logs":"2"}],"status":"completed"})",
      R"({"type":"local_shell_call","id":"ls_1","call_id":"l","action":{"type":"exec","command":["ls"],"env":{}},)"
      R"("status":"completed"})",
      R"({"type":"local_shell_call_output","id":"ls_1","output":"a.txt"})",
      R"({"type":"shell_call","call_id":"s","action":{"commands":["ls"]}})",
      R"({"type":"shell_call_output","call_id":"s","output":[{"stdout":"a.txt","stderr":"",)"
      R"("outcome":{"type":"exit","exit_code":0}}]})",
      R"({"type":"apply_patch_call","call_id":"p","operation":{"type":"delete_file","path":"a.txt"},)"
      R"("status":"completed"})",
      R"({"type":"apply_patch_call_output","call_id":"p","status":"completed","output":"done"})",
      R"({"type":"mcp_list_tools","id":"ml_1","server_label":"s","tools":[{"name":"t","input_schema":{}}]})",
      R"({"type":"mcp_approval_request","id":"mr_1","server_label":"s","name":"t","arguments":"{}"})",
      R"({"type":"mcp_approval_response","approval_request_id":"mr_1","approve":true})",
      R"({"type":"mcp_call","id":"mc_1","server_label":"s","name":"t","arguments":"{}","output":"r"})",
      R"({"type":"custom_tool_call","call_id":"y","name":"grammar","input":"text"})",
      R"({"type":"item_reference","id":"msg_1"})",
      R"({"type":"program","id":"pg_1","call_id":"g","code":"x","fingerprint":"f"})",
      R"({"type":"program_output","id":"po_1","call_id":"g","result":"r","status":"completed"})",
      // A type nobody knows: no role, no content.
      R"({"type":"future_call","id":"fu_1","status":"completed"})",
  };
  // Each item is tried twice, its text doubling as the case name. Placed between a user message
  // and an answer, it should leave just those two messages; placed alone, no messages. No drop
  // line is expected either, so calls among them are not counted as unanswered.
  std::vector<RequestCase> cases;
  for (const char* item : items) {
    cases.push_back({item, with_items(user + "," + item + "," + said), around});
    cases.push_back({item, with_items(item), chat("")});
  }
  run(cases);
}

TEST(ToChatRequest, MessagePath) {
  // Any item with a role or content is read as a message, and a missing content becomes an empty
  // text. Non-string content is written as its JSON text with sorted keys (null as "null"), and
  // developer becomes system. List parts are concatenated ("a" then "b" gives "ab"). Items that
  // are not objects become empty user messages, a role that is not a string falls back to user,
  // and "Tool" keeps its case.
  run({
      {"an item of another type with a role or content",
       with_items(R"({"type":"note","content":"x"},{"type":"note","role":"assistant","text":"y"})"),
       chat(R"({"role":"user","content":"x"},{"role":"assistant","content":""})")},
      {"content of other JSON kinds and the developer role",
       with_items(R"({"type":"message","role":"user","content":null},{"role":"user","content":5},)"
                  R"({"type":"message","role":"developer","content":"rules"},{"role":"user","content":{"b":1,"a":[true]}})"),
       chat(R"({"role":"user","content":"null"},{"role":"user","content":"5"},{"role":"system","content":"rules"},)"
            R"({"role":"user","content":"{\"a\":[true],\"b\":1}"})")},
      {"list content is flattened",
       with_items(R"({"type":"message","role":"user","content":[{"type":"input_text","text":"a"},{"type":"input_text","text":"b"}]})"),
       chat(R"({"role":"user","content":"ab"})")},
      {"assistant output text", with_items(R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"done"}]})"),
       chat(R"({"role":"assistant","content":"done"})")},
      {"items that are not objects, a role that is not a string",
       with_items(R"(5,"text",{"role":7,"content":"x"},{"type":9,"role":"Tool","content":"y"})"),
       chat(R"({"role":"user","content":""},{"role":"user","content":""},{"role":"user","content":"x"},)"
            R"({"role":"Tool","content":"y"})")},
  });
}

// A reasoning item as a client sends it back: summary texts, content texts.
std::string rsn(const std::vector<std::string>& summary, const std::vector<std::string>& content = {}) {
  // Writes each text as a part of the given type, comma-separated inside brackets.
  auto parts = [](const std::vector<std::string>& texts, const char* type) {
    std::string out;
    for (const std::string& t : texts) {
      out += (out.empty() ? "" : ",") + std::string(R"({"type":")") + type + R"(","text":")" + t + R"("})";
    }
    return "[" + out + "]";
  };
  std::string item = R"({"type":"reasoning","id":"rs_1","summary":)" + parts(summary, "summary_text");
  // The content member is written only when content texts are given.
  if (!content.empty()) item += R"(,"content":)" + parts(content, "reasoning_text");
  return item + "}";
}

TEST(ToChatRequest, ReasoningItemsSentBack) {
  const std::string user = R"({"role":"user","content":"q"})";
  const std::string said = R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"a"}]})";
  // Reasoning goes onto the next assistant message or call group, the summary winning over the
  // content. Parts and consecutive items are joined with a blank line, so one, two, three gives
  // "one\n\ntwo\n\nthree". Reasoning is dropped when a user message or a tool output comes next,
  // at the end of the input, or when it has no text.
  run({
      {"before a function call", with_items(user + "," + rsn({"I will run a command."}) + "," + fc("c1") + "," + fo("c1")),
       chat(user + R"(,{"role":"assistant","reasoning_content":"I will run a command.","tool_calls":[)" + call("c1") +
            "]}," + tool("c1"))},
      {"before an assistant message, from the content", with_items(user + "," + rsn({}, {"thought"}) + "," + said),
       chat(user + R"(,{"role":"assistant","content":"a","reasoning_content":"thought"})")},
      {"the summary wins over the content", with_items(rsn({"short"}, {"long"}) + "," + said),
       chat(R"({"role":"assistant","content":"a","reasoning_content":"short"})")},
      {"parts and items in a row are paragraphs", with_items(rsn({"one", "two"}) + "," + rsn({"three"}) + "," + said),
       chat(R"({"role":"assistant","content":"a","reasoning_content":"one\n\ntwo\n\nthree"})")},
      {"before a user message: dropped", with_items(rsn({"mine"}) + "," + user + "," + said),
       chat(user + R"(,{"role":"assistant","content":"a"})")},
      {"before a tool output: dropped",
       with_items(fc("c1") + "," + rsn({"mine"}) + "," + fo("c1") + "," + said),
       chat(asst({"c1"}) + "," + tool("c1") + R"(,{"role":"assistant","content":"a"})")},
      {"at the end: dropped", with_items(user + "," + rsn({"mine"})), chat(user)},
      {"without text: nothing", with_items(user + R"(,{"type":"reasoning","encrypted_content":"x","summary":[]},)" + said),
       chat(user + R"(,{"role":"assistant","content":"a"})")},
  });
}

// Left-out items are passed over as if they were not there.
TEST(ToChatRequest, LeftOutItemsAreNotThere) {
  const std::string user = R"({"role":"user","content":"q"})";
  const std::string said = R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"a"}]})";
  const std::string search = R"({"type":"web_search_call","id":"ws_1","status":"completed"})";
  // The search has no chat form, so the reasoning before it reaches the answer after it, and calls
  // on both sides of it make one group. The custom tool call is left out too, so its output is
  // counted as one orphan.
  run({
      {"reasoning before a search goes to the answer after it",
       with_items(user + "," + rsn({"look it up"}) + "," + search + "," + said),
       chat(user + R"(,{"role":"assistant","content":"a","reasoning_content":"look it up"})")},
      {"calls on either side of a search are one group",
       with_items(user + "," + fc("c1") + "," + search + "," + fc("c2") + "," + fo("c1") + "," + fo("c2")),
       chat(user + "," + asst({"c1", "c2"}) + "," + tool("c1") + "," + tool("c2"))},
      {"the answer to a call left out answers nothing",
       with_items(user + R"(,{"type":"custom_tool_call","call_id":"x","name":"grammar","input":"text"},)" +
                  R"({"type":"custom_tool_call_output","call_id":"x","output":"shot"},)" + said),
       chat(user + R"(,{"role":"assistant","content":"a"})"), 1},
  });
}

// Items named by reference are the stored items, translated as such; the
// pipeline resolves them before it translates.
TEST(ToChatRequest, ItemsNamedByReference) {
  SessionStore store;
  // Builds a stored response holding the given output items.
  auto stored = [](const std::string& id, const std::string& output) {
    return testing::json_of(R"({"id":")" + id + R"(","status":"completed","output":[)" + output + "]}");
  };
  const std::string message = R"({"type":"message","role":"assistant","status":"completed","id":")";
  // resp_1 holds reasoning, a message, a call and one copy of msg_shared; resp_2 holds a later
  // copy of msg_shared with different text.
  store.save_response(
      "resp_1",
      stored("resp_1", R"({"type":"reasoning","id":"rs_1","content":[{"type":"summary_text","text":"why"}],)"
                       R"("summary":[{"type":"summary_text","text":"why"}]},)" +
                           message + R"(msg_1","content":[{"type":"output_text","annotations":[],"text":"cobalt"}]},)" +
                           R"({"type":"function_call","id":"fc_c1","call_id":"c1","name":"f","arguments":"{}","status":"completed"},)" +
                           message + R"(msg_shared","content":[{"type":"output_text","text":"older"}]})"));
  store.save_response("resp_2", stored("resp_2", message + R"(msg_shared","content":[{"type":"output_text","text":"newer"}]})"));
  auto ref = [](const std::string& id) { return R"({"type":"item_reference","id":")" + id + R"("})"; };
  const std::string user = R"({"role":"user","content":"the word is cobalt"})";
  const std::string again = R"({"role":"user","content":"which word?"})";

  struct Case {
    const char* name;
    std::string items;
    std::string want;  // the chat request, or the id that is not found
    bool found = true;
  };
  // An item with only an id is read as a reference, but one with a role, content or even a null
  // type is a message. A reference with no id fails with an empty id, and of two responses holding
  // an id the newer one's item wins.
  const Case cases[] = {
      {"an earlier answer", user + "," + ref("msg_1") + "," + again,
       chat(user + R"(,{"role":"assistant","content":"cobalt"},)" + again)},
      {"reasoning and a call", user + "," + ref("rs_1") + "," + ref("fc_c1") + "," + fo("c1"),
       chat(user + R"(,{"role":"assistant","reasoning_content":"why","tool_calls":[)" + call("c1") + "]}," + tool("c1"))},
      {"an id two responses hold: the newer's item", ref("msg_shared"),
       chat(R"({"role":"assistant","content":"newer"})")},
      {"an id nothing holds", user + "," + ref("msg_none") + "," + again, "msg_none", false},
      {"a reference without an id", R"({"type":"item_reference"})", "", false},
      {"a reference without its type", user + R"(,{"id":"msg_1"},)" + again,
       chat(user + R"(,{"role":"assistant","content":"cobalt"},)" + again)},
      {"an id nothing holds, without the type", R"({"id":"msg_none"})", "msg_none", false},
      {"an id with a role or content is no reference",
       R"({"id":"msg_1","role":"assistant"},{"id":"msg_1","content":"mine"},{"id":"msg_1","type":null})",
       chat(R"({"role":"assistant","content":""},{"role":"user","content":"mine"},{"role":"user","content":""})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResponsesRequest request = decode(with_items(c.items));
    // The translation below is given the same request, so the stored items must already stand in
    // its item list; without them an id-only item would read as an empty user message.
    auto resolved = resolve_item_references(request.input.items(), store);
    ASSERT_EQ(resolved.has_value(), c.found);
    if (!c.found) {
      EXPECT_EQ(resolved.error().id, c.want);
      continue;
    }
    EXPECT_EQ(to_chat_request(request, {}, store, kModelMap, false).request.serialize(), c.want);
  }
}

TEST(ToChatRequest, ImageContent) {
  // Images in message content, whether as parts or as data URLs found in text, set has_images, and
  // a text part that is only a data URL becomes just the image. The detail member is dropped. A
  // data URL in a tool output becomes a placeholder and never counts, and a data URL that is not
  // an image stays text.
  run({
      {"an input_image part",
       with_items(R"({"type":"message","role":"user","content":[{"type":"input_text","text":"look"},)"
                  R"({"type":"input_image","image_url":"https://x/a.png","detail":"high"}]})"),
       chat(R"({"role":"user","content":[{"text":"look","type":"text"},{"image_url":{"url":"https://x/a.png"},"type":"image_url"}]})"),
       0, true},
      {"an image_url part is copied",
       with_items(R"({"role":"user","content":[{"type":"image_url","image_url":{"url":"https://y"}}]})"),
       chat(R"({"role":"user","content":[{"image_url":{"url":"https://y"},"type":"image_url"}]})"), 0, true},
      {"a data URL in text content",
       with_items(R"({"type":"message","role":"user","content":"see data:image/png;base64,AAAA"})"),
       chat(R"({"role":"user","content":[{"text":"see","type":"text"},{"image_url":{"url":"data:image/png;base64,AAAA"},"type":"image_url"}]})"),
       0, true},
      {"a data URL in a text part",
       with_items(R"({"type":"message","role":"user","content":[{"type":"input_text","text":"data:image/png;base64,AAAA"}]})"),
       chat(R"({"role":"user","content":[{"image_url":{"url":"data:image/png;base64,AAAA"},"type":"image_url"}]})"), 0,
       true},
      {"images in tool output never count",
       with_items(fc("c1") + R"(,{"type":"function_call_output","call_id":"c1","output":"data:image/png;base64,AAAA"})"),
       chat(asst({"c1"}) + R"(,{"role":"tool","content":"[image omitted: image/png base64 4B]","tool_call_id":"c1"})")},
      {"a data URL without the image prefix is text",
       with_items(R"({"role":"user","content":"data:text/plain;base64,AAAA"})"),
       chat(R"({"role":"user","content":"data:text/plain;base64,AAAA"})")},
  });
}

TEST(ToChatRequest, RequestFields) {
  const std::string hi = R"({"role":"user","content":"hi"})";
  // The fields mapped: the model through kModelMap, max_output_tokens to max_tokens, effort xhigh
  // to "max", and any reasoning to thinking enabled. stream true adds stream_options with
  // include_usage. store, metadata, truncation, previous_response_id, max_tool_calls, service_tier
  // and the reasoning summary have no chat form. Tools with the same function name keep the first.
  // user is taken from user, else safety_identifier, else prompt_cache_key, an empty user
  // included.
  run({
      {"every copied field",
       R"({"model":"gpt-x","input":"hi","temperature":0.5,"top_p":1,"max_output_tokens":100,"stream":true,)"
       R"("reasoning":{"effort":"xhigh","summary":"auto"},"tool_choice":"required",)"
       R"("parallel_tool_calls":false,"user":"u","store":false,"metadata":{"a":"b"},"truncation":"auto",)"
       R"("previous_response_id":"resp_1","max_tool_calls":2,"service_tier":"flex"})",
       R"({"model":"up-x","messages":[{"role":"user","content":"hi"}],"temperature":0.5,"top_p":1.0,)"
       R"("max_tokens":100,"stream":true,"reasoning_effort":"max","thinking":{"type":"enabled"},)"
       R"("tool_choice":"required","parallel_tool_calls":false,"user":"u",)"
       R"("stream_options":{"include_usage":true}})"},
      {"effort high", R"({"model":"m","input":"hi","reasoning":{"effort":"high"}})",
       R"({"model":"m","messages":[{"role":"user","content":"hi"}],"stream":false,"reasoning_effort":"high","thinking":{"type":"enabled"}})"},
      {"tools deduplicated by function name",
       R"({"model":"m","input":"hi","tools":[{"type":"function","name":"x","parameters":{}},)"
       R"({"type":"function","name":"x","description":"second"},{"type":"function","name":"y"}]})",
       R"({"model":"m","messages":[{"role":"user","content":"hi"}],"tools":[{"function":{"name":"x","parameters":{}},"type":"function"},)"
       R"({"function":{"name":"y"},"type":"function"}],"stream":false,"thinking":{"type":"disabled"}})"},
      {"web search tool", R"({"model":"m","input":"hi","tools":[{"type":"web_search"}]})",
       chat(hi, R"(,"web_search_options":{"search_context":{"cache_control":{"type":"ephemeral"}}})")},
      {"json_schema format with defaults",
       R"({"model":"m","input":"hi","text":{"format":{"type":"json_schema","schema":{"type":"object"}}}})",
       chat(hi, R"(,"response_format":{"json_schema":{"name":"response","schema":{"type":"object"},"strict":false},"type":"json_schema"})")},
      {"json_schema format with its own members",
       R"({"model":"m","input":"hi","text":{"format":{"type":"json_schema","name":"n","strict":true},"verbosity":"low"}})",
       chat(hi, R"(,"response_format":{"json_schema":{"name":"n","schema":{},"strict":true},"type":"json_schema"})")},
      {"json_object format", R"({"model":"m","input":"hi","text":{"format":{"type":"json_object"}}})",
       chat(hi, R"(,"response_format":{"type":"json_object"})")},
      {"text format", R"({"model":"m","input":"hi","text":{"format":{"type":"text"}}})", chat(hi)},
      {"format type not a string", R"({"model":"m","input":"hi","text":{"format":{"type":1}}})", chat(hi)},
      {"user from prompt_cache_key", R"({"model":"m","input":"hi","prompt_cache_key":"k"})", chat(hi, R"(,"user":"k")")},
      {"user from safety_identifier", R"({"model":"m","input":"hi","safety_identifier":"s","prompt_cache_key":"k"})",
       chat(hi, R"(,"user":"s")")},
      {"an empty user counts", R"({"model":"m","input":"hi","user":"","safety_identifier":"s"})",
       chat(hi, R"(,"user":"")")},
  });
}

TEST(ToChatRequest, ToolChoiceInTheChatForm) {
  // A function, a custom tool, a namespace of one tool, and hosted tools with no function form.
  const std::string tools =
      R"("tools":[{"type":"function","name":"f"},{"type":"custom","name":"patcher"},{"type":"file_search"},)"
      R"({"type":"computer_use_preview"},{"type":"mcp","server_label":"docs"},)"
      R"({"type":"namespace","name":"crm","tools":[{"type":"function","name":"lookup"}]}])";
  struct Case {
    const char* choice;
    const char* want;
  };
  // Functions and custom tools named as offered become function choices, and a namespace's tool is
  // found by its dotted or its flat name and sent flat. Every other choice becomes "auto": an
  // unoffered name, a bare namespace, a missing name, a hosted tool, an empty allowed_tools list.
  // allowed_tools with mode required becomes "required".
  const Case cases[] = {
      {R"("none")", R"("none")"},
      {R"("required")", R"("required")"},
      {R"({"type":"function","name":"f"})", R"({"function":{"name":"f"},"type":"function"})"},
      {R"({"type":"custom","name":"patcher"})", R"({"function":{"name":"patcher"},"type":"function"})"},
      {R"({"type":"function","name":"not_offered"})", R"("auto")"},
      // A namespace's tool, named with its namespace or by its flat name.
      {R"({"type":"function","name":"crm.lookup"})", R"({"function":{"name":"crm__lookup"},"type":"function"})"},
      {R"({"type":"function","name":"crm__lookup"})", R"({"function":{"name":"crm__lookup"},"type":"function"})"},
      {R"({"type":"function","name":"crm.missing"})", R"("auto")"},
      {R"({"type":"function","name":"crm"})", R"("auto")"},
      {R"({"type":"function"})", R"("auto")"},
      {R"({"type":"allowed_tools","mode":"required","tools":[{"type":"function","name":"f"}]})", R"("required")"},
      {R"({"type":"allowed_tools","tools":[]})", R"("auto")"},
      {R"({"type":"file_search"})", R"("auto")"},
      {R"({"type":"web_search_preview"})", R"("auto")"},
      {R"({"type":"computer_use_preview"})", R"("auto")"},
      {R"({"type":"mcp","server_label":"docs","name":"lookup"})", R"("auto")"},
      {R"({"type":"image_generation"})", R"("auto")"},
      {R"({"name":"f"})", R"("auto")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.choice);
    ChatTranslation t = translate(R"({"model":"m","input":"hi",)" + tools + R"(,"tool_choice":)" + c.choice + "}");
    ASSERT_TRUE(t.request.tool_choice.has_value());
    EXPECT_EQ(json::to_string(*t.request.tool_choice), c.want);
  }
  // Without a choice the chat request has none.
  EXPECT_FALSE(translate(R"({"model":"m","input":"hi",)" + tools + "}").request.tool_choice.has_value());
}

std::string directive() { return std::string(kReasoningDirective); }
std::string reminder_json() {  // the reminder as it appears inside a JSON string
  // Drops the reminder's last character and writes it as the two-character escape \n, as the
  // serializer writes a newline; the expected text matches only if that last character is a
  // newline.
  std::string r(kReasoningReminder);
  r.pop_back();
  return r + "\\n";
}

TEST(ToChatRequest, ChineseThinking) {
  // Pins the lengths of both texts, so any change to them fails here before the comparisons below.
  EXPECT_EQ(kReasoningDirective.size(), 129u);
  EXPECT_EQ(kReasoningReminder.size(), 46u);
  // With the texts on, the directive is the system message, or goes before the instructions with a
  // blank line between them. The reminder goes before the last user message only, as a new first
  // part when the content is a list, and is left out when there is no user message. With effort
  // low the expected request still has thinking disabled and no reasoning_effort.
  run(
      {
          {"directive alone and the reminder", R"({"model":"m","input":"hi"})",
           chat(R"({"role":"system","content":")" + directive() + R"("},{"role":"user","content":")" +
                reminder_json() + R"(hi"})")},
          {"directive before the instructions", R"({"model":"m","input":"hi","instructions":"A","system":"B"})",
           chat(R"({"role":"system","content":")" + directive() + R"(\n\nA"},{"role":"user","content":")" +
                reminder_json() + R"(hi"})")},
          {"empty instructions: the directive alone", R"({"model":"m","input":"hi","instructions":""})",
           chat(R"({"role":"system","content":")" + directive() + R"("},{"role":"user","content":")" +
                reminder_json() + R"(hi"})")},
          {"the reasoning options stay", R"({"model":"m","input":"hi","reasoning":{"effort":"low"}})",
           chat(R"({"role":"system","content":")" + directive() + R"("},{"role":"user","content":")" +
                reminder_json() + R"(hi"})")},
          {"only the last user message, list content",
           with_items(R"({"role":"user","content":"first"},{"role":"assistant","content":"ok"},)"
                      R"({"role":"user","content":[{"type":"input_text","text":"look"},{"type":"input_image","image_url":"https://x"}]},)"
                      R"({"role":"assistant","content":"seen"})"),
           chat(R"({"role":"system","content":")" + directive() +
                    R"("},{"role":"user","content":"first"},{"role":"assistant","content":"ok"},)"
                    R"({"role":"user","content":[{"text":")" +
                    reminder_json() +
                    R"(","type":"text"},{"text":"look","type":"text"},{"image_url":{"url":"https://x"},"type":"image_url"}]},)"
                    R"({"role":"assistant","content":"seen"})"),
           0, true},
          {"no user message", with_items(R"({"role":"assistant","content":"x"})"),
           chat(R"({"role":"system","content":")" + directive() + R"("},{"role":"assistant","content":"x"})")},
      },
      true);
}

ChatMessage text_message(std::string role, std::string text) {
  ChatMessage m;
  m.role = std::move(role);
  m.content = json::Value(std::move(text));
  return m;
}

TEST(ToChatRequest, PriorMessages) {
  // A prior system message with a name member, used to show it is kept whole when nothing replaces
  // it.
  ChatMessage old_system = text_message("system", "old");
  old_system.name = "keeper";
  // An assistant message with neither content nor calls, which is sent with an empty content text.
  ChatMessage bare;  // neither content nor tool calls
  bare.role = "assistant";
  ChatTranslation t = translate(R"({"model":"m","input":"hi","instructions":"new"})", false, SessionStore(),
                                {text_message("user", "earlier"), bare});
  EXPECT_EQ(t.request.serialize(),
            chat(R"({"role":"system","content":"new"},{"role":"user","content":"earlier"},)"
                 R"({"role":"assistant","content":""},{"role":"user","content":"hi"})"));

  // Without a system text the prior list is left as it is; a prior system
  // message that is not first is not replaced.
  t = translate(R"({"model":"m","input":"hi","instructions":"new"})", false, SessionStore(),
                {text_message("user", "u"), text_message("system", "s")});
  EXPECT_EQ(t.request.serialize(),
            chat(R"({"role":"system","content":"new"},{"role":"user","content":"u"},)"
                 R"({"role":"system","content":"s"},{"role":"user","content":"hi"})"));

  // A system message of an earlier turn's input is content: the
  // instructions go before it, and it stays. The new instructions' message
  // is marked as such.
  t = translate(R"({"model":"m","input":"hi","instructions":"new"})", false, SessionStore(),
                {text_message("system", "given")});
  EXPECT_EQ(t.request.serialize(),
            chat(R"({"role":"system","content":"new"},{"role":"system","content":"given"},)"
                 R"({"role":"user","content":"hi"})"));
  EXPECT_TRUE(t.request.messages[0].instructions);
  EXPECT_FALSE(t.request.messages[1].instructions);

  // Empty instructions add no system message.
  t = translate(R"({"model":"m","input":"hi","instructions":""})", false, SessionStore(), {old_system});
  EXPECT_EQ(t.request.serialize(),
            chat(R"({"role":"system","content":"old","name":"keeper"},{"role":"user","content":"hi"})"));

  // The reminder goes to the last user message, prior ones included.
  t = translate(with_items(R"({"role":"assistant","content":"a"})"), true, SessionStore(),
                {text_message("user", "before")});
  // The directive's system message, the prior user message and the assistant's answer; the
  // reminder lands on the prior one because the input has no user message.
  ASSERT_EQ(t.request.messages.size(), 3u);
  EXPECT_EQ(t.request.messages[1].content, json::Value(std::string(kReasoningReminder) + "before"));

  // Items the prior messages hold already (the same id with the same chat
  // form) stay where those have them; the others follow, an edit under a
  // held id among them, whether the walk marks or not.
  const std::vector<ChatMessage> prior =
      to_chat_request(decode(with_items(R"({"id":"item_u","role":"user","content":"before"},)"
                                        R"({"type":"message","id":"msg_1","role":"assistant","content":"a"})")),
                      {}, SessionStore(), kModelMap, false, {.mark = true, .item_ids = {}})
          .request.messages;
  // The result is the same with and without marking: the prior order (the user's before, then a)
  // is kept, the two held items are left out of the input, and the edit and the new message
  // follow.
  for (const bool mark : {false, true}) {
    SCOPED_TRACE(mark);
    t = to_chat_request(decode(with_items(R"({"type":"message","id":"msg_1","role":"assistant","content":"a"},)"
                                          R"({"id":"item_u","role":"user","content":"before"},)"
                                          R"({"id":"item_u","role":"user","content":"before, edited"},)"
                                          R"({"id":"item_v","role":"user","content":"after"})")),
                        prior, SessionStore(), kModelMap, false, {.mark = mark, .item_ids = {}});
    EXPECT_EQ(t.request.serialize(), chat(R"({"role":"user","content":"before"},{"role":"assistant","content":"a"},)"
                                          R"({"role":"user","content":"before, edited"},)"
                                          R"({"role":"user","content":"after"})"));
  }
}

ChatMessage group_message(std::initializer_list<std::string> ids) {
  ChatMessage m;
  m.role = "assistant";
  // Creates the tool call list even before any id is added, so the message always has tool_calls.
  m.tool_calls.emplace();
  for (const std::string& id : ids) {
    m.tool_calls->push_back(json::Value{{"id", id}, {"type", "function"}, {"function", {{"name", "f"}, {"arguments", "{}"}}}});
  }
  return m;
}

// The messages that are not the request's own (its instructions and the
// prior messages) are named by their places in the chat request, wherever
// the pairing of tool messages leaves them: a pending call the turn does
// not answer is gone, and an output sent again for an answered call goes
// in among the prior messages, after its call.
TEST(ToChatRequest, NamesWhereTheMessagesThatAreNotTheRequestsOwnStand) {
  ChatMessage answered = text_message("tool", "r1");
  answered.tool_call_id = "c1";
  struct Case {
    std::string_view name;
    std::string body;
    std::vector<ChatMessage> prior;
    std::vector<std::size_t> earlier;
  };
  // earlier holds the indexes of these messages in the final list. An unanswered prior call
  // message is removed, so only index 0 remains. A resent output for c1 goes in at index 3, after
  // the prior answer, which moves the prior "done" to 4.
  const Case cases[] = {
      {"nothing before", R"({"model":"m","input":"hi"})", {}, {}},
      {"instructions and a history", R"({"model":"m","instructions":"be brief","input":"hi"})",
       {text_message("user", "u"), text_message("assistant", "a")}, {0, 1, 2}},
      {"a pending call left unanswered", R"({"model":"m","input":"next"})",
       {text_message("user", "u"), group_message({"c1"})}, {0}},
      {"a second output of an answered call", with_items(fo("c1") + R"(,{"role":"user","content":"next"})"),
       {text_message("user", "u"), group_message({"c1"}), answered, text_message("assistant", "done")}, {0, 1, 2, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ChatTranslation t = translate(c.body, false, SessionStore(), c.prior);
    EXPECT_EQ(t.earlier, c.earlier) << t.request.serialize();
  }
}

// The marks of each message ("id" and the kind's letter, a call's id after
// it), one line per message.
std::vector<std::string> marks_of(const std::vector<ChatMessage>& messages) {
  std::vector<std::string> out;
  for (const ChatMessage& m : messages) {
    std::string line = m.role + ":";
    for (const CarriedItem& c : m.carried) {
      // Indexed by the Kind value, so the enumerators must run message, reasoning, call and tool
      // output from zero for the letters to match.
      constexpr std::string_view kKinds = "mrct";
      line += " " + c.id + "/" + kKinds[static_cast<std::size_t>(c.kind)] + c.call_id;
    }
    out.push_back(std::move(line));
  }
  return out;
}

// Asked to, the translation marks each message with the items it carries:
// an assistant message with its reasoning, text and calls, a call only
// while the message still makes it; an item that reaches no message
// (reasoning before a user's message, a call dropped unanswered) marks
// none, and neither do the items the prior messages hold.
TEST(ToChatRequest, MarksEachMessageWithTheItemsItCarries) {
  const ResponsesRequest request = decode(with_items(
      R"({"id":"u1","role":"user","content":"q"},)"
      R"({"id":"r1","type":"reasoning","summary":[{"type":"summary_text","text":"think"}]},)"
      R"({"id":"t1","type":"message","role":"assistant","content":[{"type":"output_text","text":"a"}]},)"
      R"({"id":"fc1","type":"function_call","call_id":"c1","name":"f","arguments":"{}"},)"
      R"({"id":"fc2","type":"function_call","call_id":"c2","name":"f","arguments":"{}"},)"
      R"({"id":"o1","type":"function_call_output","call_id":"c1","output":"ok"},)"
      R"({"id":"r2","type":"reasoning","summary":[{"type":"summary_text","text":"lost"}]},)"
      R"({"id":"u2","role":"user","content":"next"},{"role":"user","content":"no id"},)"
      R"({"id":"held","role":"user","content":"in the history"})"));
  ChatMessage holding = text_message("user", "in the history");
  holding.carried.push_back(*carried_item(testing::json_of(R"({"id":"held","role":"user","content":"in the history"})")));
  ChatTranslation t = to_chat_request(request, {holding}, SessionStore(), kModelMap, false,
                                      {.mark = true, .item_ids = {}});
  // fc2 is never answered, so its call and mark drop out, and r2 comes before a user message and
  // marks nothing. The id-less message is unmarked, and the input's copy of held is left out
  // behind the prior message that holds it.
  EXPECT_EQ(marks_of(t.request.messages), (std::vector<std::string>{"user: held/m", "user: u1/m",
                                                                     "assistant: r1/r t1/m fc1/cc1", "tool: o1/t",
                                                                     "user: u2/m", "user:"}));
  // The ids the items are kept under mark them, those without an id of
  // their own too; an empty one leaves its item unmarked.
  std::vector<std::string> kept = {"u1", "r1", "t1", "fc1", "fc2", "o1", "r2", "u2", "item_9", ""};
  t = to_chat_request(request, {}, SessionStore(), kModelMap, false, {.mark = true, .item_ids = kept});
  EXPECT_EQ(marks_of(t.request.messages),
            (std::vector<std::string>{"user: u1/m", "assistant: r1/r t1/m fc1/cc1", "tool: o1/t", "user: u2/m",
                                      "user: item_9/m", "user:"}));

  // Unasked, nothing is marked.
  t = to_chat_request(request, {}, SessionStore(), kModelMap, false);
  for (const ChatMessage& m : t.request.messages) EXPECT_TRUE(m.carried.empty()) << m.role;
  // A plain text is marked with its item's id.
  t = to_chat_request(decode(R"({"model":"m","input":"hi"})"), {}, SessionStore(), kModelMap, false,
                      {.mark = true, .item_ids = {"item_t"}});
  EXPECT_EQ(marks_of(t.request.messages), (std::vector<std::string>{"user: item_t/m"}));
  // The plain string input is fingerprinted in its typed list form, so both ways of sending the
  // same text match.
  EXPECT_EQ(t.request.messages[0].carried[0].fingerprint,
            item_fingerprint(testing::json_of(R"({"role":"user","content":[{"type":"input_text","text":"hi"}]})")));

  // A prior message loses the mark of a call that the turn leaves unanswered.
  ChatMessage prior = group_message({"c7"});
  // Marks the prior call message with fc7 for its only call, c7.
  prior.carried.push_back({"fc7", 1, CarriedItem::Kind::kCall, "c7"});
  t = to_chat_request(decode(with_items(R"({"role":"user","content":"skip it"})")), {prior}, SessionStore(),
                      kModelMap, false);
  // The turn does not answer c7, so the whole prior call message goes, and with marking off the
  // new message has no marks.
  EXPECT_EQ(marks_of(t.request.messages), (std::vector<std::string>{"user:"}));
}

TEST(ToChatRequest, RememberedReasoningLookupOrder) {
  const std::string group = with_items(fc("c1") + "," + fc("c2") + "," + fo("c1") + "," + fo("c2"));
  struct ReasoningCase {
    const char* name;
    void (*fill)(SessionStore&);
    std::vector<ChatMessage> prior;
    std::optional<std::string> want;
    // Guards the setup: only the first case keeps reasoning stored under c1.
    bool c1_remembered = false;  // guards the set-up: most cases must have forgotten c1
  };
  const ChatMessage history = [] {
    ChatMessage m = group_message({"c2", "c1"});
    m.reasoning_content = "from history";
    return m;
  }();
  // The input's group calls c1 then c2. The store is looked up first by each call id in that
  // order, then by the turn key, and only then in a prior message with the same calls. The turn
  // key matches whichever order its calls were stored in, and each fill is checked through the
  // guard above.
  const ReasoningCase cases[] = {
      {"nothing remembered", [](SessionStore&) {}, {}, std::nullopt},
      {"the first call id that has one",
       [](SessionStore& s) {
         s.store_reasoning("c2", "by c2");
         s.store_turn_reasoning(group_message({"c1", "c2"}), "by turn");
         s.store_reasoning("c2", "by c2");
         s.store_reasoning("c1", "by c1");
       },
       {},
       "by c1",
       true},
      {"a later call id", [](SessionStore& s) { s.store_reasoning("c2", "by c2"); }, {}, "by c2"},
      {"the turn key when the ids are forgotten",
       [](SessionStore& s) {
         s.store_turn_reasoning(group_message({"c2", "c1"}), "by turn");
         // Six hundred entries under other ids, after which the guard asserts that nothing remains
         // under c1.
         for (int i = 0; i < 600; ++i) s.store_reasoning("other_" + std::to_string(i), "x");
       },
       {},
       "by turn"},
      {"the turn key before the history",
       [](SessionStore& s) {
         s.store_turn_reasoning(group_message({"c1", "c2"}), "by turn");
         for (int i = 0; i < 600; ++i) s.store_reasoning("other_" + std::to_string(i), "x");
       },
       {history},
       "by turn"},
      {"an earlier message with the same calls", [](SessionStore&) {}, {history}, "from history"},
  };
  for (const ReasoningCase& c : cases) {
    SCOPED_TRACE(c.name);
    SessionStore store;
    c.fill(store);
    ASSERT_EQ(store.get_reasoning("c1").has_value(), c.c1_remembered);
    testing_support::LogCapture logs("morlith=info");  // the history's unanswered calls are dropped
    ChatTranslation t = translate(group, false, store, c.prior);
    const ChatMessage* rebuilt = nullptr;
    for (const ChatMessage& m : t.request.messages) {
      // The last assistant message with two calls is the one the input's group rebuilt, not a
      // prior one.
      if (m.role == "assistant" && m.tool_calls && m.tool_calls->size() == 2) rebuilt = &m;
    }
    ASSERT_NE(rebuilt, nullptr);
    EXPECT_EQ(rebuilt->reasoning_content, c.want);
  }
}

// A turn of text and calls finds what was remembered for it by its turn
// key (its text and its sorted call ids), whatever the order of its items.
TEST(ToChatRequest, RememberedReasoningOfATurnOfTextAndCalls) {
  SessionStore store;
  ChatMessage answered = group_message({"c2", "c1"});
  answered.content = json::Value("t");
  store.store_turn_reasoning(answered, "by turn");
  // Six hundred other entries leave nothing under c1, so only the turn key can find "by turn".
  for (int i = 0; i < 600; ++i) store.store_reasoning("other_" + std::to_string(i), "x");
  ASSERT_FALSE(store.get_reasoning("c1").has_value());  // found by the turn key, not by a call id
  const std::string outputs = "," + fo("c1") + "," + fo("c2");
  // Three orders of the same text and calls find the turn's reasoning, and a different text does
  // not.
  const struct {
    const char* name;
    std::string items;
    std::optional<std::string> want;
  } cases[] = {
      {"text first", answer_text("t") + "," + fc("c1") + "," + fc("c2") + outputs, "by turn"},
      {"text between", fc("c1") + "," + answer_text("t") + "," + fc("c2") + outputs, "by turn"},
      {"text last", fc("c1") + "," + fc("c2") + "," + answer_text("t") + outputs, "by turn"},
      {"another text", answer_text("u") + "," + fc("c1") + "," + fc("c2") + outputs, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChatTranslation t = translate(with_items(c.items), false, store);
    // One assistant message carrying the text and both calls, then the two tool messages.
    ASSERT_EQ(t.request.messages.size(), 3u) << t.request.serialize();
    EXPECT_EQ(t.request.messages[0].reasoning_content, c.want);
  }
}

TEST(ToChatRequest, RememberedReasoningOfPlainAssistantMessages) {
  SessionStore store;
  ChatMessage said = text_message("assistant", "the answer");
  store.store_turn_reasoning(said, "pondered");
  // Only the assistant message whose text matches gets the reasoning: "other" does not, and
  // neither does a user message with the same text.
  ChatTranslation t = translate(
      with_items(R"({"role":"user","content":"q"},{"role":"assistant","content":[{"type":"output_text","text":"the answer"}]},)"
                 R"({"role":"assistant","content":"other"},{"role":"user","content":"the answer"})"),
      false, store);
  EXPECT_EQ(t.request.serialize(),
            chat(R"({"role":"user","content":"q"},{"role":"assistant","content":"the answer","reasoning_content":"pondered"},)"
                 R"({"role":"assistant","content":"other"},{"role":"user","content":"the answer"})"));

  // Remembered reasoning wins over reasoning sent back with the message.
  t = translate(with_items(rsn({"sent back"}) + R"(,{"role":"assistant","content":"the answer"})"), false, store);
  EXPECT_EQ(t.request.serialize(), chat(R"({"role":"assistant","content":"the answer","reasoning_content":"pondered"})"));
}

// A reasoning item as the gateway answers it (now with its "summary"),
// sent back in a later request with its encrypted content: the chat request
// is the one the item gave without "summary", remembered reasoning
// included.
TEST(ToChatRequest, ReasoningItemSentBackWithItsSummary) {
  // A chat reply with reasoning and one call, turned into output items whose first is the
  // reasoning item.
  auto reply = ChatResponse::deserialize(
      R"({"choices":[{"message":{"role":"assistant","content":"","reasoning_content":"why",)"
      R"("tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{}"}}]}}]})");
  ASSERT_TRUE(reply.has_value());
  json::Value item = from_chat_response("resp_1", "m", std::move(*reply)).output.at(0).to_value();
  ASSERT_EQ(item["type"], "reasoning");
  ASSERT_EQ(json::to_string(item["summary"]), R"([{"text":"why","type":"summary_text"}])");
  // The item as a client would send it back, with encrypted content added, and a copy without its
  // summary.
  item["encrypted_content"] = "opaque";
  json::Value without_summary = item;
  without_summary.erase("summary");

  SessionStore store;
  store.store_reasoning("c1", "remembered");
  auto request = [](const json::Value& reasoning) {
    return with_items(R"({"role":"user","content":"q"},)" + json::to_string(reasoning) + "," + fc("c1") + "," +
                      fo("c1"));
  };
  const ChatTranslation sent_back = translate(request(item), false, store);
  // The summary changes nothing, and the reasoning stored under c1 wins over the item's own "why",
  // as for plain messages above.
  EXPECT_EQ(sent_back.request.serialize(), translate(request(without_summary), false, store).request.serialize());
  const ChatMessage* rebuilt = nullptr;
  for (const ChatMessage& m : sent_back.request.messages) {
    if (m.role == "assistant" && m.tool_calls) rebuilt = &m;
  }
  ASSERT_NE(rebuilt, nullptr);
  EXPECT_EQ(rebuilt->reasoning_content, "remembered");
}

}  // namespace
}  // namespace morlith::translate
