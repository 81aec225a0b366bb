#include "handlers/responses.hpp"

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "files/file_refs.hpp"
#include "handlers/admission.hpp"
#include "handlers/background.hpp"
#include "handlers/blocking.hpp"
#include "handlers/chat_prep.hpp"
#include "handlers/enrich.hpp"
#include "handlers/log.hpp"
#include "handlers/service.hpp"
#include "handlers/vlm.hpp"
#include "json/writer.hpp"
#include "prompts/request_step.hpp"
#include "search/request_step.hpp"
#include "stream/local_calls.hpp"
#include "stream/translate_stream.hpp"
#include "translate/request.hpp"
#include "types/conversions.hpp"
#include "upstream/client.hpp"

namespace morlith::handlers {
namespace {

namespace asio = boost::asio;

// Where the chat request goes and with which key.
struct Route {
  std::string url;
  std::string api_key;
  bool vision = false;
};

bool thinking_enabled(const json::Value& thinking) {
  if (!thinking.is_object()) return true;
  auto type = thinking.find("type");
  return type == thinking.end() || !type->is_string() || type->get_ref<const std::string&>() != "disabled";
}

}  // namespace

asio::awaitable<http::Response> handle_responses_inner(std::shared_ptr<const AppState> state,
                                                       ResponsesRequest request,
                                                       std::vector<json::Value> local_output_items,
                                                       std::vector<json::Value> extra_input_items) {
  // ---- Refusals: all of them before anything is stored ----
  if (request.previous_response_id && request.conversation) {
    co_return invalid_request("conversation", "previous_response_id and conversation cannot be used together");
  }
  const bool store_flag = request.store.value_or(true);
  const bool background = request.background.value_or(false);
  if (!store_flag && background) {
    co_return invalid_request("store", "background responses require store=true so they can be retrieved or cancelled");
  }
  if (request.top_logprobs) co_return unsupported_param("top_logprobs", "top_logprobs is not supported by this relay");
  if (background && request.stream) {
    co_return unsupported_param("background", "background streaming is not supported by this relay");
  }

  // ---- Values of the request ----
  SessionStore sessions = *state->session_store;
  const std::optional<std::string> conversation_id = conversation_id_from_request(request);
  std::vector<json::Value> input_items = response_input_items(request);
  for (auto& item : extra_input_items) input_items.push_back(std::move(item));
  const std::string model = resolve_model(request.model, state->model_map);
  json::Value extra = build_extra_object(request, conversation_id, local_output_items);
  const EffortOptions effort =
      map_effort(request.reasoning && request.reasoning->effort ? std::optional<std::string_view>(*request.reasoning->effort)
                                                                : std::nullopt);
  const std::size_t message_count = request.input.is_text() ? 1 : request.input.items().size();
  if (!request.tools.empty() && logger().should_log(spdlog::level::debug)) {
    logger().debug("raw tools received: {}", json::to_string(redact_tool_secrets(request.tools)));
  }

  // ---- Translation and the vision route ----
  translate::ChatTranslation translation =
      translate::to_chat_request(request, {}, sessions, state->model_map, state->chinese_thinking);
  ChatRequest chat = std::move(translation.request);
  const bool review = request.model.find("auto-review") != std::string::npos;
  const bool new_image = newest_input_has_image(request.input);
  const bool routed = translation.has_images && state->vision_upstream_url && !review && new_image;
  logger().info("route_to_vision: has_images={} review={} new_image={} msgs={} route={}", translation.has_images,
                review, new_image, chat.messages.size(), routed);

  Route route;
  if (routed) {
    std::string base = *state->vision_upstream_url;
    if (base.empty() || base.back() != '/') base += '/';
    route.url = base + state->vision_endpoint;
    route.api_key = state->vision_api_key;
    route.vision = true;
    const bool vlm = state->vision_endpoint.find("vlm") != std::string::npos;
    logger().info("\U0001F4F7 routing to vision upstream: {} model={} endpoint={} vlm={}",
                  upstream::redact_url(*state->vision_upstream_url), state->vision_model, state->vision_endpoint,
                  vlm);
    if (vlm) {
      if (store_flag && conversation_id) sessions.append_conversation_items(*conversation_id, input_items);
      co_return co_await handle_vlm(state, route.url, state->vision_model, std::move(input_items),
                                    build_vlm_body(chat.messages), std::move(extra), state->vision_api_key,
                                    request.stream, store_flag);
    }
    chat.model = state->vision_model;
  } else {
    strip_image_payloads(chat.messages);
    route.url = join_base(state->upstream_url) + "chat/completions";
    route.api_key = state->api_key;
  }
  logger().info("\u2192 {} effort={} thinking={} msgs={} tools={} names=[{}]{}", model,
                effort.reasoning_effort.value_or("-"), fmt_thinking(effort.thinking), message_count, chat.tools.size(),
                function_tool_names(chat.tools), route.vision ? " \U0001F4F7" : "");

  // ---- The conversation's items (the request is going to be answered) ----
  if (store_flag && conversation_id) sessions.append_conversation_items(*conversation_id, input_items);

  const std::string response_id = SessionStore::new_id();
  auto api_key = std::make_shared<const std::string>(std::move(route.api_key));
  LocalCallPolicy local_policy = LocalCallPolicy::for_request(state->tool_policy, request.tools);

  // Built in one initialiser: a default-constructed SessionStore member
  // would allocate a whole empty store only to be replaced.
  auto blocking_inputs = [&]() {
    chat.stream = false;
    return BlockingInputs{.chat_request = std::move(chat),
                          .url = route.url,
                          .model = model,
                          .api_key = api_key,
                          .response_id = response_id,
                          .store_flag = store_flag,
                          .conversation_id = conversation_id,
                          .extra = extra,
                          .request = std::make_shared<const ResponsesRequest>(std::move(request)),
                          .sessions = sessions,
                          .client = state->http_client,
                          .metrics = state->metrics,
                          .tracker = state->token_tracker,
                          .local_policy = std::move(local_policy),
                          .executors = state->executor};
  };

  // ---- Background: queued now, the blocking path in a job ----
  if (background) {
    sessions.save_input_items(response_id, input_items);
    json::Value object = {{"id", response_id},
                          {"object", "response"},
                          {"status", "queued"},
                          {"model", model},
                          {"output", json::Value::array()}};
    object = enrich_response_object(std::move(object), request);
    if (conversation_id) object["conversation"] = {{"id", *conversation_id}, {"object", "conversation"}};
    object["background"] = true;
    sessions.save_response(response_id, object);
    spawn_background_job(co_await asio::this_coro::executor, state->background_jobs, blocking_inputs());
    co_return http::json(200, json::to_string(object));
  }

  // ---- Blocking ----
  if (!request.stream) {
    if (store_flag) sessions.save_input_items(response_id, input_items);
    const auto started = std::chrono::steady_clock::now();
    http::Response answer = co_await handle_blocking(blocking_inputs());
    logger().debug("blocking request completed in {}ms",
                   std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                       .count());
    co_return answer;
  }

  // ---- Streamed: the cache replay or the live stream ----
  chat.stream = true;
  std::vector<ChatMessage> sent_messages = chat.messages;
  const std::uint64_t key = RequestCache::hash_request(chat);
  const bool cacheable = store_flag && !conversation_id;
  http::Response answer;
  std::optional<CachedResponse> hit;
  if (cacheable) hit = state->request_cache->get(key);
  if (hit) {
    logger().info("request cache: hit (key={})", key);
    answer = translate_cached(ReplayInputs{.entry = std::move(*hit),
                                           .response_id = response_id,
                                           .model = model,
                                           .store = sessions,
                                           .input_items = std::move(input_items),
                                           .extra = std::move(extra),
                                           .store_flag = store_flag});
  } else {
    StreamInputs in{.chat_request = std::move(chat),
                    .response_id = response_id,
                    .model = model,
                    .url = route.url,
                    .api_key = api_key,
                    .client = state->http_client,
                    .input_items = std::move(input_items),
                    .chat_messages = std::move(sent_messages),
                    .conversation_id = conversation_id,
                    .extra = std::move(extra),
                    .local_policy = std::move(local_policy),
                    .executors = state->executor,
                    .metrics = state->metrics,
                    .tracker = state->token_tracker,
                    .store = sessions,
                    .cache = cacheable ? state->request_cache : nullptr,
                    .cache_key = cacheable ? std::optional<std::uint64_t>(key) : std::nullopt,
                    .store_flag = store_flag};
    answer = translate_stream(std::move(in));
  }
  if (thinking_enabled(effort.thinking)) answer.headers.push_back({"x-reasoning-included", "true"});
  co_return answer;
}

asio::awaitable<http::Response> handle_responses(std::shared_ptr<const AppState> state, std::string body) {
  auto decoded = ResponsesRequest::decode(body);
  if (!decoded) {
    const std::string message = decoded.error().to_string();
    logger().error("JSON parse error: {}", message);
    logger().error("invalid request body: bytes={} hash={:x}", body.size(), body_fingerprint(body));
    co_return http::text(422, message);
  }
  ResponsesRequest request = std::move(*decoded);

  if (auto ok = validate_response_include(request.include); !ok) co_return std::move(ok.error());
  if (auto ok = co_await prompts::apply_prompt_step(*state->prompts_dir, request); !ok) {
    co_return ok.error().into_response();
  }
  if (auto ok = check_tool_policy(state->tool_policy, request.tools); !ok) co_return std::move(ok.error());
  if (state->rate_limiter) {
    const std::string key = rate_limit_key(state->client_api_key);
    if (!state->rate_limiter->check(key)) {
      state->metrics->rate_limit_hits_total().with_label_values(key).inc();
      co_return rate_limited(state->rate_limiter->max_requests(), state->rate_limiter->window_secs());
    }
  }
  if (state->files) {
    if (auto ok = files::resolve_request_files(*state->files, request); !ok) co_return ok.error().into_response();
  }
  search::LocalSearchItems found =
      co_await search::run_local_file_search(state->search_index, state->files, state->vector_stores.get(), request);

  logger().info("\u2190 {} effort={}", request.model,
                request.reasoning && request.reasoning->effort ? *request.reasoning->effort : std::string("-"));
  http::Response response = co_await handle_responses_inner(state, std::move(request), std::move(found.output_items),
                                                            std::move(found.input_items));
  state->metrics->http_requests_total().with_label_values("POST", std::to_string(response.status)).inc();
  co_return response;
}

http::Handler responses_handler(std::shared_ptr<const AppState> state) {
  return [state = std::move(state)](http::Request& request) -> asio::awaitable<http::Response> {
    co_return co_await handle_responses(state, std::move(request.body));
  };
}

}  // namespace morlith::handlers
