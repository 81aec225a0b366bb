/*
 * Turns a create-response request into the JSON its response objects carry. echo_settings() lists
 * every echoed setting once, in key order, each as a callback that writes its value through
 * whatever writer it is handed. enrich_response_object() hands it a ValueBuilder and assigns each
 * built value into an existing object. write_echoed_settings() hands it a json::Writer and records
 * where each value lands in the text. The input helpers give list items ids and tool-output
 * defaults, and conversation_id_from_request() picks or mints the conversation id.
 */
#include "responses/enrich.hpp"

#include <array>
#include <cmath>
#include <string_view>
#include <utility>

#include "common/clock.hpp"
#include "common/ids.hpp"
#include "json/writer.hpp"
#include "responses/extra.hpp"

namespace morlith::responses {
namespace {

// Builds a JSON value through the calls a json::Writer takes (objects,
// their keys and scalar values), so that one description of a value can
// be written as text or built as a tree.
class ValueBuilder {
 public:
  // The new object goes into the current slot (the root at depth 0, else under the last key of the
  // innermost open object), then becomes the innermost open object. Example: begin_object,
  // key("format"), begin_object, key("type"), string("text") yields root_
  // {"format":{"type":"text"}} with depth 2.
  void begin_object() {
    json::Value& made = put(json::Value::object());
    open_[depth_++] = &made;
  }
  void end_object() { --depth_; }
  // Only stored: the next put() lands under it in the innermost open object, so a key with no
  // value after it leaves nothing behind.
  void key(std::string_view k) { key_.assign(k); }
  void string(std::string_view s) { put(std::string(s)); }
  void boolean(bool b) { put(b); }
  void null() { put(nullptr); }
  void value(const json::Value& v) { put(v); }
  json::Value take() { return std::move(root_); }

 private:
  json::Value& put(json::Value v) {
    // At depth 0 each put replaces root_ whole, so a builder holds one top-level value; take()
    // moves it out.
    json::Value& slot = depth_ == 0 ? root_ : (*open_[depth_ - 1])[key_];
    slot = std::move(v);
    return slot;
  }

  json::Value root_;
  std::array<json::Value*, 4> open_{};  // the settings nest two objects deep at most
  std::size_t depth_ = 0;
  std::string key_;
};

// The settings a response echoes from `request`, all but "tools" and the
// limit on tool calls, at time `now`: put(key, write) for each, where
// write(w) writes the value through `w` (a json::Writer or a ValueBuilder).
template <class Put>
void echo_settings(const ResponsesRequest& request, std::uint64_t now, Put&& put) {
  // Each helper takes `auto& w`, so the same code drives a json::Writer and a ValueBuilder alike.
  const auto string_or_null = [](auto& w, const std::optional<std::string>& v) {
    if (v) w.string(*v);
    else w.null();
  };
  const auto finite_or_null = [](auto& w, const std::optional<double>& v) {
    if (v && std::isfinite(*v)) w.value(json::Value(*v));
    else w.null();
  };
  const auto number_or_null = [](auto& w, const std::optional<std::uint32_t>& v) {
    if (v) w.value(json::Value(*v));
    else w.null();
  };
  // Calls put() only when the value is present, so these keys are left out entirely rather than
  // written as null, and they get no EchoedSetting either.
  const auto text_if_set = [&](std::string_view key, const std::optional<std::string>& value) {
    if (value) put(key, [&](auto& w) { w.string(*value); });
  };
  // In the order of the keys: the text of the settings is merged as it is
  // written (see ExtraText).
  put("background", [&](auto& w) { w.boolean(request.background.value_or(false)); });
  put("created_at", [&](auto& w) { w.value(json::Value(now)); });
  // The answer's own when it failed or stopped short; null until then.
  put("error", [&](auto& w) { w.null(); });
  put("incomplete_details", [&](auto& w) { w.null(); });
  // The request's "system" stands in when "instructions" is absent; with both absent the value is
  // null.
  put("instructions",
      [&](auto& w) { string_or_null(w, request.instructions ? request.instructions : request.system); });
  put("max_output_tokens", [&](auto& w) { number_or_null(w, request.max_output_tokens); });
  put("max_tool_calls", [&](auto& w) { number_or_null(w, request.max_tool_calls); });
  put("metadata", [&](auto& w) {
    w.begin_object();
    if (request.metadata) {
      for (const auto& [k, v] : *request.metadata) {
        w.key(k);
        w.string(v);
      }
    }
    w.end_object();
  });
  put("parallel_tool_calls", [&](auto& w) { w.boolean(request.parallel_tool_calls.value_or(true)); });
  put("previous_response_id", [&](auto& w) { string_or_null(w, request.previous_response_id); });
  text_if_set("prompt_cache_key", request.prompt_cache_key);
  text_if_set("prompt_cache_retention", request.prompt_cache_retention);
  put("reasoning", [&](auto& w) {
    if (!request.reasoning) {
      w.null();
      return;
    }
    w.begin_object();
    w.key("effort");
    string_or_null(w, request.reasoning->effort);
    w.key("summary");
    string_or_null(w, request.reasoning->summary);
    w.end_object();
  });
  text_if_set("safety_identifier", request.safety_identifier);
  text_if_set("service_tier", request.service_tier);
  put("store", [&](auto& w) { w.boolean(request.store.value_or(true)); });
  put("temperature", [&](auto& w) { finite_or_null(w, request.temperature); });
  // A given "text" is written whole as one value. The default is the only nested pair of objects
  // here, the two-level depth ValueBuilder allows for.
  put("text", [&](auto& w) {
    if (request.text) {
      w.value(*request.text);
      return;
    }
    w.begin_object();
    w.key("format");
    w.begin_object();
    w.key("type");
    w.string("text");
    w.end_object();
    w.end_object();
  });
  put("tool_choice", [&](auto& w) {
    if (request.tool_choice) w.value(*request.tool_choice);
    else w.string("auto");
  });
  put("top_p", [&](auto& w) { finite_or_null(w, request.top_p); });
  put("truncation", [&](auto& w) { w.string(request.truncation ? *request.truncation : "disabled"); });
}

constexpr std::array<std::string_view, 5> kToolOutputTypes = {
    "function_call_output", "mcp_tool_call_output", "computer_call_output", "custom_tool_call_output",
    "tool_search_output"};

// Only a string "type" equal to one of kToolOutputTypes counts; it is called only for objects.
bool is_tool_output(const json::Value& item) {
  auto it = item.find("type");
  if (it == item.end() || !it->is_string()) return false;
  const auto& type = it->get_ref<const std::string&>();
  for (std::string_view t : kToolOutputTypes) {
    if (type == t) return true;
  }
  return false;
}

}  // namespace

json::Value enrich_response_object(json::Value object, const ResponsesRequest& request) {
  // Each setting gets its own builder and replaces the object's key of that name. Keys skipped for
  // an absent optional setting keep whatever `object` already held.
  echo_settings(request, unix_now_secs(), [&](std::string_view key, auto write) {
    ValueBuilder built;
    write(built);
    object[std::string(key)] = built.take();
  });
  object["tools"] = json::Value::array_t(request.tools.begin(), request.tools.end());
  // Runs after "tools" and every setting are set, so the limit acts on the finished object.
  if (request.max_tool_calls) limit_function_call_outputs(object, *request.max_tool_calls);
  return object;
}

void write_echoed_settings(const ResponsesRequest& request, std::string& text, std::vector<EchoedSetting>& out) {
  echo_settings(request, unix_now_secs(), [&](std::string_view key, auto write) {
    json::Writer w(text);
    w.key(key);
    // Taken after the key is written, so start and size cover only the value. For "store" set
    // false, "false" is appended and recorded with size 5.
    const std::size_t start = text.size();
    write(w);
    out.push_back(EchoedSetting{key, start, text.size() - start});
    // Every member, the last included, is followed by a comma.
    text += ',';
  });
}

std::vector<json::Value> response_input_items(ResponsesInput input) {
  std::vector<json::Value> out;
  if (input.is_text()) {
    // A text input becomes one message whose id is freshly random on each call.
    out.push_back(text_input_item(std::move(std::get<0>(input.value)), new_id("item_")));
    return out;
  }
  auto& items = input.items();
  out.reserve(items.size());
  for (std::size_t position = 0; position < items.size(); ++position) {
    // Items are moved out of `input`, which keeps only moved-from values afterwards.
    json::Value item = std::move(items[position]);
    if (item.is_null()) item = json::Value::object();
    if (item.is_object()) {
      // The id comes from the list position, so a third element without one gets "item_2"; an id
      // already present stays, even when repeated.
      if (!item.contains("id")) item["id"] = "item_" + std::to_string(position);
      if (is_tool_output(item)) {
        if (!item.contains("status")) item["status"] = "completed";
        if (item.contains("call_id") && !item.contains("output")) item["output"] = nullptr;
      }
    }
    out.push_back(std::move(item));
  }
  return out;
}

SharedItems stored_input_items(ResponsesInput input, std::vector<json::Value> extra) {
  // Only a text input with no extra items stays as bare text; anything else is expanded through
  // response_input_items().
  if (input.is_text() && extra.empty()) {
    return std::make_shared<const InputItems>(InputItems::from_text(std::move(std::get<0>(input.value))));
  }
  std::vector<json::Value> items = response_input_items(std::move(input));
  for (json::Value& item : extra) items.push_back(std::move(item));
  return std::make_shared<const InputItems>(std::move(items));
}

std::optional<std::string> conversation_id_from_request(const ResponsesRequest& request) {
  if (!request.conversation) return std::nullopt;
  const json::Value& c = *request.conversation;
  if (c.is_string()) {
    const auto& s = c.get_ref<const std::string&>();
    if (s.empty()) return std::nullopt;
    return s;
  }
  if (c.is_object()) {
    auto it = c.find("id");
    if (it != c.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      return it->get<std::string>();
    }
    // An object without a usable id mints a new "conv_" id on every call, so two calls for one
    // request return different ids.
    return new_id("conv_");
  }
  return std::nullopt;
}

}  // namespace morlith::responses
