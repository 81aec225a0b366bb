#include "responses/ending.hpp"

#include <gtest/gtest.h>

#include "json/writer.hpp"
#include "session/session_store.hpp"

namespace morlith::responses {
namespace {

// The code of an upstream's error answer: an error kind that names a full
// context window does so at any error status, a message that says so at
// 400 and 413; every other answer keeps its code, the detail always in the
// message.
constexpr std::string_view kLlamaServerFull =
    R"({"error":{"code":400,"message":"request (9000 tokens) exceeds the available context size (8192 tokens), )"
    R"(try increasing it","type":"exceed_context_size_error","n_prompt_tokens":9000,"n_ctx":8192}})";

TEST(Ending, UpstreamErrorCodes) {
  struct Row {
    unsigned status;
    std::string_view body;
    std::string_view code;
  };
  const Row rows[] = {
      {429, "slow down", "rate_limit_exceeded"},
      {500, "boom", "server_error"},
      {400, "bad", "server_error"},
      {400, R"({"error":{"message":"too long","type":"invalid_request_error","code":"context_length_exceeded"}})",
       "context_length_exceeded"},
      {400, R"({"object":"error","message":"This model's maximum context length is 8192 tokens. However, you )"
            R"(requested 9000 tokens in the messages.","type":"BadRequestError","param":null,"code":400})",
       "context_length_exceeded"},
      {400, R"({"error":{"message":"Maximum context length exceeded","code":400}})", "context_length_exceeded"},
      {400, R"({"error":"the maximum context length is 4096"})", "context_length_exceeded"},
      {400, "prompt is longer than the maximum context length", "context_length_exceeded"},
      {400, R"({"error":{"message":"invalid tool schema","code":"invalid_value"}})", "server_error"},
      {400, R"({"error":{"message":"bad","code":"context_length"}})", "server_error"},
      {500, R"({"error":{"message":"maximum context length","code":"context_length_exceeded"}})",
       "context_length_exceeded"},
      {413, "maximum context length", "context_length_exceeded"},
      // llama-server's answer, by its type at 400 and 500, and by its
      // message alone.
      {400, kLlamaServerFull, "context_length_exceeded"},
      {500, kLlamaServerFull, "context_length_exceeded"},
      {503, R"({"error":{"type":"exceed_context_size_error"}})", "context_length_exceeded"},
      {400, R"({"error":{"code":400,"message":"request (9000 tokens) exceeds the available context size (8192 )"
            R"(tokens), try increasing it"}})",
       "context_length_exceeded"},
      {400, R"({"error":{"message":"The input (9000 tokens) is longer than the model's context length (8192 tokens)."}})",
       "context_length_exceeded"},
      {413, R"({"error":"prompt exceeds the context window"})", "context_length_exceeded"},
      // A message counts only at 400 and 413; a kind only at an error status.
      {500, R"({"error":{"message":"request exceeds the available context size"}})", "server_error"},
      {200, R"({"error":{"type":"exceed_context_size_error"}})", "server_error"},
      {400, R"({"error":{"message":"context window: bad value"}})", "server_error"},
      {400, R"({"error":{"message":"too many tokens requested","type":"invalid_request_error"}})", "server_error"},
      // Ordinary 400s that name a context or a maximum: the fault is a tool
      // schema, a parameter or the output cap, which trimming the history
      // cannot mend. An error's own code that names another fault keeps it.
      {400, R"({"error":{"message":"Invalid schema for function 'trim_context_window': In context=(), 'maxItems' )"
            R"(is not permitted.","type":"invalid_request_error","param":"tools[0].function.parameters",)"
            R"("code":"invalid_function_parameters"}})",
       "server_error"},
      {400, R"({"error":{"message":"Unrecognized request argument supplied: max_context_length",)"
            R"("type":"invalid_request_error","param":null,"code":null}})",
       "server_error"},
      {400, R"({"error":{"message":"`max_tokens` must be less than or equal to `8192`, the maximum value for )"
            R"(`max_tokens` is less than the `context_window` for this model","type":"invalid_request_error",)"
            R"("param":"max_tokens","code":"invalid_value"}})",
       "server_error"},
      {400, R"({"error":{"message":"`max_tokens` must be less than or equal to `8192`, the maximum value for )"
            R"(`max_tokens` is less than the `context_window` for this model","type":"invalid_request_error"}})",
       "server_error"},
      {400, R"({"error":{"message":"prompt exceeds the context window","code":"invalid_value"}})", "server_error"},
      // A generic code leaves it to the message; a sentence that names the
      // context and another that exceeds something are two things.
      {400, R"({"error":{"message":"context length exceeded","code":"invalid_request_error"}})",
       "context_length_exceeded"},
      {400, R"({"error":{"message":"context length exceeded","code":"400"}})", "context_length_exceeded"},
      {400, R"({"error":{"message":"Unknown option context_window. The value 9 exceeds 8."}})", "server_error"},
      {400, R"({"error":{"message":"Model gpt-4.1 context window exceeded; shorten it"}})", "context_length_exceeded"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.status) + " " + std::string(row.body));
    const ResponseError error = upstream_status_error(row.status, row.body);
    EXPECT_EQ(error.code, row.code);
    EXPECT_EQ(error.message, "upstream " + std::to_string(row.status) + ": " + std::string(row.body));
  }
}

// A stored response is settled only while nothing has finished it: a
// finished, failed or cancelled one keeps its outcome, a deleted one stays
// away. The settled object keeps what it stored besides its end.
TEST(Ending, SettlesOnlyAResponseStillQueuedOrInProgress) {
  const Ending endings[] = {Ending::failed(server_error("the background run failed")), Ending::incomplete(),
                            Ending::cancelled()};
  const std::string_view statuses[] = {"queued", "in_progress", "completed", "incomplete", "failed", "cancelled"};
  for (const Ending& ending : endings) {
    for (std::string_view status : statuses) {
      SCOPED_TRACE(ending.status() + " over " + std::string(status));
      SessionStore sessions;
      const json::Value before = {{"id", "resp_1"}, {"status", status}, {"output", json::Value::array({"x"})},
                                  {"error", nullptr}, {"completed_at", nullptr}, {"incomplete_details", nullptr},
                                  {"temperature", 0.5}};
      sessions.save_response("resp_1", before);
      const bool open = status == "queued" || status == "in_progress";
      EXPECT_EQ(settle_stored(sessions, "resp_1", ending), open);
      json::Value want = before;
      if (open) {
        want["status"] = ending.status();
        if (ending.error()) want["error"] = {{"code", ending.error()->code}, {"message", ending.error()->message}};
      }
      EXPECT_EQ(json::to_string(*sessions.get_response("resp_1")), json::to_string(want));
    }
  }
  SessionStore empty;
  EXPECT_FALSE(settle_stored(empty, "resp_gone", Ending::cancelled()));
  EXPECT_FALSE(empty.get_response("resp_gone").has_value());
}

}  // namespace
}  // namespace morlith::responses
