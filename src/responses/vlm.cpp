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
#include "responses/object.hpp"
#include "responses/log.hpp"
#include "responses/route.hpp"
#include "translate/item_ids.hpp"

namespace morlith::responses {
namespace {

namespace asio = boost::asio;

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

void take_text(std::string_view text, std::string& prompt, std::string& image) {
  const auto at = text.find(kImageMarker);
  if (at != std::string_view::npos) {
    if (image.empty()) image = trim(text.substr(at));
    const std::string_view before = trim(text.substr(0, at));
    if (!before.empty() && prompt.empty()) prompt = before;
  } else if (prompt.empty() && !text.starts_with("data:")) {
    prompt = text;
  }
}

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
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role != "user" || !it->content) continue;
    if (it->content->is_string()) {
      take_text(it->content->get_ref<const std::string&>(), prompt, image);
    } else if (it->content->is_array()) {
      take_parts(*it->content, prompt, image);
    }
  }
  if (prompt.empty()) prompt = kDefaultPrompt;
  return {{"image_url", std::move(image)}, {"prompt", std::move(prompt)}};
}

asio::awaitable<http::Response> handle_vlm(std::shared_ptr<const Services> services, std::string url, std::string model,
                                           std::vector<json::Value> input_items,
                                           std::vector<ChatMessage> turn_messages, json::Value body,
                                           EchoedSettings echo, std::string api_key, bool stream, bool store) {
  // ---- The one call ----
  auto headers = upstream_headers(api_key, true);
  if (!headers) {
    std::string error = upstream::send_error_message(url);
    log_send_error(error);
    co_return http::text(502, std::move(error));
  }
  upstream::Request request{.method = "POST", .url = url, .headers = {}, .body = json::to_string(body)};
  for (auto& [name, value] : *headers) request.headers.push_back({std::move(name), std::move(value)});
  auto response = co_await services->http_client->send(std::move(request));
  if (!response) {
    log_send_error(response.error().message);
    co_return http::text(502, std::move(response.error().message));
  }
  if (response->status < 200 || response->status > 299) {
    auto text = co_await upstream::read_all(*response->body);
    std::string error_body = text ? lossy_utf8(*text) : std::string();
    log_status_error(response->status, error_body);
    const unsigned status = response->status >= 100 && response->status <= 999 ? response->status : 502;
    co_return http::text(status, std::move(error_body));
  }
  auto raw = co_await upstream::read_all(*response->body);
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
  const std::string response_id = SessionStore::new_id();
  const std::string message_id =
      translate::output_item_id(translate::ItemKind::kMessage, translate::ItemIds::kRandom, response_id, 0);
  SessionStore& sessions = *services->session_store;
  if (store) {
    sessions.save_input_items(response_id, std::move(input_items));
    turn_messages.push_back(ChatMessage{.role = "assistant", .content = json::Value(text)});
    sessions.save_with_id(response_id, std::move(turn_messages));
  }
  ResponseObject object{.id = response_id, .model = model, .status = "completed", .created_at = echo.created_at,
                        .completed_at = services->clock()};
  object.output.push_back(message_item_json(message_id, text));
  object.usage = ResponsesUsage{};
  echo.background = false;  // answered here and now
  apply_output_rules(object, echo);
  std::string final_text = write_response(object, echo);
  if (store) {
    (void)sessions.save_response_text_unless_cancelled(response_id, final_text, object.status,
                                                       output_item_ids(object));
  }

  if (!stream) co_return http::json(200, std::move(final_text));
  const ResponseObject in_progress{.id = response_id, .model = model, .status = "in_progress",
                                   .created_at = echo.created_at};
  std::vector<std::string> chunks;
  for (const SseEvent& event : image_description_events(write_response(in_progress, echo), message_id, text,
                                                        object.output, object.status, final_text)) {
    chunks.push_back(event.to_wire());
  }
  co_return http::event_stream(http::event_list(std::move(chunks)));
}

}  // namespace morlith::responses
