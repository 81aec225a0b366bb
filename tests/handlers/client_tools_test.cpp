// Calls of the tools a client offers in forms of its own (a namespace's
// tools, the client-side tool search), over HTTP: every producer of an
// answer gives them back as the client offered them, and sent back they
// reach the upstream as the model made them.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "handlers/gateway_rig.hpp"
#include "json/writer.hpp"
#include "support/chat_lines.hpp"
#include "support/json_text.hpp"
#include "support/log_capture.hpp"
#include "support/response_members.hpp"
#include "support/stream_lifecycle.hpp"

namespace morlith::handlers {
namespace {

using testing::FakeReply;
using testing::GatewayRig;
using testing::json_of;
using testing::TestResponse;

// A namespace's tool, the client-side tool search, and a function the
// client itself named with "__".
constexpr std::string_view kClientTools =
    R"("tools":[{"type":"namespace","name":"mcp__everything","description":"MCP tools",)"
    R"("tools":[{"type":"function","name":"echo","parameters":{"type":"object"}}]},)"
    R"({"type":"tool_search","execution":"client","description":"Find more tools"},{"type":"function","name":"a__b"}])";

// The model's calls of the three, under the names the upstream was offered.
constexpr std::string_view kModelCalls =
    R"([{"id":"call_e","type":"function","function":{"name":"mcp__everything__echo","arguments":"{\"message\":\"hi\"}"}},)"
    R"({"id":"call_s","type":"function","function":{"name":"tool_search","arguments":"{\"query\":\"echo\"}"}},)"
    R"({"id":"call_p","type":"function","function":{"name":"a__b","arguments":"{}"}}])";

// How a client reads each call of the answer to kModelCalls.
const std::vector<std::string> kOfferedShapes = {
    R"(function_call echo in mcp__everything {"message":"hi"})",
    R"(tool_search_call client {"query":"echo"})",
    "function_call a__b {}",
};

// The upstream's answer: some reasoning, then `calls`, blocking or streamed.
FakeReply answer_calling(std::string_view calls, bool streamed) {
  json::Value list = json_of(calls);
  if (!streamed) {
    return FakeReply::json(200, R"({"choices":[{"index":0,"message":{"role":"assistant","content":null,)"
                                R"("reasoning_content":"think","tool_calls":)" +
                                    json::to_string(list) + "}}]}");
  }
  for (std::size_t i = 0; i < list.size(); ++i) list[i]["index"] = i;
  return FakeReply::sse({R"({"choices":[{"delta":{"reasoning_content":"think"}}]})",
                         R"({"choices":[{"delta":{"tool_calls":)" + json::to_string(list) + "}}]}"});
}

// A call item as a client reads it: its type, then a function call's name
// and namespace (when it has one) and arguments text, or a tool search
// call's execution and arguments.
std::string shape_of(const json::Value& item) {
  const std::string type = item.value("type", "");
  if (type == "tool_search_call") return type + " " + item.value("execution", "") + " " + json::to_string(item["arguments"]);
  if (type != "function_call") return type;
  std::string shape = type + " " + item.value("name", "");
  if (item.contains("namespace")) shape += " in " + item["namespace"].get<std::string>();
  return shape + " " + item.value("arguments", "");
}

std::vector<std::string> call_shapes(const json::Value& output) {
  std::vector<std::string> shapes;
  for (const json::Value& item : output) {
    if (item["type"] != "reasoning") shapes.push_back(shape_of(item));
  }
  return shapes;
}

// The final object of an event stream, once the stream has shown every call
// as the client offered it: whole items in order (the lifecycle checker),
// each call's done item, and the function names of the arguments done
// events (the names the items show).
json::Value final_object(const std::string& body) {
  const auto events = testing_support::events_of(body);
  EXPECT_TRUE(testing_support::stream_lifecycle(events));
  std::vector<std::string> done;
  std::vector<std::string> arguments_named;
  for (const auto& e : events) {
    if (e.name == "response.output_item.done" && e.data["item"]["type"] != "reasoning") {
      done.push_back(shape_of(e.data["item"]));
    }
    if (e.name == "response.function_call_arguments.done") arguments_named.push_back(e.data["name"]);
  }
  EXPECT_EQ(done, kOfferedShapes);
  EXPECT_EQ(arguments_named, (std::vector<std::string>{"echo", "a__b"}));
  return events.empty() ? json::Value() : events.back().data["response"];
}

TEST(ClientTools, CallsGoBackAsOfferedFromEveryProducerAndReturnAsTheModelMadeThem) {
  GatewayRig rig;
  const std::string blocking = R"({"model":"m","input":"use the tools",)" + std::string(kClientTools) + "}";
  const std::string streamed = R"({"model":"m","input":"use the tools","stream":true,)" + std::string(kClientTools) + "}";
  std::string live_id;
  struct Producer {
    std::string_view name;
    std::function<json::Value()> answer;  // the response object the client reads
  };
  const Producer producers[] = {
      {"blocking",
       [&] {
         rig.upstream.push(answer_calling(kModelCalls, false));
         return json_of(rig.post(blocking).body);
       }},
      {"live stream",
       [&] {
         rig.upstream.push(answer_calling(kModelCalls, true));
         json::Value object = final_object(rig.post(streamed).body);
         live_id = object.value("id", "");
         return object;
       }},
      {"cache replay",
       [&] {
         const std::size_t before = rig.upstream.requests().size();
         json::Value object = final_object(rig.post(streamed).body);
         EXPECT_EQ(rig.upstream.requests().size(), before);
         return object;
       }},
      {"replay of the stored response", [&] { return final_object(rig.get("/v1/responses/" + live_id + "?stream=true").body); }},
      {"stored object", [&] { return json_of(rig.get("/v1/responses/" + live_id).body); }},
      {"background",
       [&] {
         rig.upstream.push(answer_calling(kModelCalls, false));
         const std::string id =
             json_of(rig.post(R"({"model":"m","input":"use the tools","background":true,)" + std::string(kClientTools) +
                              "}")
                         .body)["id"];
         EXPECT_TRUE(rig.wait_for_status(id, "completed"));
         return json_of(rig.get("/v1/responses/" + id).body);
       }},
  };
  for (const Producer& producer : producers) {
    SCOPED_TRACE(producer.name);
    const json::Value answer = producer.answer();
    EXPECT_TRUE(testing_support::required_members(answer));
    ASSERT_EQ(call_shapes(answer["output"]), kOfferedShapes) << json::to_string(answer);
    const json::Value& calls = answer["output"];  // reasoning first
    const std::string echo = calls[1]["call_id"];
    const std::string search = calls[2]["call_id"];
    const std::string own = calls[3]["call_id"];

    // The client runs the calls and sends them back with their outputs
    // (without the reasoning: the gateway remembered it); the tool search
    // loaded a namespace of another server, whose tool the model calls next.
    const std::string input =
        R"([{"role":"user","content":"use the tools"},)" + json::to_string(calls[1]) + "," + json::to_string(calls[2]) +
        "," + json::to_string(calls[3]) + R"(,{"type":"function_call_output","call_id":")" + echo +
        R"(","output":"Echo: hi"},{"type":"tool_search_output","call_id":")" + search +
        R"(","execution":"client","status":"completed","tools":[{"type":"namespace","name":"mcp__more",)"
        R"("description":"More","tools":[{"type":"function","name":"ping","parameters":{"type":"object"}}]}]},)"
        R"({"type":"function_call_output","call_id":")" + own + R"(","output":"done"}])";
    rig.upstream.push(answer_calling(
        R"([{"id":"call_ping","type":"function","function":{"name":"mcp__more__ping","arguments":"{}"}}])", false));
    const json::Value next =
        json_of(rig.post(R"({"model":"m","store":false,"input":)" + input + "," + std::string(kClientTools) + "}").body);

    const json::Value sent = json_of(rig.upstream.requests().back().body);
    EXPECT_EQ(testing::chat_lines(sent),
              (std::vector<std::string>{"user:use the tools", "assistant:[" + echo + search + own + "]",
                                        "tool(" + echo + "):Echo: hi", "tool(" + search + "):Tools loaded: mcp__more__ping",
                                        "tool(" + own + "):done"}));
    std::vector<std::string> called;
    for (const json::Value& call : sent["messages"][1]["tool_calls"]) called.push_back(call["function"]["name"]);
    EXPECT_EQ(called, (std::vector<std::string>{"mcp__everything__echo", "tool_search", "a__b"}));
    EXPECT_EQ(sent["messages"][1]["tool_calls"][1]["function"]["arguments"], R"({"query":"echo"})");
    EXPECT_EQ(sent["messages"][1]["reasoning_content"], "think");  // remembered under the calls' ids
    std::vector<std::string> offered;
    for (const json::Value& tool : sent["tools"]) offered.push_back(tool["function"]["name"]);
    EXPECT_EQ(offered, (std::vector<std::string>{"mcp__everything__echo", "tool_search", "a__b", "mcp__more__ping"}));
    // The loaded tool's call goes back as the tool search offered it.
    ASSERT_EQ(next["output"].size(), 2u) << json::to_string(next);
    EXPECT_EQ(shape_of(next["output"][1]), "function_call ping in mcp__more {}");
  }
}

// A chained turn that sends the answer's items back by copy, in the forms
// the client was given, with their outputs: the history holds the calls
// (and the reasoning) already, so they reach the model once, each answered
// after its call.
TEST(ClientTools, CallsSentBackOnTheirChainReachTheModelOnce) {
  GatewayRig rig;
  for (const bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "streamed" : "blocking");
    rig.upstream.push(answer_calling(kModelCalls, streamed));
    const std::string first = R"({"model":"m","input":"use the tools","stream":)" + std::string(streamed ? "true" : "false") +
                              "," + std::string(kClientTools) + "}";
    const json::Value answer = streamed ? final_object(rig.post(first).body) : json_of(rig.post(first).body);
    ASSERT_EQ(call_shapes(answer["output"]), kOfferedShapes) << json::to_string(answer);
    const json::Value& output = answer["output"];
    const std::string echo = output[1]["call_id"];
    const std::string search = output[2]["call_id"];
    const std::string own = output[3]["call_id"];

    std::string input = "[";
    for (const json::Value& item : output) input += json::to_string(item) + ",";
    input += R"({"type":"function_call_output","call_id":")" + echo + R"(","output":"Echo: hi"},)"
             R"({"type":"tool_search_output","call_id":")" + search + R"(","execution":"client","tools":[]},)"
             R"({"type":"function_call_output","call_id":")" + own + R"(","output":"done"}])";
    rig.upstream.push(FakeReply::json(200, R"({"choices":[{"index":0,"message":{"role":"assistant","content":"ok"}}]})"));
    const std::string next = R"({"model":"m","previous_response_id":)" + json::to_string(answer["id"]) +
                             R"(,"input":)" + input + "," + std::string(kClientTools) + "}";
    testing_support::LogCapture capture("morlith=info");
    ASSERT_EQ(rig.post(next).status, 200u);
    // Held, not sent twice and then dropped for want of an answer.
    EXPECT_FALSE(capture.contains("unanswered tool call")) << capture.text();

    const json::Value sent = json_of(rig.upstream.requests().back().body);
    EXPECT_EQ(testing::chat_lines(sent),
              (std::vector<std::string>{"user:use the tools", "assistant:[" + echo + search + own + "]",
                                        "tool(" + echo + "):Echo: hi", "tool(" + search + "):No tools loaded.",
                                        "tool(" + own + "):done"}))
        << json::to_string(sent);
  }
}

// Arguments in every form an upstream sends them (the text, the JSON
// itself as some local servers send it, null, none) come back as the
// string the API has, from every producer, and the turn's history sends the
// upstream that same string when the chain goes on.
TEST(ClientTools, ArgumentsInAnyFormComeBackAsTheirText) {
  struct Form {
    std::string_view name;
    std::string_view member;  // the "arguments" member of the model's call, if any
    std::string_view text;    // what the client reads
  };
  const Form forms[] = {
      {"text", R"(,"arguments":"{\"q\":\"x\"}")", R"({"q":"x"})"},
      {"object", R"(,"arguments":{"q":"x"})", R"({"q":"x"})"},
      {"array", R"(,"arguments":[1, 2])", "[1,2]"},
      {"null", R"(,"arguments":null)", "{}"},
      {"absent", "", "{}"},
  };
  for (const Form& form : forms) {
    const std::string call = R"({"id":"call_a","type":"function","function":{"name":"f")" + std::string(form.member) + "}}";
    GatewayRig rig;
    for (std::string_view producer : {"blocking", "live stream", "cache replay"}) {
      SCOPED_TRACE(std::string(form.name) + ", " + std::string(producer));
      const bool streamed = producer != "blocking";
      if (producer != "cache replay") rig.upstream.push(answer_calling("[" + call + "]", streamed));
      const std::size_t before = rig.upstream.requests().size();
      const auto answer = rig.post(std::string(R"({"model":"m","input":"look it up","tools":[{"type":"function",)"
                                               R"("name":"f"}],"stream":)") +
                                   (streamed ? "true" : "false") + "}");
      ASSERT_EQ(answer.status, 200u) << answer.body;
      json::Value object;
      if (streamed) {
        const auto events = testing_support::events_of(answer.body);
        EXPECT_TRUE(testing_support::stream_lifecycle(events));
        std::vector<std::string> done;
        for (const auto& e : events) {
          if (e.name == "response.function_call_arguments.done") done.push_back(e.data["arguments"]);
        }
        EXPECT_EQ(done, (std::vector<std::string>{std::string(form.text)}));
        object = events.empty() ? json::Value() : events.back().data["response"];
      } else {
        object = json_of(answer.body);
      }
      EXPECT_EQ(rig.upstream.requests().size(), before + (producer == "cache replay" ? 0 : 1));
      EXPECT_TRUE(testing_support::required_members(object));
      const json::Value& item = object["output"][1];  // after the reasoning
      ASSERT_EQ(item.value("type", ""), "function_call") << json::to_string(object);
      EXPECT_EQ(item["arguments"], std::string(form.text));

      rig.upstream.push(FakeReply::json(200, R"({"choices":[{"index":0,"message":{"role":"assistant","content":"ok"}}]})"));
      const auto next = rig.post(R"({"model":"m","previous_response_id":)" + json::to_string(object["id"]) +
                                 R"(,"input":[{"type":"function_call_output","call_id":)" +
                                 json::to_string(item["call_id"]) + R"(,"output":"found"}],)"
                                 R"("tools":[{"type":"function","name":"f"}]})");
      ASSERT_EQ(next.status, 200u) << next.body;
      const json::Value sent = json_of(rig.upstream.requests().back().body);
      ASSERT_EQ(testing::chat_lines(sent).size(), 3u) << json::to_string(sent);
      EXPECT_EQ(sent["messages"][1]["tool_calls"][0]["function"]["arguments"], std::string(form.text));
    }
  }
}

// The agents SDK's client tool search: a deferred tool listed in the
// request's own tools, and loaded again by the search's output. The model
// is told the tool was loaded on a plain turn, on a chain and on a
// conversation alike.
TEST(ClientTools, ADeferredToolLoadedByTheSearchIsNamedOnEveryRoute) {
  const std::string weather =
      R"({"type":"function","name":"weather","defer_loading":true,"parameters":{"type":"object"}})";
  const std::string input =
      R"("input":[{"role":"user","content":"weather in Paris?"},)"
      R"({"type":"tool_search_call","call_id":"ts1","execution":"client","arguments":{"query":"weather"}},)"
      R"({"type":"tool_search_output","call_id":"ts1","execution":"client","tools":[)" + weather + "]}]";
  const std::string tools = R"("tools":[{"type":"tool_search","execution":"client"},)" + weather + "]";
  const FakeReply ok = FakeReply::json(200, R"({"choices":[{"index":0,"message":{"role":"assistant","content":"ok"}}]})");
  GatewayRig rig;
  rig.upstream.push(ok);
  const TestResponse first = rig.post(R"({"model":"m","input":"hi"})");
  ASSERT_EQ(first.status, 200u) << first.body;
  const std::string chain = R"("previous_response_id":)" + json::to_string(json_of(first.body)["id"]) + ",";
  for (const std::string_view on : {"", "chain", "conversation"}) {
    SCOPED_TRACE(on);
    const std::string route = on == "chain" ? chain : on == "conversation" ? R"("conversation":"conv_ts",)" : "";
    rig.upstream.push(ok);
    const TestResponse r = rig.post(R"({"model":"m",)" + route + tools + "," + input + "}");
    ASSERT_EQ(r.status, 200u) << r.body;
    const json::Value sent = json_of(rig.upstream.requests().back().body);
    const std::vector<std::string> lines = testing::chat_lines(sent);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "tool(ts1):Tools loaded: weather") << json::to_string(sent);
  }
}

}  // namespace
}  // namespace morlith::handlers
