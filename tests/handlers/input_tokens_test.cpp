/*
 * Tests how a Responses request body becomes the model and text whose tokens are counted, and the
 * two routes built on that: the input-tokens count and the compact route. input_token_text decodes
 * the body against a SessionStore and returns either a TokenCountInput or a TokenCountError. For a
 * valid request, the instructions (or else the system text) are joined by a newline to the input,
 * and list input is written as compact JSON with item references replaced by stored items; any
 * other JSON is counted as its own compact text under gpt-4o. TokenRoutes serves both handlers
 * behind the client key "k", over one shared store that the tests inspect afterwards.
 */
#include "handlers/input_tokens.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "handlers/compaction.hpp"
#include "handlers/routes.hpp"
#include "json/reader.hpp"
#include "support/http_client.hpp"
#include "support/test_server.hpp"
#include "tokenizer/count_tokens.hpp"
#include "tokenizer/registry.hpp"
#include "types/request.hpp"

namespace morlith::handlers {
namespace {

using testing::http_request;
using testing::TestResponse;
using testing::TestServer;

// What a refused count says, for failure messages: the reader's message or
// the refused item's id.
std::string refusal_text(const TokenCountError& error) {
  // NotJson is checked first, so anything else is an InputRefusal: an UnknownItem reports the id
  // it could not find, and an UnreadableCompaction reports its reason.
  if (const auto* not_json = std::get_if<NotJson>(&error)) return not_json->message;
  const auto& refusal = std::get<translate::InputRefusal>(error);
  if (const auto* unknown = std::get_if<translate::UnknownItem>(&refusal)) return unknown->id;
  return std::get<translate::UnreadableCompaction>(refusal).reason;
}

// The cases pin down these rules: instructions win over system when both are given. An empty
// instructions string still adds its newline, giving "\nT". A missing input counts as "[]". Tools
// and reasoning are dropped. JSON that does not decode as a request (no model, numeric input,
// numeric model, an array, a string, null) falls back to its compact, key-sorted text. That
// fallback uses gpt-4o unless the body carries a string model, as in "gpt-4".
TEST(InputTokenText, RequestTextOrTheBodysOwnJsonText) {
  struct Case {
    std::string body;
    TokenCountInput want;
  };
  const std::vector<Case> cases = {
      {R"({"model":"gpt-4o","input":""})", {"gpt-4o", ""}},
      {R"({"model":"m","instructions":"I","input":"T"})", {"m", "I\nT"}},
      {R"({"model":"m","system":"S","input":"T"})", {"m", "S\nT"}},
      {R"({"model":"m","instructions":"I","system":"S","input":"T"})", {"m", "I\nT"}},
      {R"({"model":"m","instructions":"","input":"T"})", {"m", "\nT"}},
      // A list input is its compact JSON text, keys sorted, items as sent.
      {R"({"model":"m","input":[ {"type":"message", "role":"user","content":[{"type":"input_text","text":"hi"}]}, 1.5 ]})",
       {"m", R"([{"content":[{"text":"hi","type":"input_text"}],"role":"user","type":"message"},1.5])"}},
      {R"({"model":"m","instructions":"I"})", {"m", "I\n[]"}},
      // Nothing but the instructions and the input is counted.
      {R"({"model":"m","input":"T","tools":[{"type":"function","name":"f"}],"reasoning":{"effort":"high"}})",
       {"m", "T"}},
      // JSON that is not a valid request: its own compact text.
      {R"({ "input": "T" })", {"gpt-4o", R"({"input":"T"})"}},
      {R"({"model":"gpt-4","input":5})", {"gpt-4", R"({"input":5,"model":"gpt-4"})"}},
      {R"({"model":7,"input":"T"})", {"gpt-4o", R"({"input":"T","model":7})"}},
      {R"([1, "a"])", {"gpt-4o", R"([1,"a"])"}},
      {R"("just text")", {"gpt-4o", R"("just text")"}},
      {"null", {"gpt-4o", "null"}},
  };
  // An empty store is enough here because no case holds an item reference.
  const SessionStore sessions;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = input_token_text(c.body, sessions);
    // On an unexpected refusal, the failure message shows the refusal text, so a wrongly refused
    // case says why.
    ASSERT_TRUE(got.has_value()) << refusal_text(got.error());
    EXPECT_EQ(got->model, c.want.model);
    EXPECT_EQ(got->text, c.want.text);
  }
}

TEST(InputTokenText, BodyThatIsNotJsonFailsWithTheReadersMessage) {
  const SessionStore sessions;
  // Each body fails JSON parsing in a different way: truncated, empty, trailing text, trailing
  // comma, or a bare word.
  for (std::string_view body : {"{", "", "{} x", "{\"model\":\"m\",}", "nope"}) {
    SCOPED_TRACE(body);
    auto got = input_token_text(body, sessions);
    ASSERT_FALSE(got.has_value());
    ASSERT_TRUE(std::holds_alternative<NotJson>(got.error()));
    // The refusal must carry exactly the message json::parse gives for the same body, not a
    // rewording of it.
    EXPECT_EQ(refusal_text(got.error()), json::parse(body).error().to_string());
  }
}

// A store holding one answered message, "msg_1".
SessionStore store_with_answer() {
  SessionStore sessions;
  // The stored response's output holds one assistant message, msg_1, with the text "cobalt";
  // references to msg_1 resolve to this item.
  sessions.save_response("resp_1", json::parse(R"({"id":"resp_1","status":"completed","output":[)"
                                               R"({"id":"msg_1","type":"message","role":"assistant",)"
                                               R"("content":[{"type":"output_text","text":"cobalt"}]}]})")
                                       .value());
  return sessions;
}

TEST(InputTokenText, AReferenceIsCountedAsTheItemItNames) {
  const SessionStore sessions = store_with_answer();
  auto got = input_token_text(R"({"model":"m","input":[{"role":"user","content":"hi"},)"
                              R"({"type":"item_reference","id":"msg_1"}]})",
                              sessions);
  ASSERT_TRUE(got.has_value()) << refusal_text(got.error());
  // The reference is replaced by the stored item's whole JSON, with its id and type and sorted
  // keys, while the user item keeps only the keys it was sent with.
  EXPECT_EQ(got->text, R"([{"content":"hi","role":"user"},{"content":[{"text":"cobalt","type":"output_text"}],)"
                       R"("id":"msg_1","role":"assistant","type":"message"}])");

  // The first reference to nothing stored refuses the count. A body that is
  // no request is counted as its text, reference and all.
  auto unknown = input_token_text(R"({"model":"m","input":[{"type":"item_reference","id":"msg_2"},)"
                                  R"({"type":"item_reference","id":"msg_3"}]})",
                                  sessions);
  ASSERT_FALSE(unknown.has_value());
  ASSERT_TRUE(std::holds_alternative<translate::InputRefusal>(unknown.error()));
  // Only msg_2 is reported although msg_3 is missing too, so resolution stops at the first unknown
  // id.
  EXPECT_EQ(refusal_text(unknown.error()), "msg_2");
  const std::string_view not_a_request = R"({"input":[{"type":"item_reference","id":"msg_2"}]})";
  // Without a model the body is not a request, so its references are never looked up and the count
  // succeeds on the raw text.
  ASSERT_TRUE(input_token_text(not_a_request, sessions).has_value());
}

// The two routes behind the client key, as the gateway registers them.
struct TokenRoutes {
  std::shared_ptr<SessionStore> sessions;
  std::unique_ptr<TestServer> server;
  // The store is moved into a shared_ptr held by both handlers and by the test, so whatever a
  // handler saves can be checked through `sessions`.
  explicit TokenRoutes(SessionStore store = {}) : sessions(std::make_shared<SessionStore>(std::move(store))) {
    RouteHandlers h;
    h.handle_compact_response = compact_response_handler(sessions, responses::answering_of(responses::Services{}));
    h.handle_input_tokens = input_tokens_handler(sessions);
    // The router's client key is "k", which matches the "Bearer k" header that post adds.
    server = std::make_unique<TestServer>(*build_router(std::move(h), std::make_shared<const std::string>("k")));
  }
  TestResponse post(std::string_view path, std::string_view body, std::string_view content_type = "application/json",
                    bool authorized = true) const {
    std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", std::string(content_type)}};
    // Passing authorized=false leaves out the header, to reach the router's 401 path.
    if (authorized) headers.emplace_back("Authorization", "Bearer k");
    return http_request(server->port(), "POST", std::string(path), headers, body);
  }
};

bool have_encodings() {
  auto& registry = tokenizer::Registry::shared();
  // The route tests need both encodings: o200k_base, which gpt-4o is expected to use, and
  // cl100k_base, the fallback for other models.
  return registry.get_encoding("o200k_base").has_value() && registry.get_encoding("cl100k_base").has_value();
}

std::string count_body(std::uint32_t n) {
  return R"({"input_tokens":)" + std::to_string(n) + R"(,"object":"response.input_tokens"})";
}

TEST(InputTokensRoute, CountsWithTheModelsEncodingElseCl100k) {
  if (!have_encodings()) GTEST_SKIP() << "the npm package tiktoken is missing: run scripts/setup";
  TokenRoutes routes;
  // A text that o200k_base and cl100k_base count differently.
  const std::string text = "你好，世界。日本語のテキスト done";
  // If the two encodings counted this text alike, the unknown-model case could not tell the cl100k
  // fallback from o200k.
  ASSERT_NE(count_tokens("gpt-4o", text), count_tokens("gpt-4", text));
  struct Case {
    std::string body;
    std::uint32_t want;
  };
  // Only the empty and "hello world" cases use fixed numbers. The others take their expected value
  // from count_tokens itself, so they check which model and text the route counts, not the
  // tokenizer.
  const std::vector<Case> cases = {
      {R"({"model":"gpt-4o","input":""})", 1},
      {R"({"model":"gpt-4o","input":"hello world"})", 2},
      {R"({"model":"gpt-4o","input":")" + text + R"("})", count_tokens("gpt-4o", text)},
      {R"({"model":"some-local-model","input":")" + text + R"("})", count_tokens("gpt-4", text)},
      {R"({"model":"gpt-4o","instructions":"Be brief.","input":"hello world"})",
       count_tokens("gpt-4o", "Be brief.\nhello world")},
      // Not a request: the body's compact text under gpt-4o.
      {R"({"input": ")" + text + R"("})", count_tokens("gpt-4o", R"({"input":")" + text + R"("})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const TestResponse r = routes.post("/v1/responses/input_tokens", c.body);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.header("content-type"), "application/json");
    // The body must match byte for byte, with input_tokens before object.
    EXPECT_EQ(r.body, count_body(c.want));
  }
}

// Any Content-Type is read as JSON. A body that is not JSON gets 422 as text/plain, carrying the
// parser's own message. Without the key, both routes answer 401.
TEST(InputTokensRoute, ReadsAnyContentTypeRefusesNonJsonAndNeedsTheKey) {
  TokenRoutes routes;
  // The count itself is checked above; here only that the body is read.
  const TestResponse plain = routes.post("/v1/responses/input_tokens", R"({"model":"gpt-4o","input":"x"})", "text/plain");
  EXPECT_EQ(plain.status, 200u) << plain.body;
  EXPECT_NE(plain.body.find(R"("object":"response.input_tokens")"), std::string::npos);

  const TestResponse broken = routes.post("/v1/responses/input_tokens", "{");
  EXPECT_EQ(broken.status, 422u);
  // value_or("") turns a missing header into an empty string; taking only the first ten characters
  // lets a charset suffix pass.
  EXPECT_EQ(broken.header("content-type").value_or("").substr(0, 10), "text/plain");
  EXPECT_EQ(broken.body, json::parse("{").error().to_string());

  EXPECT_EQ(routes.post("/v1/responses/input_tokens", R"({"model":"gpt-4o"})", "application/json", false).status,
            401u);
  EXPECT_EQ(routes.post("/v1/responses/compact", R"({"model":"m"})", "application/json", false).status, 401u);
  // No response was stored, so the unauthorized compact call was turned away before its handler
  // ran.
  EXPECT_EQ(routes.sessions->sizes().responses, 0u);
}

TEST(InputTokensRoute, CountsAReferenceAsItsItemAndRefusesOneToNothing) {
  TokenRoutes routes(store_with_answer());
  const TestResponse named = routes.post(
      "/v1/responses/input_tokens", R"({"model":"gpt-4o","input":[{"type":"item_reference","id":"msg_1"}]})");
  EXPECT_EQ(named.status, 200u) << named.body;
  // The expected count comes from counting the body with msg_1 written inline, so the reference
  // form and the inline form must count the same.
  const auto text = input_token_text(R"({"model":"gpt-4o","input":[{"id":"msg_1","type":"message",)"
                                     R"("role":"assistant","content":[{"type":"output_text","text":"cobalt"}]}]})",
                                     SessionStore{});
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(named.body, count_body(count_tokens("gpt-4o", text->text)));

  // The create route's refusal, word for word.
  const TestResponse unknown = routes.post("/v1/responses/input_tokens",
                                           R"({"model":"gpt-4o","input":[{"type":"item_reference","id":"msg_2"}]})");
  // An unknown reference gets 400 with a JSON error object, unlike the 422 plain-text answer to a
  // body that is not JSON.
  EXPECT_EQ(unknown.status, 400u);
  EXPECT_EQ(unknown.header("content-type"), "application/json");
  EXPECT_EQ(unknown.body, R"({"error":{"code":"invalid_request_error","message":"Item with id 'msg_2' not found.",)"
                          R"("param":"input","type":"invalid_request_error"}})");
}

TEST(CompactRoute, StoresTheObjectItAnswersAndRefusesAnUndecodableBody) {
  TokenRoutes routes;
  // The body is sent as text/plain to show that the compact route reads it regardless of
  // Content-Type; its system text comes back as instructions.
  const TestResponse r = routes.post("/v1/responses/compact", R"({"model":"m","system":"S","input":"hi"})", "text/plain");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.header("content-type"), "application/json");
  auto object = json::parse(r.body);
  ASSERT_TRUE(object.has_value());
  EXPECT_EQ((*object)["instructions"], "S");
  const auto stored = routes.sessions->get_response((*object)["id"].get<std::string>());
  ASSERT_TRUE(stored.has_value());
  // The stored object must equal the returned one exactly, under the id the reply carries.
  EXPECT_EQ(*stored, *object);

  const TestResponse bad = routes.post("/v1/responses/compact", R"({"input":"hi"})");
  EXPECT_EQ(bad.status, 422u);
  // A body without a model fails ResponsesRequest::decode, and that error text is returned
  // unchanged with 422.
  EXPECT_EQ(bad.body, ResponsesRequest::decode(R"({"input":"hi"})").error().to_string());
  // The count is still one, so the refused body stored nothing.
  EXPECT_EQ(routes.sessions->sizes().responses, 1u);
}

}  // namespace
}  // namespace morlith::handlers
