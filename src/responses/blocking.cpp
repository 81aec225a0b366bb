#include "responses/blocking.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "common/utf8.hpp"
#include "json/writer.hpp"
#include "responses/local_calls.hpp"
#include "responses/log.hpp"
#include "responses/object.hpp"
#include "responses/recorder.hpp"
#include "responses/route.hpp"
#include "stream/chunks.hpp"
#include "translate/blocking_reply.hpp"
#include "types/reply.hpp"
#include "upstream/client.hpp"

namespace morlith::responses {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kDecodeError = "error decoding response body";

// What a blocking answer was built from, kept until the answer is written:
// the context, the upstream's answer and its text, the response object.
struct Built {
  Context ctx;
  upstream::Response upstream;
  std::string upstream_text;
  ResponseObject object;
};

// Whether the answer holds a call the gateway runs itself (an MCP tool or a
// computer action; see append_local_outputs()).
bool runs_locally(const ResponsesResponse& response) {
  return std::any_of(response.output.begin(), response.output.end(), [](const ResponsesOutputItem& item) {
    return item.type == "mcp_tool_call" || item.type == "computer_call";
  });
}

asio::awaitable<bool> cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// The answer of a run that was aborted; whoever aborted it discards it.
http::Response abandoned() { return http::text(503, "request cancelled"); }

// Stores the failed object (when `store` allows) with `error` and answers
// `status` with `text` as plain text. The log line has been written by the
// caller.
http::Response fail(const Recorder& rec, ResponseError error, unsigned status, std::string text) {
  (void)rec.ended(Ending::failed(std::move(error)));
  return http::text(status, std::move(text));
}

http::Response send_failed(const Recorder& rec, std::string message) {
  logger().error("upstream error: {}", message);
  ResponseError error = server_error(message);
  return fail(rec, std::move(error), 502, std::move(message));
}

http::Response parse_failed(const Recorder& rec, std::string message) {
  logger().error("parse error: {}", message);
  ResponseError error = server_error(message);
  return fail(rec, std::move(error), 500, std::move(message));
}

// Runs the local MCP calls and computer actions found in `output` and
// appends their output items (MCP first, each in call order).
asio::awaitable<bool> append_local_outputs(const Services& services, const Context& ctx,
                                           std::vector<json::Value>& output) {
  std::vector<std::pair<std::string, McpToolInvocation>> mcp_calls;
  std::vector<std::pair<std::string, ComputerActionInvocation>> computer_calls;
  for (const json::Value& item : output) {
    if (auto mcp = McpToolInvocation::from_response_item(item)) {
      auto call_id = item.find("call_id");
      if (call_id != item.end() && call_id->is_string()) mcp_calls.emplace_back(call_id->get<std::string>(), *mcp);
    } else if (auto computer = ComputerActionInvocation::from_response_item(item)) {
      std::string call_id = computer->call_id;
      computer_calls.emplace_back(std::move(call_id), std::move(*computer));
    }
  }
  if (mcp_calls.empty() && computer_calls.empty()) co_return true;
  LocalCallRunner runner(std::move(mcp_calls), std::move(computer_calls), ctx.local_policy, services.executor,
                         output.size());
  std::uint32_t sequence = 0;  // the runner's events are not sent anywhere here
  while (!(co_await runner.next(sequence)).empty()) {
    if (co_await cancelled()) co_return false;
  }
  for (const json::Value& item : runner.mcp_items()) output.push_back(item);
  for (const json::Value& item : runner.computer_items()) output.push_back(item);
  co_return true;
}

}  // namespace

asio::awaitable<http::Response> handle_blocking(std::shared_ptr<const Services> services, Context&& ctx,
                                                Saves saves) {
  Recorder rec(services, ctx, logger());
  if (saves == Saves::kOnlyWhileStored) rec.only_while_stored();

  // ---- The upstream call ----
  auto headers = upstream_headers(ctx.api_key(), true);
  if (!headers) co_return send_failed(rec, upstream::send_error_message(ctx.route.url));
  upstream::Request request{.method = "POST", .url = ctx.route.url, .headers = {}, .body = ctx.chat.serialize()};
  for (auto& [name, value] : *headers) request.headers.push_back({std::move(name), std::move(value)});

  auto response = co_await services->http_client->send(std::move(request));
  if (co_await cancelled()) co_return abandoned();
  if (!response) co_return send_failed(rec, std::move(response.error().message));

  if (response->status < 200 || response->status > 299) {
    auto text = co_await upstream::read_all(*response->body);
    if (co_await cancelled()) co_return abandoned();
    std::string body = text ? lossy_utf8(*text) : std::string();
    const unsigned status = response->status;
    logger().error("upstream {}: {}", status, escape_controls(body));
    const unsigned answer_status = status >= 100 && status <= 999 ? status : 502;
    // The answer passes the upstream's status and body on; the stored
    // object names the status in its message.
    ResponseError error = upstream_status_error(status, body);
    co_return fail(rec, std::move(error), answer_status, std::move(body));
  }

  auto body = co_await upstream::read_all(*response->body);
  if (co_await cancelled()) co_return abandoned();
  if (!body) co_return parse_failed(rec, std::move(body.error().message));
  auto decoded = ChatResponse::deserialize(*body);
  if (!decoded) co_return parse_failed(rec, std::string(kDecodeError));
  ChatResponse reply = std::move(*decoded);

  // ---- Usage, the response object, remembered reasoning and chat histories ----
  rec.usage(reply.usage);
  // The answer's calls named as its items name them.
  if (!reply.choices.empty() && reply.choices.front().message.tool_calls) {
    translate::CallNamer calls = rec.call_namer();
    translate::name_calls(reply.choices.front().message, calls);
  }
  ChatMessage assistant = reply.choices.empty()
                              ? ChatMessage{.role = "assistant", .content = json::Value(""), .reasoning_content = {},
                                            .tool_calls = {}, .tool_call_id = {}, .name = {}}
                              : reply.choices.front().message;

  ResponsesResponse record =
      translate::from_chat_response(ctx.response_id, ctx.model, std::move(reply), ctx.offered_calls);
  ResponseObject object = rec.object("completed");
  object.usage = record.usage;
  // The usual answer (nothing to run here, no conversation to append to) is
  // written straight from the record's items.
  const bool values = ctx.echo.conversation_id || runs_locally(record);
  if (values) {
    object.output.reserve(record.output.size());
    for (ResponsesOutputItem& item : record.output) object.output.push_back(std::move(item).to_value());
    if (!co_await append_local_outputs(*services, ctx, object.output)) {
      rec.turn(std::move(ctx.chat.messages), std::move(assistant), object.output);
      co_return abandoned();
    }
  } else {
    object.typed_output = std::move(record.output);
  }
  // The request has been sent: its messages move into the history, the
  // local calls' outputs after the answer.
  rec.turn(std::move(ctx.chat.messages), std::move(assistant), object.output, object.typed_output);
  std::string answer = rec.finish(object);
  // The conversation (whose answer holds its items as values) receives the
  // final output: prefix items included, cut by the limit.
  rec.conversation_items(object.output);
  // The request's trees (a coding agent's tools among them), the answer's
  // and the upstream's answer are freed once the answer has been written.
  http::Response out = http::json(200, std::move(answer));
  out.keep_until_written = std::make_shared<const Built>(
      Built{std::move(ctx), std::move(*response), std::move(*body), std::move(object)});
  co_return out;
}

}  // namespace morlith::responses
