/*
 * Implements the blocking path: handle_blocking() sends the chat request upstream, and each
 * failure becomes a stored failed object plus a plain-text answer through fail(). After every
 * wait, cancelled() is checked; once it is set, the path returns abandoned() and stores nothing
 * further. On success it records usage and anomalies, stores reasoning and chat histories, builds
 * and enriches the Responses object, and runs local MCP calls and computer actions through
 * append_local_outputs(). It then fixes the status, merges the extra object, saves unless
 * cancelled and appends the output to the conversation.
 */
#include "handlers/blocking.hpp"

#include <boost/asio/this_coro.hpp>

#include <utility>
#include <vector>

#include "common/utf8.hpp"
#include "handlers/enrich.hpp"
#include "handlers/log.hpp"
#include "handlers/service.hpp"
#include "json/writer.hpp"
#include "metrics/metrics.hpp"
#include "stream/chunks.hpp"
#include "token_anomaly/token_tracker.hpp"
#include "translate/blocking_reply.hpp"
#include "types/conversions.hpp"
#include "types/reply.hpp"
#include "upstream/client.hpp"
#include "utils/response_extra.hpp"

namespace morlith::handlers {
namespace {

namespace asio = boost::asio;

// Used as the parse error message when the body reads fully but does not decode as a chat
// response.
constexpr std::string_view kDecodeError = "error decoding response body";

asio::awaitable<bool> cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  // Any cancellation type counts, including the terminal one an aborted background job emits.
  co_return state.cancelled() != asio::cancellation_type::none;
}

// The answer of a run that was aborted; whoever aborted it discards it.
http::Response abandoned() { return http::text(503, "request cancelled"); }

// Stores the failed object (when `store` allows) and builds the plain-text
// answer. The log line has been written by the caller.
http::Response fail(BlockingInputs& in, unsigned status, std::string code, std::string message) {
  if (in.store_flag) {
    // The failed object has an empty output; it is enriched with the request's settings and the
    // extra object before the save that never overwrites "cancelled".
    json::Value object = {{"id", in.response_id},
                          {"object", "response"},
                          {"status", "failed"},
                          {"model", in.model},
                          {"output", json::Value::array()},
                          {"error", {{"code", std::move(code)}, {"message", message}}}};
    object = enrich_response_object(std::move(object), *in.request);
    merge_response_extra(object, in.extra);
    save_response_unless_cancelled(in.sessions, in.response_id, std::move(object));
  }
  // The same message is both the stored error message and the answer body.
  return http::text(status, std::move(message));
}

http::Response send_failed(BlockingInputs& in, std::string message) {
  logger().error("upstream error: {}", message);
  return fail(in, 502, "connection_error", std::move(message));
}

http::Response parse_failed(BlockingInputs& in, std::string message) {
  logger().error("parse error: {}", message);
  return fail(in, 500, "parse_error", std::move(message));
}

// Runs the local MCP calls and computer actions found in the object's
// output and appends their output items (MCP first, each in call order).
asio::awaitable<bool> append_local_outputs(BlockingInputs& in, json::Value& object) {
  auto output = object.find("output");
  // Without an output array there is nothing to run, and the object is not reported as cancelled.
  if (output == object.end() || !output->is_array()) co_return true;
  std::vector<std::pair<std::string, McpToolInvocation>> mcp_calls;
  std::vector<std::pair<std::string, ComputerActionInvocation>> computer_calls;
  for (const json::Value& item : *output) {
    if (auto mcp = McpToolInvocation::from_response_item(item)) {
      auto call_id = item.find("call_id");
      // An MCP call item without a string "call_id" is not collected and so not run.
      if (call_id != item.end() && call_id->is_string()) mcp_calls.emplace_back(call_id->get<std::string>(), *mcp);
    } else if (auto computer = ComputerActionInvocation::from_response_item(item)) {
      std::string call_id = computer->call_id;
      computer_calls.emplace_back(std::move(call_id), std::move(*computer));
    }
  }
  if (mcp_calls.empty() && computer_calls.empty()) co_return true;
  LocalCallRunner runner(std::move(mcp_calls), std::move(computer_calls), in.local_policy, in.executors,
                         output->size());
  std::uint32_t sequence = 0;  // the runner's events are not sent anywhere here
  // Drains the runner step by step; a cancellation between steps returns false, so the caller
  // answers abandoned() and skips the save.
  while (!(co_await runner.next(sequence)).empty()) {
    if (co_await cancelled()) co_return false;
  }
  output = object.find("output");
  // All MCP items come before all computer items, not interleaved by call order.
  for (const json::Value& item : runner.mcp_items()) output->push_back(item);
  for (const json::Value& item : runner.computer_items()) output->push_back(item);
  co_return true;
}

}  // namespace

bool save_response_unless_cancelled(SessionStore& sessions, const std::string& id, json::Value response) {
  // Only a stored "cancelled" status blocks the save; an id with no stored response is saved.
  if (sessions.response_status(id) == "cancelled") return false;
  sessions.save_response(id, std::move(response));
  return true;
}

asio::awaitable<http::Response> handle_blocking(BlockingInputs in) {
  // ---- The upstream call ----
  const std::string api_key = in.api_key ? *in.api_key : std::string();
  auto headers = upstream_headers(api_key, true);
  // A header set that cannot be built is reported as a failed send to `in.url` (502).
  if (!headers) co_return send_failed(in, upstream::send_error_message(in.url));
  upstream::Request request{.method = "POST", .url = in.url, .headers = {}, .body = in.chat_request.serialize()};
  for (auto& [name, value] : *headers) request.headers.push_back({std::move(name), std::move(value)});

  auto response = co_await in.client->send(std::move(request));
  // Cancellation is checked before the result, so an aborted run never stores a failure object.
  if (co_await cancelled()) co_return abandoned();
  if (!response) co_return send_failed(in, std::move(response.error().message));

  if (response->status < 200 || response->status > 299) {
    auto text = co_await upstream::read_all(*response->body);
    if (co_await cancelled()) co_return abandoned();
    // A body that cannot be read becomes an empty message; a readable one is made valid UTF-8
    // lossily.
    std::string body = text ? lossy_utf8(*text) : std::string();
    const unsigned status = response->status;
    logger().error("upstream {}: {}", status, escape_controls(body));
    // The upstream status is passed on when it is three digits, else 502; the stored error code is
    // always the raw status, e.g. 429 gives answer 429 and code "429".
    const unsigned answer_status = status >= 100 && status <= 999 ? status : 502;
    co_return fail(in, answer_status, std::to_string(status), std::move(body));
  }

  auto body = co_await upstream::read_all(*response->body);
  if (co_await cancelled()) co_return abandoned();
  // A failed body read is a 500 "parse_error" carrying the read error's text.
  if (!body) co_return parse_failed(in, std::move(body.error().message));
  auto decoded = ChatResponse::deserialize(*body);
  if (!decoded) co_return parse_failed(in, std::string(kDecodeError));
  ChatResponse reply = std::move(*decoded);

  // ---- Usage and anomalies ----
  logger().info("\u2191 done {}", format_usage(reply.usage));
  if (reply.usage && in.tracker) {
    // Each anomaly name the tracker reports raises one labelled counter; without metrics the
    // tracker still records.
    for (std::string_view anomaly : in.tracker->record(*reply.usage, in.model, in.response_id)) {
      if (in.metrics) in.metrics->token_anomalies_total().with_label_values(anomaly).inc();
    }
  }

  // ---- Remembered reasoning and chat histories ----
  ChatMessage assistant = reply.choices.empty()
                              ? ChatMessage{.role = "assistant", .content = json::Value(""), .reasoning_content = {},
                                            .tool_calls = {}, .tool_call_id = {}, .name = {}}
                              : reply.choices.front().message;
  if (assistant.reasoning_content && !assistant.reasoning_content->empty()) {
    const std::string& reasoning = *assistant.reasoning_content;
    in.sessions.store_turn_reasoning(assistant, reasoning);
    if (assistant.tool_calls) {
      for (const json::Value& call : *assistant.tool_calls) {
        if (!call.is_object()) continue;
        auto id = call.find("id");
        // The reasoning is also kept under each tool call's string "id"; non-object calls and
        // calls without such an id are skipped.
        if (id != call.end() && id->is_string()) in.sessions.store_reasoning(id->get<std::string>(), reasoning);
      }
    }
  }
  std::vector<ChatMessage> history = in.chat_request.messages;
  history.push_back(std::move(assistant));
  // The history is saved under the response id only when storing is allowed, but a conversation
  // gets it regardless.
  if (in.store_flag) in.sessions.save_with_id(in.response_id, history);
  if (in.conversation_id) in.sessions.save_conversation(*in.conversation_id, std::move(history));

  // ---- The response object ----
  json::Value object = translate::from_chat_response(in.response_id, in.model, std::move(reply)).to_value();
  object = enrich_response_object(std::move(object), *in.request);
  if (!co_await append_local_outputs(in, object)) co_return abandoned();
  // The request's own `max_tool_calls` has already cut the output above;
  // the answer then stays "incomplete" rather than claiming completion.
  const bool cut_by_limit = object.value("status", "") == "incomplete" && object.contains("incomplete_details");
  // Example: an object "incomplete" with "incomplete_details" becomes "completed", has the extra
  // merged, then is set back to "incomplete"; one without details stays "completed" even if the
  // extra object set another status.
  object["status"] = "completed";
  merge_response_extra(object, in.extra);
  if (cut_by_limit) object["status"] = "incomplete";
  // A cancelled response is not overwritten, yet the answer is still 200 with the object.
  if (in.store_flag) save_response_unless_cancelled(in.sessions, in.response_id, object);

  if (in.conversation_id) {
    auto output = object.find("output");
    // Output items are appended to the conversation even when `store_flag` is false.
    if (output != object.end() && output->is_array()) {
      std::vector<json::Value> items(output->begin(), output->end());
      in.sessions.append_conversation_items(*in.conversation_id, std::move(items));
    }
  }
  co_return http::json(200, json::to_string(object));
}

}  // namespace morlith::handlers
