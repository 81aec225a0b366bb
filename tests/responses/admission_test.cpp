/*
 * Tests the checks that can refuse a request before it goes upstream: the 400 body for an
 * unsupported parameter, validation of the include list, matching of a request's MCP and computer
 * tools against a ToolPolicy, the name of a client's rate-limit bucket and the 429 body. outcome
 * turns an Admission into one string, so each table-driven case compares a single value and a
 * failure shows the refusal's status and body. Each loop sets SCOPED_TRACE so a failing row names
 * itself.
 */
#include "responses/admission.hpp"

#include <gtest/gtest.h>

#include "responses/request_text.hpp"
#include "session/session_store.hpp"

namespace morlith::responses {
namespace {

// "ok", or "<status> <body>" of the refusal.
std::string outcome(const Admission& a) {
  // An Admission converts to true when the request is admitted; otherwise error() carries the
  // refusal's status and body.
  if (a) return "ok";
  return std::to_string(a.error().status) + " " + a.error().body;
}

TEST(UnsupportedParam, BodyAndContentType) {
  http::Response r = unsupported_param("top_logprobs", "top_logprobs is not supported by this relay");
  // The expected text lists the error's members in alphabetical order (code, message, param,
  // type), so any change in member order breaks this exact comparison.
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.content_type, "application/json");
  EXPECT_EQ(r.body,
            R"({"error":{"code":"unsupported_feature","message":"top_logprobs is not supported by this relay",)"
            R"("param":"top_logprobs","type":"unsupported_feature"}})");
}

// Pins down four rules: an absent list and an empty list both pass, every value in the accepted
// set passes, matching is exact and case-sensitive ("Usage" is refused), and when several values
// are unknown only the first one is named ("foo" ahead of "bar").
TEST(ValidateResponseInclude, FirstUnknownValueDecides) {
  using List = std::optional<std::vector<std::string>>;
  struct Case {
    List include;
    std::string_view want;
  };
  const std::string refused_foo =
      R"(400 {"error":{"code":"unsupported_feature","message":"include field 'foo' is not supported by this relay",)"
      R"("param":"include","type":"unsupported_feature"}})";
  // The web search row shows that a value sharing a known prefix ("web_search_call.action") is
  // still refused, because matching is whole-string.
  const Case cases[] = {
      {std::nullopt, "ok"},
      {List{std::vector<std::string>{}}, "ok"},
      {List{{"usage", "input_items", "file_search_call.results", "output[*].file_search_call.results",
             "reasoning.encrypted_content", "output[*].reasoning.encrypted_content",
             "reasoning.encrypted_content_summary", "output[*].reasoning.encrypted_content_summary"}},
       "ok"},
      // Web search's values are accepted (they add nothing); near misses are not.
      {List{{"web_search_call.action.sources", "web_search_call.results"}}, "ok"},
      {List{{"web_search_call.results", "web_search_call.action"}},
       R"(400 {"error":{"code":"unsupported_feature","message":"include field 'web_search_call.action' is not )"
       R"(supported by this relay","param":"include","type":"unsupported_feature"}})"},
      {List{{"usage", "foo", "bar"}}, refused_foo},
      {List{{"Usage"}},
       R"(400 {"error":{"code":"unsupported_feature","message":"include field 'Usage' is not supported by this relay",)"
       R"("param":"include","type":"unsupported_feature"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(outcome(validate_response_include(c.include)), c.want);
  }
}

// The first list of a ToolPolicy judges MCP server names and the second judges computer displays;
// an empty list allows everything. Both "mcp" and "remote_mcp" are matched as MCP, and both
// "computer_use" and "computer_use_preview" as computer tools. Other types and non-object entries
// are skipped. The first refused tool, in request order, decides the answer.
TEST(CheckToolPolicy, MatchesTheRequestsToolsAgainstTheLists) {
  struct Case {
    std::string_view name;
    ToolPolicy policy;
    std::string_view tools;
    std::string_view want;  // "ok" or the refusal's message
  };
  // only_a lists MCP server "A" and leaves displays open. In the "url decides before name" row,
  // server_url "B" is judged even though name "A" is listed.
  const ToolPolicy only_a{{"A"}, {}};
  // only_default allows just the display "default". A computer tool with no display, or one whose
  // display is not a string, falls back to that name, while an "environment" member is judged as
  // the display.
  const ToolPolicy only_default{{}, {"default"}};
  const Case cases[] = {
      {"label listed", only_a, R"([{"type":"mcp","server_label":"A"}])", "ok"},
      {"url decides before name", only_a, R"([{"type":"mcp","server_url":"B","name":"A"}])",
       "MCP server 'B' is not allowed by local tool policy"},
      {"non-string label is the empty name", only_a, R"([{"type":"remote_mcp","server_label":5}])",
       "MCP server '' is not allowed by local tool policy"},
      {"no key at all", only_a, R"([{"type":"mcp"}])", "MCP server '' is not allowed by local tool policy"},
      {"display default passes", only_default, R"([{"type":"computer_use"}])", "ok"},
      {"non-string display falls back", only_default, R"([{"type":"computer_use_preview","display":1}])", "ok"},
      {"environment refused", only_default, R"([{"type":"computer_use","environment":"browser"}])",
       "computer display 'browser' is not allowed by local tool policy"},
      {"empty lists allow all", ToolPolicy{},
       R"([{"type":"mcp","server_label":"x"},{"type":"computer_use","display":"y"}])", "ok"},
      {"other kinds are not matched", only_a, R"([{"type":"function","name":"B"},{"name":"mcp"},7])", "ok"},
      {"first refusal decides", ToolPolicy{{"A"}, {"default"}},
       R"([{"type":"computer_use","display":"d2"},{"type":"mcp","server_label":"Z"}])",
       "computer display 'd2' is not allowed by local tool policy"},
      {"computer list does not judge MCP", only_default, R"([{"type":"mcp","server_label":"Z"}])", "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the tools text changes between rows. It is wrapped in a minimal request body so
    // check_tool_policy sees the tools in their decoded form.
    const ResponsesRequest r = req(std::string(R"({"model":"m","tools":)") + std::string(c.tools) + "}");
    Admission a = check_tool_policy(c.policy, r.tools);
    if (c.want == "ok") {
      EXPECT_TRUE(a.has_value()) << outcome(a);
    } else {
      ASSERT_FALSE(a.has_value());
      EXPECT_EQ(a.error().status, 400u);
      // The closing quote is part of the search, so a refusal whose message merely starts with the
      // expected text does not match.
      EXPECT_NE(a.error().body.find(std::string(R"("message":")") + std::string(c.want) + "\""), std::string::npos)
          << a.error().body;
      EXPECT_NE(a.error().body.find(R"("param":"tools")"), std::string::npos);
    }
  }
}

TEST(RateLimitKey, DefaultOrHashOfTheKey) {
  // An empty key gets the shared "rl_default" bucket instead of a hash.
  EXPECT_EQ(rate_limit_key(""), "rl_default");
  const std::string key = rate_limit_key("sk-secret");
  // 19 is "rl_" followed by 16 hex digits, which is the 64-bit content_key value written out in
  // full.
  ASSERT_EQ(key.size(), 19u);
  EXPECT_EQ(key.substr(0, 3), "rl_");
  EXPECT_EQ(std::stoull(key.substr(3), nullptr, 16), SessionStore::content_key("sk-secret"));
  // The bucket name carries only the hash, never the key text itself.
  EXPECT_EQ(key.find("secret"), std::string::npos);
  EXPECT_NE(rate_limit_key("sk-other"), key);
}

TEST(RateLimited, Body) {
  // The arguments show up in the message as the request limit and the window in seconds: 2 and 60
  // become "2 req per 60s".
  http::Response r = rate_limited(2, 60);
  EXPECT_EQ(r.status, 429u);
  EXPECT_EQ(r.body,
            R"({"error":{"code":"rate_limited","message":"rate limit exceeded: 2 req per 60s","type":"rate_limit_error"}})");
}

}  // namespace
}  // namespace morlith::responses
