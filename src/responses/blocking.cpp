#include "responses/blocking.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "common/utf8.hpp"
#include "json/writer.hpp"
#include "responses/extra.hpp"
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
// the context, the upstream's answer and its text, the response object (or
// the record it was written from).
struct Built {
  Built(Context&& ctx, upstream::Response&& upstream, std::string&& upstream_text, json::Value object,
        ResponsesResponse record = {})
      : ctx(std::move(ctx)),
        upstream(std::move(upstream)),
        upstream_text(std::move(upstream_text)),
        object(std::move(object)),
        record(std::move(record)) {}
  Context ctx;
  upstream::Response upstream;
  std::string upstream_text;
  json::Value object;
  ResponsesResponse record;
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

void run_while_upstream(Context& ctx) {
  if (!ctx.while_upstream) return;
  auto work = std::exchange(ctx.while_upstream, nullptr);
  work(&ctx);
}

// The answer of a run that was aborted; whoever aborted it discards it.
http::Response abandoned() { return http::text(503, "request cancelled"); }

// Stores the failed object (when `store` allows) and builds the plain-text
// answer. The log line has been written by the caller.
http::Response fail(const Context& ctx, const Recorder& rec, unsigned status, std::string code, std::string message) {
  rec.save(response_object(ctx, "failed", json::Value::array(), std::nullopt, ResponseError{std::move(code), message}));
  return http::text(status, std::move(message));
}

http::Response send_failed(const Context& ctx, const Recorder& rec, std::string message) {
  logger().error("upstream error: {}", message);
  return fail(ctx, rec, 502, "connection_error", std::move(message));
}

http::Response parse_failed(const Context& ctx, const Recorder& rec, std::string message) {
  logger().error("parse error: {}", message);
  return fail(ctx, rec, 500, "parse_error", std::move(message));
}

// Runs the local MCP calls and computer actions found in the object's
// output and appends their output items (MCP first, each in call order).
asio::awaitable<bool> append_local_outputs(const Services& services, const Context& ctx, json::Value& object) {
  auto output = object.find("output");
  if (output == object.end() || !output->is_array()) co_return true;
  std::vector<std::pair<std::string, McpToolInvocation>> mcp_calls;
  std::vector<std::pair<std::string, ComputerActionInvocation>> computer_calls;
  for (const json::Value& item : *output) {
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
                         output->size());
  std::uint32_t sequence = 0;  // the runner's events are not sent anywhere here
  while (!(co_await runner.next(sequence)).empty()) {
    if (co_await cancelled()) co_return false;
  }
  output = object.find("output");
  for (const json::Value& item : runner.mcp_items()) output->push_back(item);
  for (const json::Value& item : runner.computer_items()) output->push_back(item);
  co_return true;
}

}  // namespace

asio::awaitable<http::Response> handle_blocking(std::shared_ptr<const Services> services, Context&& ctx) {
  const Recorder rec(services, ctx, logger());

  // ---- The upstream call ----
  auto headers = upstream_headers(ctx.api_key(), true);
  if (!headers) {
    run_while_upstream(ctx);
    co_return send_failed(ctx, rec, upstream::send_error_message(ctx.route.url));
  }
  upstream::Request request{.method = "POST", .url = ctx.route.url, .headers = {}, .body = ctx.chat.serialize()};
  for (auto& [name, value] : *headers) request.headers.push_back({std::move(name), std::move(value)});

  // The context's `while_upstream` work runs once the call has gone out,
  // or here once the call is over (it never went out, or the client has no
  // such moment). The hook reaches the context only while this frame holds
  // `here`.
  std::shared_ptr<Context*> here;
  if (ctx.while_upstream) {
    here = std::make_shared<Context*>(&ctx);
    request.on_sent = [weak = std::weak_ptr<Context*>(here)] {
      if (auto c = weak.lock()) run_while_upstream(**c);
    };
  }
  auto response = co_await services->http_client->send(std::move(request));
  run_while_upstream(ctx);
  if (co_await cancelled()) co_return abandoned();
  if (!response) co_return send_failed(ctx, rec, std::move(response.error().message));

  if (response->status < 200 || response->status > 299) {
    auto text = co_await upstream::read_all(*response->body);
    if (co_await cancelled()) co_return abandoned();
    std::string body = text ? lossy_utf8(*text) : std::string();
    const unsigned status = response->status;
    logger().error("upstream {}: {}", status, escape_controls(body));
    const unsigned answer_status = status >= 100 && status <= 999 ? status : 502;
    co_return fail(ctx, rec, answer_status, std::to_string(status), std::move(body));
  }

  auto body = co_await upstream::read_all(*response->body);
  if (co_await cancelled()) co_return abandoned();
  if (!body) co_return parse_failed(ctx, rec, std::move(body.error().message));
  auto decoded = ChatResponse::deserialize(*body);
  if (!decoded) co_return parse_failed(ctx, rec, std::string(kDecodeError));
  ChatResponse reply = std::move(*decoded);

  // ---- Usage, remembered reasoning and chat histories ----
  rec.usage(reply.usage);
  // The request has been sent: its messages move into the history.
  rec.turn(std::move(ctx.chat.messages),
           reply.choices.empty()
               ? ChatMessage{.role = "assistant", .content = json::Value(""), .reasoning_content = {},
                             .tool_calls = {}, .tool_call_id = {}, .name = {}}
               : reply.choices.front().message,
           Recorder::CallIds::kEveryStringId);

  // ---- The response object ----
  ResponsesResponse record = translate::from_chat_response(ctx.response_id, ctx.model, std::move(reply));
  const std::uint64_t created_at = unix_now_secs();
  // The usual answer (nothing to run here, no conversation to append to,
  // the extra object written already and only to be copied in) is written
  // straight from the record, without the object.
  if (ctx.extra_ready && !ctx.conversation_id && !runs_locally(record)) {
    if (auto answer = merged_response_text(record, created_at, "completed", *ctx.extra_ready)) {
      rec.save_text(*answer, "completed");
      http::Response out = http::json(200, std::move(*answer));
      out.keep_until_written = std::make_shared<const Built>(std::move(ctx), std::move(*response), std::move(*body),
                                                             json::Value(), std::move(record));
      co_return out;
    }
  }
  json::Value object = std::move(record).to_value();
  // The merge below echoes the request's settings from the extra object (an
  // empty object enriched with this request) and applies its limit on tool
  // calls, after the local outputs; only the time is the answer's own.
  object["created_at"] = created_at;
  if (!co_await append_local_outputs(*services, ctx, object)) co_return abandoned();
  object["status"] = "completed";
  // The extra object goes in as text, the request's tools as the text they
  // share: they are neither copied nor written again.
  std::string answer = ctx.extra_ready ? merged_response_text(object, *ctx.extra_ready)
                                       : merged_response_text(object, ctx.extra, ctx.echo_tools);

  // The conversation receives the final output: prefix items included, cut
  // by the limit.
  auto output = object.find("output");
  if (output != object.end() && output->is_array()) rec.conversation_items(output->get_ref<const json::Value::array_t&>());
  rec.save(object, answer);
  // The trees of the request and of the answer (a coding agent's tools among
  // them), and the upstream's answer, are freed once the answer has been
  // written.
  http::Response out = http::json(200, std::move(answer));
  out.keep_until_written =
      std::make_shared<const Built>(std::move(ctx), std::move(*response), std::move(*body), std::move(object));
  co_return out;
}

}  // namespace morlith::responses
