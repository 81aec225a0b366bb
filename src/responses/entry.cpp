#include "responses/entry.hpp"

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "common/url_text.hpp"
#include "files/file_refs.hpp"
#include "json/access.hpp"
#include "json/writer.hpp"
#include "log/compiled.hpp"
#include "prompts/request_step.hpp"
#include "responses/admission.hpp"
#include "responses/background.hpp"
#include "responses/blocking.hpp"
#include "responses/chat_prep.hpp"
#include "responses/context.hpp"
#include "responses/request_items.hpp"
#include "responses/live_stream.hpp"
#include "responses/log.hpp"
#include "responses/object.hpp"
#include "responses/prior_history.hpp"
#include "responses/recorder.hpp"
#include "responses/replay.hpp"
#include "responses/route.hpp"
#include "responses/vlm.hpp"
#include "search/request_step.hpp"
#include "stream/chunks.hpp"
#include "translate/input_entry.hpp"
#include "translate/request.hpp"
#include "types/conversions.hpp"

namespace morlith::responses {
namespace {

namespace asio = boost::asio;


bool thinking_enabled(const json::Value& thinking) {
  if (!thinking.is_object()) return true;
  auto type = thinking.find("type");
  return type == thinking.end() || !type->is_string() || type->get_ref<const std::string&>() != "disabled";
}

// The refusals of the pipeline, all before anything is stored.
Step refuse_conflicts(const ResponsesRequest& request) {
  if (request.previous_response_id && request.conversation) {
    return std::unexpected(
        invalid_request("conversation", "previous_response_id and conversation cannot be used together"));
  }
  const bool background = request.background.value_or(false);
  if (!request.store.value_or(true) && background) {
    return std::unexpected(
        invalid_request("store", "background responses require store=true so they can be retrieved or cancelled"));
  }
  if (request.top_logprobs) {
    return std::unexpected(unsupported_param("top_logprobs", "top_logprobs is not supported by this relay"));
  }
  return {};
}

// A background request that streams: refused unless the image-description
// path answers it (that path answers directly, background or not).
Step refuse_background_stream(const Context& ctx, bool background, bool streamed) {
  if (background && streamed && !ctx.route.image_description) {
    return std::unexpected(unsupported_param("background", "background streaming is not supported by this relay"));
  }
  return {};
}

// The Context of an admitted request: its values, the echoed settings, the
// translated chat request and its route. A vision route to a "vlm" endpoint
// is marked for the image-description path.
std::expected<Context, http::Response> prepare_context(const Services& services, ResponsesRequest&& request,
                                                       std::vector<json::Value> local_output_items,
                                                       std::vector<json::Value> extra_input_items) {
  Context ctx;
  const bool store = request.store.value_or(true);
  std::optional<std::string> conversation_id = conversation_id_from_request(request);
  ctx.model = resolve_model(request.model, services.model_map);
  const std::size_t message_count = request.input.is_text() ? 1 : request.input.items().size();
  if (!request.tools.empty() && logger().should_log(spdlog::level::debug)) {
    logger().debug("raw tools received: {}", json::to_string(redact_tool_secrets(request.tools)));
  }

  // ---- Translation and the vision route ----
  const SessionStore& sessions = *services.session_store;
  auto prior = read_prior_history(sessions, answering_of(services), request.previous_response_id, conversation_id);
  if (!prior) return std::unexpected(std::move(prior.error()));
  // Items named by reference, and the items folded into a compaction item,
  // are the request's own items from here on: translated, stored with the
  // response and added to its conversation as such. The items the history
  // holds already (sent again by reference or as a copy) reach the model
  // once, there. The model reads the items as the client sent them, kept
  // or not.
  if (!request.input.is_text()) {
    if (auto taken = translate::take_input_items(request.input.items(), sessions, prior->messages); !taken) {
      return std::unexpected(input_refusal(taken.error()));
    }
  }
  // A request whose items are kept (by its response or its conversation)
  // names the ids they are kept under now: its history marks each message
  // with the ids of the items it carries.
  const bool kept = store || request.background.value_or(false) || conversation_id;
  translate::InputIds ids;
  if (kept) {
    ids.mark = true;
    ids.item_ids = kept_item_ids(request.input);
  }
  translate::ChatTranslation translation =
      translate::to_chat_request(request, std::move(prior->messages), sessions, services.model_map,
                                 services.chinese_thinking, ids);
  if (translation.request.messages.empty()) return std::unexpected(nothing_to_send());
  ctx.chat = std::move(translation.request);
  if (conversation_id) ctx.conversation_read = {std::move(prior->conversation), std::move(translation.earlier)};
  ctx.offered_calls = std::move(translation.offered_calls);
  const bool review = request.model.find("auto-review") != std::string::npos;
  const bool new_image = newest_input_has_image(request.input);
  const bool routed = translation.has_images && services.vision_upstream_url && !review && new_image;
  log::info_later(logger(), FMT_COMPILE("route_to_vision: has_images={} review={} new_image={} msgs={} route={}"),
                  translation.has_images, review, new_image, ctx.chat.messages.size(), routed);

  if (routed) {
    ctx.route.url = join_base(*services.vision_upstream_url) + services.vision_endpoint;
    ctx.route.api_key = std::make_shared<const std::string>(services.vision_api_key);
    ctx.route.vision = true;
    const bool vlm = services.vision_endpoint.find("vlm") != std::string::npos;
    logger().info("\U0001F4F7 routing to vision upstream: {} model={} endpoint={} vlm={}",
                  without_userinfo(*services.vision_upstream_url), services.vision_model,
                  services.vision_endpoint, vlm);
    ctx.route.image_description = vlm;
    ctx.chat.model = services.vision_model;
  } else {
    strip_image_payloads(ctx.chat.messages);
    ctx.route.url = join_base(services.upstream_url) + "chat/completions";
    ctx.route.api_key = std::make_shared<const std::string>(services.api_key);
  }
  log::info_later(logger(), FMT_COMPILE("\u2192 {} effort={} thinking={} msgs={} tools={} names=[{}]{}"), ctx.model,
                  ctx.chat.reasoning_effort.value_or("-"), fmt_thinking(ctx.chat.thinking), message_count,
                  ctx.chat.tools.size(), function_tool_names(ctx.chat.tools), ctx.route.vision ? " \U0001F4F7" : "");

  ctx.response_id = SessionStore::new_id();
  ctx.local_policy = LocalCallPolicy::for_request(services.tool_policy, request.tools);

  // The input items are kept by a stored or background response and by a
  // conversation, and answered from on the image-description path; an
  // unstored request (a coding agent's usual one) holds none for its whole
  // stream. Last, the settings its response objects echo: the context
  // keeps nothing else of the request.
  if (kept || ctx.route.image_description) {
    std::string text_id = request.input.is_text() && !ids.item_ids.empty() ? ids.item_ids.front() : std::string();
    if (!request.input.is_text()) {
      request.input = ResponsesInput{response_input_items(std::move(request.input), ids.item_ids)};
    }
    ctx.input_items = stored_input_items(std::move(request.input), std::move(extra_input_items), std::move(text_id));
  }
  ctx.echo = EchoedSettings::of(request, std::move(conversation_id), std::move(local_output_items), services.clock());
  return ctx;
}

// The background job: the response stored "queued" now, the blocking path
// in a job; the answer is the queued object.
asio::awaitable<http::Response> start_background(std::shared_ptr<const Services> services, Context ctx) {
  std::string text;
  {
    const Recorder rec(services, ctx, logger());
    rec.save_input_items();
    const ResponseObject queued = rec.object("queued");
    text = write_response(queued, ctx.echo);
    rec.save_text(text, queued);
  }
  ctx.chat.stream = false;
  spawn_background_job(co_await asio::this_coro::executor, std::move(services), std::move(ctx));
  co_return http::json(200, std::move(text));
}

// `ctx` lives in the caller's frame, which awaits the call at once: a
// context is large, and each coroutine that took it by value would move it
// twice.
asio::awaitable<http::Response> answer_blocking(std::shared_ptr<const Services> services, Context&& ctx) {
  if (ctx.echo.store) services->session_store->save_input_items_shared(ctx.response_id, ctx.input_items);
  ctx.chat.stream = false;
  const auto started = std::chrono::steady_clock::now();
  http::Response answer = co_await handle_blocking(std::move(services), std::move(ctx));
  logger().debug("blocking request completed in {}ms",
                 std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                     .count());
  co_return answer;
}

// The cache replay when the request may be cached and its result is
// there, else the live stream (which fills the cache).
http::Response answer_streamed(std::shared_ptr<const Services> services, Context ctx) {
  ctx.chat.stream = true;
  // The key is the hash of the whole chat request's text (a coding agent's
  // whole conversation so far): made only when the cache may be used.
  const bool cacheable = ctx.echo.store && !ctx.echo.conversation_id;
  if (cacheable) {
    std::string text = ctx.chat.serialize();
    const std::uint64_t key = RequestCache::hash_request_text(text);
    if (std::optional<CachedResponse> hit = services->request_cache->get(key)) {
      logger().info("request cache: hit (key={})", key);
      return translate_cached(std::move(services), std::move(ctx), std::move(*hit));
    }
    ctx.cache_key = key;
    ctx.chat_body = std::move(text);  // the first upstream call sends it as it is
  }
  return translate_stream(std::move(services), std::move(ctx));
}

}  // namespace

std::expected<ResponsesRequest, http::Response> decode_request(std::string_view body) {
  auto decoded = ResponsesRequest::decode(body);
  if (decoded) return std::move(*decoded);
  const std::string message = decoded.error().to_string();
  logger().error("JSON parse error: {}", message);
  logger().error("invalid request body: bytes={} hash={:x}", body.size(), body_fingerprint(body));
  return std::unexpected(http::text(422, message));
}

Step admit_request(const Services& services, const ResponsesRequest& request) {
  if (auto ok = check_tool_policy(services.tool_policy, request.tools); !ok) return ok;
  if (services.rate_limiter) {
    const std::string key = rate_limit_key(services.client_api_key);
    if (!services.rate_limiter->check(key)) {
      services.metrics->rate_limit_hits_total().with_label_values(key).inc();
      return std::unexpected(rate_limited(services.rate_limiter->max_requests(), services.rate_limiter->window_secs()));
    }
  }
  return {};
}

Step resolve_file_references(const Services& services, ResponsesRequest& request) {
  if (!services.files) return {};
  if (auto ok = files::resolve_request_files(*services.files, request, static_cast<std::size_t>(services.body_limit));
      !ok) {
    return std::unexpected(ok.error().into_response());
  }
  return {};
}

asio::awaitable<http::Response> handle_responses_inner(std::shared_ptr<const Services> services,
                                                       ResponsesRequest&& request,
                                                       std::vector<json::Value> local_output_items,
                                                       std::vector<json::Value> extra_input_items) {
  if (auto ok = refuse_conflicts(request); !ok) co_return std::move(ok.error());
  const bool background = request.background.value_or(false);
  const bool streamed = request.stream;
  auto prepared =
      prepare_context(*services, std::move(request), std::move(local_output_items), std::move(extra_input_items));
  if (!prepared) co_return std::move(prepared.error());
  Context& ctx = *prepared;  // moved on to its runner from where it was made
  if (auto ok = refuse_background_stream(ctx, background, streamed); !ok) co_return std::move(ok.error());

  // ---- The conversation's items (the request is going to be answered),
  // whatever `store` says: the conversation's history holds the turn too ----
  if (ctx.echo.conversation_id) {
    services->session_store->append_conversation_items(*ctx.echo.conversation_id, ctx.input_items->list());
  }

  if (ctx.route.image_description) co_return co_await handle_vlm(std::move(services), std::move(ctx), streamed);
  if (background) co_return co_await start_background(std::move(services), std::move(ctx));
  if (!streamed) co_return co_await answer_blocking(std::move(services), std::move(ctx));
  // The request's reasoning effort as the translation mapped it.
  const bool reasoning_included = !ctx.chat.thinking || thinking_enabled(*ctx.chat.thinking);
  http::Response answer = answer_streamed(std::move(services), std::move(ctx));
  if (reasoning_included) answer.headers.push_back({"x-reasoning-included", "true"});
  co_return answer;
}

asio::awaitable<http::Response> handle_responses(std::shared_ptr<const Services> services, std::string body) {
  auto decoded = decode_request(body);
  // The text is not needed once decoded; a large body goes at once.
  std::string().swap(body);
  if (!decoded) co_return std::move(decoded.error());
  ResponsesRequest request = std::move(*decoded);

  if (auto ok = validate_response_include(request.include); !ok) co_return std::move(ok.error());
  // The prompt and file-search steps are coroutines: a request that asks
  // for neither (most do) does not start them.
  if (request.prompt) {
    if (auto ok = co_await prompts::apply_prompt_step(*services->prompts_dir, request,
                                                      static_cast<std::size_t>(services->body_limit));
        !ok) {
      co_return ok.error().into_response();
    }
  }
  if (auto ok = admit_request(*services, request); !ok) co_return std::move(ok.error());
  if (auto ok = resolve_file_references(*services, request); !ok) co_return std::move(ok.error());
  search::LocalSearchItems found;
  if (std::optional<search::FileSearchOptions> options = search::file_search_options(request)) {
    found = co_await search::run_local_file_search(services->search_index, services->files,
                                                   services->vector_stores.get(), std::move(*options), request);
  }

  log::info_later(logger(), FMT_COMPILE("\u2190 {} effort={}"), request.model,
                  request.reasoning && request.reasoning->effort ? std::string_view(*request.reasoning->effort) : "-");
  std::shared_ptr<Metrics> metrics = services->metrics;
  http::Response response = co_await handle_responses_inner(std::move(services), std::move(request),
                                                            std::move(found.output_items), std::move(found.input_items));
  metrics->http_requests_total().with_label_values("POST", std::to_string(response.status)).inc();
  co_return response;
}

}  // namespace morlith::responses
