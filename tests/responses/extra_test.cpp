/*
 * Checks how a response is merged with an extra object of settings. merge_response_extra changes
 * the response in place. merged_response_text returns the merged JSON text. ExtraText holds the
 * extra object written ahead of time, and RequestTools keeps the request's tools apart from it.
 * Every route (tree, moved tree, text, prewritten ExtraText, a request, or a typed
 * ResponsesResponse) must give the same text and leave the same status on the response. Besides
 * plain settings, the extra carries a max_tool_calls limit and a list of local items to put in
 * front of the output, both applied while merging.
 */
#include "responses/extra.hpp"

#include <gtest/gtest.h>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "responses/chat_prep.hpp"
#include "support/json_text.hpp"

namespace morlith::responses {
namespace {

// The response's own values win over the extra's, except null ones, which the extra fills. A list
// under the prefix key goes in front of the output only when the status is completed. A
// non-negative integer max_tool_calls in the extra drops function calls past it, sets the status
// to incomplete and records the reason. The response's own max_tool_calls stays as it was.
TEST(MergeResponseExtra, CasesFromResponseToResult) {
  struct Case {
    std::string_view name;
    std::string_view response;
    std::string_view extra;
    std::string_view want;
  };
  // The prefix key never appears in the result, used or not. A limit equal to the number of calls
  // leaves the status alone. A limit of -1, 0.0 or "0" is copied like any other key but trims
  // nothing, and other tool item types such as mcp_tool_call never count.
  const Case cases[] = {
      {"extra not an object", R"({"output":[{"type":"function_call"}],"status":"completed"})",
       R"(["max_tool_calls",0])", R"({"output":[{"type":"function_call"}],"status":"completed"})"},
      {"null extra", R"({"status":"completed"})", "null", R"({"status":"completed"})"},
      {"prefix on completed",
       R"({"output":["A"],"status":"completed"})",
       R"({"x_morlith_local_output_prefix_items":["P1","P2"]})",
       R"({"output":["P1","P2","A"],"status":"completed"})"},
      {"no prefix while in progress", R"({"output":["A"],"status":"in_progress"})",
       R"({"x_morlith_local_output_prefix_items":["P1"]})", R"({"output":["A"],"status":"in_progress"})"},
      {"no prefix when failed", R"({"output":["A"],"status":"failed"})",
       R"({"x_morlith_local_output_prefix_items":["P1"]})", R"({"output":["A"],"status":"failed"})"},
      {"prefix not a list", R"({"output":["A"],"status":"completed"})",
       R"({"x_morlith_local_output_prefix_items":{"a":1}})", R"({"output":["A"],"status":"completed"})"},
      {"null is filled, zero kept", R"({"temperature":null,"top_p":0,"text":{}})",
       R"({"temperature":0.5,"top_p":0.9,"text":{"format":1},"metadata":{"k":"v"}})",
       R"({"metadata":{"k":"v"},"temperature":0.5,"text":{},"top_p":0})"},
      {"limit zero", R"({"output":[{"type":"function_call"},{"type":"message"},{"type":"function_call"}],"status":"completed"})",
       R"({"max_tool_calls":0})",
       R"({"incomplete_details":{"reason":"max_tool_calls"},"max_tool_calls":0,"output":[{"type":"message"}],"status":"incomplete"})"},
      {"limit reached exactly", R"({"output":[{"type":"function_call"},{"type":"function_call"}],"status":"completed"})",
       R"({"max_tool_calls":2})",
       R"({"max_tool_calls":2,"output":[{"type":"function_call"},{"type":"function_call"}],"status":"completed"})"},
      {"other items never count",
       R"({"output":[{"type":"function_call","n":1},{"type":"mcp_tool_call"},{"type":"function_call","n":2}],"status":"completed"})",
       R"({"max_tool_calls":1})",
       R"({"incomplete_details":{"reason":"max_tool_calls"},"max_tool_calls":1,"output":[{"n":1,"type":"function_call"},{"type":"mcp_tool_call"}],"status":"incomplete"})"},
      {"limit from extra even when response has one",
       R"({"max_tool_calls":5,"output":[{"type":"function_call"},{"type":"function_call"}],"status":"failed"})",
       R"({"max_tool_calls":1})",
       R"({"incomplete_details":{"reason":"max_tool_calls"},"max_tool_calls":5,"output":[{"type":"function_call"}],"status":"incomplete"})"},
      {"negative limit ignored", R"({"output":[{"type":"function_call"}],"status":"completed"})",
       R"({"max_tool_calls":-1})", R"({"max_tool_calls":-1,"output":[{"type":"function_call"}],"status":"completed"})"},
      {"float limit ignored", R"({"output":[{"type":"function_call"}],"status":"completed"})",
       R"({"max_tool_calls":0.0})", R"({"max_tool_calls":0.0,"output":[{"type":"function_call"}],"status":"completed"})"},
      {"text limit ignored", R"({"output":[{"type":"function_call"}],"status":"completed"})",
       R"({"max_tool_calls":"0"})", R"({"max_tool_calls":"0","output":[{"type":"function_call"}],"status":"completed"})"},
      {"null limit", R"({"output":[{"type":"function_call"}],"status":"completed"})", R"({"max_tool_calls":null})",
       R"({"max_tool_calls":null,"output":[{"type":"function_call"}],"status":"completed"})"},
      {"keys of both interleaved", R"({"b":1,"d":null,"f":3,"status":"completed"})",
       R"({"a":"x","a_b":[1],"ab":{"k":[true]},"d":{"z":"\u00e9\n"},"e":null,"g":1.5})",
       R"({"a":"x","a_b":[1],"ab":{"k":[true]},"b":1,"d":{"z":"é\n"},"e":null,"f":3,"g":1.5,"status":"completed"})"},
      {"empty extra", R"({"status":"in_progress"})", "{}", R"({"status":"in_progress"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json::Value extra = testing::json_of(c.extra);
    json::Value copied_into = testing::json_of(c.response);
    // The first route merges from a const extra object.
    merge_response_extra(copied_into, extra);
    EXPECT_EQ(json::to_string(copied_into), c.want);
    json::Value moved_into = testing::json_of(c.response);
    // The same merge with a temporary copy moved in must give the same text.
    merge_response_extra(moved_into, json::Value(extra));
    EXPECT_EQ(json::to_string(moved_into), c.want) << "with the extra object moved in";
    json::Value as_text = testing::json_of(c.response);
    // The text route is given the extra as written text and returns the merged text. Its response
    // must still come out with the expected status, checked next.
    EXPECT_EQ(merged_response_text(as_text, json::to_string(extra)), c.want) << "from the extra object's text";
    const json::Value want = testing::json_of(c.want);
    // Only status is compared on the response the text route was handed, which covers the cases
    // that turn it into incomplete.
    EXPECT_EQ(as_text.value("status", json::Value()), want.value("status", json::Value()));

    // With the request's tools kept apart: from the tree as from the text.
    const RequestTools tools(std::vector<json::Value>{testing::json_of(R"({"type":"function","name":"f"})")});
    // With one function tool held apart, merging the tree with those tools must give the same text
    // as merging the text extra_text writes from the same extra and tools.
    json::Value via_tree = testing::json_of(c.response);
    json::Value via_text = testing::json_of(c.response);
    const std::string from_tree = merged_response_text(via_tree, extra, tools);
    EXPECT_EQ(from_tree, merged_response_text(via_text, extra_text(extra, tools)));
    EXPECT_EQ(via_tree.value("status", json::Value()), want.value("status", json::Value()));
    // ... and from the extra object written and split beforehand.
    const ExtraText ready(extra, tools);
    // An ExtraText built once from the extra and the tools is one more route to the same text and
    // status.
    json::Value via_ready = testing::json_of(c.response);
    EXPECT_EQ(merged_response_text(via_ready, ready), from_tree);
    EXPECT_EQ(via_ready.value("status", json::Value()), want.value("status", json::Value()));
  }
}

// extra_text must write exactly what extra_value gives for the same extra, with tools or with an
// empty RequestTools. This includes a null extra and extras that carry their own tools,
// tool_choice or similar keys. The closing check shows that an empty extra with tools writes just
// the tools list, with each tool's keys sorted down into its parameters.
TEST(ExtraText, ReadsAsTheTreeWithTheSharedTools) {
  const RequestTools tools(
      std::vector<json::Value>{testing::json_of(R"({"type":"function","name":"f","parameters":{"b":1,"a":[]}})"),
                               testing::json_of(R"({"type":"custom","name":"g"})")});
  const std::string_view extras[] = {
      "null", "{}", R"({"a":1,"z":{"k":"v"}})", R"({"temperature":0.5,"text":{},"tools":[1],"truncation":"x"})",
      R"({"tool_choice":"auto","toolsy":2})", R"({"background":false,"zz":null})"};
  for (std::string_view text : extras) {
    SCOPED_TRACE(text);
    const json::Value extra = testing::json_of(text);
    EXPECT_EQ(extra_text(extra, tools), json::to_string(extra_value(extra, tools)));
    EXPECT_EQ(extra_text(extra, RequestTools()), json::to_string(extra_value(extra, RequestTools())));
    // Written beforehand, merged as the tree is.
    for (std::string_view response : {R"({"id":"r","status":"completed","text":null,"zz":0})", "null"}) {
      // Two copies are needed because each merge changes the value it is handed; "null" checks a
      // response that isn't an object.
      json::Value a = testing::json_of(response);
      json::Value b = testing::json_of(response);
      EXPECT_EQ(merged_response_text(a, ExtraText(extra, tools)), merged_response_text(b, extra, tools)) << response;
    }
  }
  EXPECT_EQ(extra_text(json::Value::object(), tools),
            R"({"tools":[{"name":"f","parameters":{"a":[],"b":1},"type":"function"},{"name":"g","type":"custom"}]})");
}

// Requests that set each echoed setting, or none.
constexpr std::string_view kEchoingRequests[] = {
    R"({"model":"m","input":"hi"})",
    R"({"model":"m","input":"hi","background":true,"parallel_tool_calls":false,"store":false,)"
    R"("previous_response_id":"r0",)"
    R"("truncation":"auto","tool_choice":{"type":"function","name":"f"},"temperature":0.25,"top_p":1,)"
    R"("max_output_tokens":4096,"metadata":{"z":"1","a":"\u00e9\n"},"instructions":"be \"brief\"",)"
    R"("reasoning":{"effort":"high"},"text":{"format":{"type":"json_object"}},"prompt_cache_key":"k",)"
    R"("prompt_cache_retention":"24h","safety_identifier":"s","service_tier":"flex",)"
    R"("tools":[{"type":"function","name":"f","parameters":{}}]})",
    R"({"model":"m","input":"hi","system":"from system","reasoning":{"summary":"auto"},"text":null,"temperature":null})",
    R"({"model":"m","input":"hi","instructions":"wins","system":"loses","tool_choice":"none","metadata":{}})",
    R"({"model":"m","input":"hi","max_tool_calls":1})",
};

// Written straight from the request, the extra object reads as the one
// built from it (with the same tools) and merges as that one does;
// "created_at" is the time of each request, so it is compared apart.
TEST(ExtraText, FromTheRequestReadsAsTheBuiltObject) {
  // For each request, an ExtraText built straight from the decoded request is compared with one
  // built from build_extra_object on the same request.
  for (std::string_view body : kEchoingRequests) {
    SCOPED_TRACE(body);
    auto request = ResponsesRequest::decode(body);
    ASSERT_TRUE(request);
    const RequestTools tools = request->tools;
    const ExtraText direct(*request, tools);
    // A copy of the request is passed, leaving *request intact for the checks that follow; the
    // other two arguments are left empty.
    const json::Value built = build_extra_object(ResponsesRequest(*request), std::nullopt, {});
    const ExtraText from_tree(built, tools);
    json::Value empty = json::Value::object();
    // Merging into an empty object writes the direct extra on its own.
    const std::string alone = merged_response_text(empty, direct);
    EXPECT_EQ(alone, json::to_string(testing::json_of(alone)));  // its keys come in order
    json::Value a = direct.value();
    json::Value b = from_tree.value();
    // The direct extra must carry its own unsigned created_at. It is erased from both sides
    // because each build reads the clock separately.
    ASSERT_TRUE(a.contains("created_at") && a["created_at"].is_number_unsigned());
    a.erase("created_at");
    b.erase("created_at");
    EXPECT_EQ(json::to_string(a), json::to_string(b));
    // The tree route must also agree with extra_value applied to the built object, once the time
    // is erased.
    EXPECT_EQ(json::to_string(b), json::to_string([&] {
                json::Value want = extra_value(built, tools);
                want.erase("created_at");
                return want;
              }()));
    // Merged into a response that has its own time, as the built object is.
    for (std::string_view response :
         {R"({"created_at":5,"id":"r","output":[{"type":"function_call","name":"f"},{"type":"function_call"}],)"
          R"("status":"completed","text":null})",
          R"({"created_at":5,"status":"failed"})"}) {
      // Both responses carry created_at 5, so the merge keeps that time and the two routes can be
      // compared as whole texts. The first response also has two function calls and a null text to
      // fill.
      json::Value x = testing::json_of(response);
      json::Value y = testing::json_of(response);
      EXPECT_EQ(merged_response_text(x, direct), merged_response_text(y, from_tree)) << response;
    }
  }
}

// A typed blocking answer written straight with the extra object merges as
// its object (to_value() with its time and status) does; an extra object
// that needs the object itself is left to it.
TEST(ExtraText, TypedAnswerMergesAsItsObject) {
  // A typed ResponsesResponse merged straight to text, given a time and a status, must give the
  // same text as its to_value() object with those two keys set and merged the same way.
  ResponsesResponse plain;
  plain.id = "resp_1";
  plain.model = "m\u00e9";
  ResponsesOutputItem message;
  message.type = "message";
  message.id = "msg_1";
  message.role = "assistant";
  // The text holds quotes and a line break, so both routes must escape it alike.
  message.content.push_back({"output_text", "Hello \"there\"\n"});
  ResponsesOutputItem call;
  call.type = "function_call";
  call.call_id = "c";
  call.name = "f";
  call.arguments = "{}";
  ResponsesResponse with_items = plain;
  with_items.output = {message, call};
  // Only with_items has usage and output items, so both shapes of answer are covered.
  with_items.usage = {9, 3, 12};
  const RequestTools tools(std::vector<json::Value>{testing::json_of(R"({"type":"function","name":"f"})")});
  // The extras repeat keys the object already has, such as model, id, usage, created_at and
  // status, so the response's own values must win on the typed route as on the tree route.
  const std::string_view extras[] = {
      "{}",
      R"({"background":false,"created_at":1,"instructions":null,"metadata":{},"model":"other","status":null,)"
      R"("temperature":0.5,"text":{"format":{"type":"text"}},"top_p":null,"zz":[1]})",
      R"({"a":1,"id":null,"object":"x","outputs":2,"usage":null,"user":"u"})",
  };
  for (const ResponsesResponse* response : {&plain, &with_items}) {
    for (std::string_view text : extras) {
      SCOPED_TRACE(text);
      const json::Value extra = testing::json_of(text);
      const ExtraText ready(extra, tools);
      json::Value object = response->to_value();
      object["created_at"] = 1797365722;
      object["status"] = "completed";
      // The result is optional; when it is empty, the typed route declines to write this merge.
      const auto written = merged_response_text(*response, 1797365722, "completed", ready);
      ASSERT_TRUE(written);
      EXPECT_EQ(*written, merged_response_text(object, ready));
    }
  }
  // Made from a request, the extra object is merged as planned pieces: the
  // same text as the object's merge, for requests that set each setting, or
  // none, and tools or none.
  for (std::string_view body : kEchoingRequests) {
    SCOPED_TRACE(body);
    auto request = ResponsesRequest::decode(body);
    ASSERT_TRUE(request);
    const RequestTools request_tools = request->tools;
    const ExtraText direct(*request, request_tools);
    for (const ResponsesResponse* response : {&plain, &with_items}) {
      json::Value object = response->to_value();
      object["created_at"] = 1797365722;
      object["status"] = "in_progress";
      const auto written = merged_response_text(*response, 1797365722, "in_progress", direct);
      // A request with max_tool_calls needs the output itself to trim, so the typed route returns
      // nothing and the object route has to be used.
      if (request->max_tool_calls) {
        EXPECT_FALSE(written);
        continue;
      }
      ASSERT_TRUE(written);
      EXPECT_EQ(*written, merged_response_text(object, direct));
      // Re-reading and rewriting the text must give it back unchanged.
      EXPECT_EQ(*written, json::to_string(testing::json_of(*written)));  // one object, its keys in order
    }
  }
  // An extra that holds the prefix key, even with an empty list, is refused by the typed route, as
  // one with max_tool_calls is.
  json::Value with_prefix = json::Value::object();
  with_prefix[std::string(kLocalPrefixItemsKey)] = json::Value::array();
  for (const json::Value& extra : {testing::json_of(R"({"max_tool_calls":1})"), with_prefix}) {
    EXPECT_FALSE(merged_response_text(plain, 1, "completed", ExtraText(extra, tools))) << json::to_string(extra);
  }
}

}  // namespace
}  // namespace morlith::responses
