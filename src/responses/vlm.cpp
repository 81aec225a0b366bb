/*
 * Turns a chat request into one call to an image-description service and answers it as a Responses
 * object. build_vlm_body walks the user messages newest first and hands one shared prompt and
 * image pair to take_text or take_parts, which fill each value only while it is still empty.
 * handle_vlm sends that body, reads the whole answer and takes its description with
 * description_of. It then records the turn through one Recorder and answers as JSON or as a
 * prepared list of events. Every failure returns plain text before anything is saved.
 */
#include "responses/vlm.hpp"

#include <string_view>
#include <utility>

#include "common/ascii.hpp"
#include "common/utf8.hpp"
#include "http/event_list.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "stream/events.hpp"
#include "stream/image_description.hpp"
#include "stream/chunks.hpp"
#include "upstream/client.hpp"
#include "responses/log.hpp"
#include "responses/object.hpp"
#include "responses/recorder.hpp"
#include "responses/route.hpp"
#include "translate/item_ids.hpp"

namespace morlith::responses {
namespace {

namespace asio = boost::asio;

// Where an inline image begins in a plain-text content: everything from here on is taken as the
// image.
constexpr std::string_view kImageMarker = "data:image/";
constexpr std::string_view kDefaultPrompt = "Describe the image.";
constexpr std::string_view kDecodeError = "error decoding response body";

// ---- Log lines of this path ----

void log_send_error(std::string_view error) { logger().error("vlm upstream error: {}", error); }
void log_status_error(unsigned status, std::string_view body) {
  logger().error("vlm upstream {}: {}", status, escape_controls(body));
}
void log_parse_error(std::string_view error) { logger().error("vlm parse error: {}", error); }
void log_done(std::size_t text_len) { logger().info("\u2191 vlm done text_len={}", text_len); }

// Example: "what is this? data:image/png;base64,AAA" gives the image "data:image/png;base64,AAA"
// and the prompt "what is this?", each only if still empty.
void take_text(std::string_view text, std::string& prompt, std::string& image) {
  const auto at = text.find(kImageMarker);
  if (at != std::string_view::npos) {
    if (image.empty()) image = trim(text.substr(at));
    const std::string_view before = trim(text.substr(0, at));
    if (!before.empty() && prompt.empty()) prompt = before;
  } else if (prompt.empty() && !text.starts_with("data:")) {
    // A text starting "data:" without the image marker fills neither value, so other data URLs
    // never become the prompt.
    prompt = text;
  }
}

// Parts that are not objects or lack a string "type" are skipped. An "image_url" whose "url" is
// not a string leaves the image empty, so an older message may still supply it.
void take_parts(const json::Value& parts, std::string& prompt, std::string& image) {
  for (const json::Value& part : parts) {
    if (!part.is_object()) continue;
    auto type = part.find("type");
    if (type == part.end() || !type->is_string()) continue;
    const std::string& kind = type->get_ref<const std::string&>();
    if (kind == "image_url" && image.empty()) {
      auto holder = part.find("image_url");
      if (holder != part.end() && holder->is_object()) {
        auto url = holder->find("url");
        if (url != holder->end() && url->is_string()) image = url->get<std::string>();
      }
    } else if (kind == "text" && prompt.empty()) {
      auto text = part.find("text");
      if (text != part.end() && text->is_string()) prompt = text->get<std::string>();
    }
  }
}

// Any answer other than an object with a string "content" gives an empty description, still
// answered as completed.
std::string description_of(const json::Value& answer) {
  if (!answer.is_object()) return {};
  auto content = answer.find("content");
  if (content == answer.end() || !content->is_string()) return {};
  return content->get<std::string>();
}

}  // namespace

json::Value build_vlm_body(const std::vector<ChatMessage>& messages) {
  std::string prompt;
  std::string image;
  // Newest first, filling only empty slots: with user messages "A data:image/..." and then "B",
  // the prompt is "B" and the image comes from the older message.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role != "user" || !it->content) continue;
    if (it->content->is_string()) {
      take_text(it->content->get_ref<const std::string&>(), prompt, image);
    } else if (it->content->is_array()) {
      take_parts(*it->content, prompt, image);
    }
  }
  // Applied only after every message is visited, so a body with an empty image still carries a
  // prompt.
  if (prompt.empty()) prompt = kDefaultPrompt;
  return {{"image_url", std::move(image)}, {"prompt", std::move(prompt)}};
}

asio::awaitable<http::Response> handle_vlm(std::shared_ptr<const Services> services, Context&& ctx, bool stream) {
  // Answered here and now, and by the vision model.
  ctx.echo.background = false;
  // Set before the Recorder is built from ctx, so the response it writes names the vision model.
  ctx.model = ctx.chat.model;
  const Recorder rec(services, ctx, logger());

  // ---- The one call ----
  auto headers = upstream_headers(ctx.api_key(), true);
  // Without headers nothing is sent: 502 with the send error for the route's URL.
  if (!headers) {
    std::string error = upstream::send_error_message(ctx.route.url);
    log_send_error(error);
    co_return http::text(502, std::move(error));
  }
  upstream::Request request{
      .method = "POST", .url = ctx.route.url, .headers = {}, .body = json::to_string(build_vlm_body(ctx.chat.messages))};
  for (auto& [name, value] : *headers) request.headers.push_back({std::move(name), std::move(value)});
  auto response = co_await services->http_client->send(std::move(request));
  if (!response) {
    log_send_error(response.error().message);
    co_return http::text(502, std::move(response.error().message));
  }
  // A failed read of the error body yields an empty body, and lossy_utf8 keeps the logged and
  // returned text valid UTF-8.
  if (response->status < 200 || response->status > 299) {
    auto text = co_await upstream::read_all(*response->body);
    std::string error_body = text ? lossy_utf8(*text) : std::string();
    log_status_error(response->status, error_body);
    // E.g. 503 passes through, while 42 or 1000 cannot be an HTTP status and becomes 502.
    const unsigned status = response->status >= 100 && response->status <= 999 ? response->status : 502;
    co_return http::text(status, std::move(error_body));
  }
  auto raw = co_await upstream::read_all(*response->body);
  // Failures to read or parse the success body are 500, not 502.
  if (!raw) {
    log_parse_error(raw.error().message);
    co_return http::text(500, std::move(raw.error().message));
  }
  auto answer = json::parse(*raw);
  if (!answer) {
    log_parse_error(kDecodeError);
    co_return http::text(500, std::string(kDecodeError));
  }
  const std::string text = description_of(*answer);
  log_done(text.size());

  // ---- The completed response ----
  // A turn like any other: the description is the assistant's answer, in
  // the histories and among the conversation's items.
  rec.save_input_items();
  // Input items are saved before the object is finished.
  ResponseObject object = rec.object("completed");
  object.output.push_back(message_item_json(
      translate::output_item_id(translate::ItemKind::kMessage, translate::ItemIds::kRandom, ctx.response_id, 0), text));
  object.usage = ResponsesUsage{};
  // The request's messages followed by the description as the assistant's reply, so a later
  // request can continue from this response.
  rec.turn(std::move(ctx.chat.messages), ChatMessage{.role = "assistant", .content = json::Value(text)},
           object.output);
  // The final object's text serves both the JSON answer and the last stream event.
  std::string final_text = rec.finish(object);
  rec.conversation_items(object.output);

  if (!stream) co_return http::json(200, std::move(final_text));
  // Every event is built after the call has completed, the in-progress object first, then
  // serialized as chunks of one event stream.
  std::vector<std::string> chunks;
  for (const SseEvent& event : image_description_events(write_response(rec.object("in_progress"), ctx.echo),
                                                        object.output, object.status, final_text)) {
    chunks.push_back(event.to_wire());
  }
  co_return http::event_stream(http::event_list(std::move(chunks)));
}

}  // namespace morlith::responses
