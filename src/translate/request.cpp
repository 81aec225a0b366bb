#include "translate/request.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "json/access.hpp"
#include "json/writer.hpp"
#include "session/keys.hpp"
#include "translate/chat_form.hpp"
#include "translate/input_entry.hpp"
#include "translate/log.hpp"
#include "translate/tool_call_item.hpp"
#include "translate/tool_output.hpp"
#include "translate/tool_search.hpp"
#include "translate/tools.hpp"

namespace morlith::translate {
namespace {

using json::Value;

using json::member;
using json::string_member;

ChatMessage text_message(std::string role, std::string text) {
  ChatMessage m;
  m.role = std::move(role);
  m.content = Value(std::move(text));
  return m;
}

// ---- System message ----

// The system text is `instructions`, else `system`, as the response echoes
// it; an empty one counts as none (a client may send "" with every
// request), so it adds no empty system message. It goes first: a prior
// system message of an earlier turn's input is content, and stays where it
// is (the histories hand on no earlier turn's instructions).
void put_system_message(std::vector<ChatMessage>& messages, const ResponsesRequest& request,
                        bool chinese_thinking) {
  const std::optional<std::string>& named = request.instructions ? request.instructions : request.system;
  const std::string* given = named && !named->empty() ? &*named : nullptr;
  std::optional<std::string> text;
  if (chinese_thinking) {
    text.emplace(kReasoningDirective);
    if (given) {
      *text += "\n\n";
      *text += *given;
    }
  } else if (given) {
    text = *given;
  }
  if (!text) return;
  ChatMessage system = text_message("system", std::move(*text));
  system.instructions = true;
  messages.insert(messages.begin(), std::move(system));
}

// ---- Input items ----

// Builds the chat messages of the input items. The assistant's side of one
// turn (its text and its calls, in either order, with the reasoning sent
// back before them) becomes one assistant message: a tool output or a
// message of another role ends the turn, and so does a second text (it
// starts the next one). Where the tool messages go is the pairing's
// concern (pair_tool_messages()). Asked to, it marks each message with the
// items it carries (ChatMessage::carried).
//
// An item whose chat form the prior messages hold already is left out,
// judged from the form the walk builds anyway, and only for items whose id
// the prior messages carry.
class InputWalk {
 public:
  InputWalk(std::vector<ChatMessage>& messages, const SessionStore& sessions, const InputIds& ids)
      : messages_(messages), sessions_(sessions), ids_(ids), held_(messages) {}

  // Items left out are passed over as if they were not there: reasoning
  // before one still goes to the message after it, and the calls on either
  // side of one are one turn's.
  void run(const std::vector<Value>& items) {
    for (std::size_t i = 0; i < items.size(); ++i) {
      const Value& item = items[i];
      const std::string* type = string_member(item, "type");
      if (type && left_out(item, *type)) continue;
      if (type && *type == "reasoning") {
        reasoning_item(item, i);
      } else if (type && is_call_item_type(*type)) {
        call_item(item, i);
      } else if (type && is_tool_output_type(*type)) {
        output_item(item, i);
      } else {
        message_item(item, i);
      }
    }
    end_turn();
    drop_pending_reasoning();
  }

  [[nodiscard]] bool has_images() const { return has_images_; }

 private:
  // The assistant's side of the turn being gathered.
  struct Turn {
    std::optional<Value> content;  // its text (or parts), once one came
    std::vector<Value> calls;
    std::vector<std::string> call_ids;
    std::string sent_reasoning;  // the reasoning items sent back before its items
    std::vector<CarriedItem> carried;
  };

  // What becomes of an item whose chat form is built: whether it goes,
  // and the mark it leaves (no id: none).
  struct Verdict {
    bool goes = true;
    const std::string* mark_id = nullptr;
    std::uint64_t fingerprint = 0;

    [[nodiscard]] std::optional<CarriedItem> mark(CarriedItem::Kind kind, std::string call_id = {}) const {
      if (!mark_id) return std::nullopt;
      return CarriedItem{*mark_id, fingerprint, kind, std::move(call_id)};
    }
  };

  // Judges item `index` by the fingerprint of its chat form, made only when
  // the item is marked or the prior messages carry its id.
  template <class Fingerprint>
  Verdict judge(const Value& item, std::size_t index, Fingerprint&& fingerprint_of) {
    if (!ids_.mark && held_.empty()) return Verdict{};
    const std::string* id = string_member(item, "id");
    const std::string* mark_id = mark_id_of(id, index);
    const bool checked = id && held_.carries(*id);
    if (!mark_id && !checked) return Verdict{};
    const std::uint64_t fingerprint = fingerprint_of();
    if (checked && held_.holds(*id, fingerprint)) return Verdict{.goes = false};
    return Verdict{.goes = true, .mark_id = mark_id, .fingerprint = fingerprint};
  }

  // The id an item is marked with: the one it is kept under, when the walk
  // marks at all.
  const std::string* mark_id_of(const std::string* own, std::size_t index) const {
    if (!ids_.mark) return nullptr;
    if (index >= ids_.item_ids.size()) return own;
    const std::string& kept = ids_.item_ids[index];
    return kept.empty() ? nullptr : &kept;
  }

  // A reasoning item never becomes a message: its text (the summary's
  // texts, else the content's) waits for the assistant's next item.
  // Reasoning items in a row add up.
  void reasoning_item(const Value& item, std::size_t index) {
    std::string text = reasoning_text(item);
    const Verdict verdict = judge(item, index, [&] { return reasoning_fingerprint(text); });
    if (!verdict.goes) return;
    if (auto mark = verdict.mark(CarriedItem::Kind::kReasoning)) pending_carried_.push_back(std::move(*mark));
    append_paragraph(pending_reasoning_, text);
  }

  static void append_paragraph(std::string& to, std::string_view text) {
    if (text.empty()) return;
    if (!to.empty()) to += kReasoningPartSeparator;
    to += text;
  }

  // The reasoning sent back so far belongs to the turn's next item.
  void take_pending_reasoning() {
    append_paragraph(turn_.sent_reasoning, pending_reasoning_);
    pending_reasoning_.clear();
    for (CarriedItem& c : pending_carried_) turn_.carried.push_back(std::move(c));
    pending_carried_.clear();
  }

  // Reasoning followed by anything but the assistant's items goes nowhere.
  void drop_pending_reasoning() {
    pending_reasoning_.clear();
    pending_carried_.clear();
  }

  void call_item(const Value& item, std::size_t index) {
    std::optional<Value> call = chat_tool_call(item);
    if (!call) return;
    const Verdict verdict = judge(item, index, [&] { return call_fingerprint(*call); });
    if (!verdict.goes) return;
    take_pending_reasoning();
    std::string call_id = json::string_member_or(*call, "id", "");
    if (auto mark = verdict.mark(CarriedItem::Kind::kCall, call_id)) turn_.carried.push_back(std::move(*mark));
    turn_.call_ids.push_back(std::move(call_id));
    turn_.calls.push_back(std::move(*call));
  }

  void output_item(const Value& item, std::size_t index) {
    ChatMessage m = output_message(item);
    const Verdict verdict = judge(item, index, [&] { return tool_fingerprint(m); });
    if (!verdict.goes) return;
    end_turn();
    drop_pending_reasoning();  // reasoning goes to the assistant only
    if (auto mark = verdict.mark(CarriedItem::Kind::kToolOutput)) m.carried.push_back(std::move(*mark));
    messages_.push_back(std::move(m));
  }

  // The turn gathered so far as one assistant message. Reasoning the
  // gateway remembered wins (by the first call id that has some, by the
  // turn key of the text and calls, by an earlier message with the same
  // calls); reasoning the client sent back fills in where it has none.
  void end_turn() {
    if (!turn_.content && turn_.calls.empty()) return;
    ChatMessage assistant;
    assistant.role = "assistant";
    std::optional<std::string> reasoning;
    if (!turn_.calls.empty()) {
      // An empty text adds nothing to a turn of calls.
      if (turn_.content && !(turn_.content->is_string() && turn_.content->get_ref<const std::string&>().empty())) {
        assistant.content = std::move(turn_.content);
      }
      for (const std::string& id : turn_.call_ids) {
        if ((reasoning = sessions_.get_reasoning(id))) break;
      }
      assistant.tool_calls = std::move(turn_.calls);
    } else {
      assistant.content = std::move(turn_.content);
    }
    if (!reasoning) reasoning = sessions_.get_turn_reasoning(assistant);
    if (!reasoning && assistant.tool_calls) reasoning = SessionStore::scan_history_reasoning(messages_, turn_.call_ids);
    if (!reasoning && !turn_.sent_reasoning.empty()) reasoning = std::move(turn_.sent_reasoning);
    assistant.reasoning_content = std::move(reasoning);
    assistant.carried = std::move(turn_.carried);
    messages_.push_back(std::move(assistant));
    turn_ = Turn{};
  }

  void message_item(const Value& item, std::size_t index) {
    MessageForm form = message_form(item);
    const Verdict verdict = judge(item, index, [&] { return message_fingerprint(form.role, form.content); });
    if (!verdict.goes) return;
    has_images_ = has_images_ || form.has_images;
    std::optional<CarriedItem> carried = verdict.mark(CarriedItem::Kind::kMessage);
    if (form.role == "assistant") {
      if (turn_.content) end_turn();  // a second text: the next turn
      take_pending_reasoning();
      turn_.content = std::move(form.content);
      if (carried) turn_.carried.push_back(std::move(*carried));
      return;
    }
    end_turn();
    drop_pending_reasoning();
    ChatMessage m;
    m.role = std::move(form.role);
    m.content = std::move(form.content);
    if (carried) m.carried.push_back(std::move(*carried));
    messages_.push_back(std::move(m));
  }

  static constexpr std::string_view kReasoningPartSeparator = "\n\n";

  std::vector<ChatMessage>& messages_;
  const SessionStore& sessions_;
  const InputIds& ids_;
  const HeldItems held_;            // what the prior messages hold
  bool has_images_ = false;
  std::string pending_reasoning_;  // sent back, for the assistant's next item
  std::vector<CarriedItem> pending_carried_;  // the reasoning items it came from
  Turn turn_;
};

// ---- Reasoning reminder ----

void put_reminder(std::vector<ChatMessage>& messages) {
  auto last_user = std::find_if(messages.rbegin(), messages.rend(),
                                [](const ChatMessage& m) { return m.role == "user"; });
  if (last_user == messages.rend() || !last_user->content) return;
  Value& content = *last_user->content;
  if (content.is_string()) {
    content = Value(std::string(kReasoningReminder) + content.get_ref<const std::string&>());
  } else if (content.is_array()) {
    Value part = Value::object();
    part["text"] = std::string(kReasoningReminder);
    part["type"] = "text";
    content.insert(content.begin(), std::move(part));
  }
}

// ---- Tool messages and their calls ----

// Puts every tool message right after the assistant message that made its
// call (the last one before it that did, else the first after it), in
// their order, and drops what pairs with nothing:
//   - a tool message whose call no assistant message made;
//   - a call that no tool message answers, unless its message is the last
//     one but tool messages and none of its calls is answered (calls still
//     pending); an assistant message left without calls stays when it has
//     content, and goes otherwise.
// A call dropped takes the mark of its item along (ChatMessage::carried).
// Returns the kept messages and counts what it dropped; `earlier` gets the
// positions, among the kept, of the messages that stood before
// `first_own` (sorted).
struct Dropped {
  std::size_t tool_messages = 0;
  std::size_t calls = 0;
};

std::vector<ChatMessage> pair_tool_messages(std::vector<ChatMessage> messages, Dropped& dropped,
                                            std::size_t first_own, std::vector<std::size_t>& earlier) {
  dropped = Dropped{};
  earlier.clear();
  const std::size_t n = messages.size();
  const auto makes_calls = [](const ChatMessage& m) { return m.role == "assistant" && m.tool_calls.has_value(); };
  // The messages that make each call, in list order.
  std::unordered_map<std::string, std::vector<std::size_t>> callers;
  std::size_t last_other = n;  // the last message that is not a tool message
  std::vector<char> is_tool(n);
  for (std::size_t i = 0; i < n; ++i) {
    is_tool[i] = messages[i].role == "tool";
    if (!is_tool[i]) last_other = i;
    if (!makes_calls(messages[i])) continue;
    for (std::string& id : tool_call_ids(messages[i])) {
      std::vector<std::size_t>& at = callers[std::move(id)];
      if (at.empty() || at.back() != i) at.push_back(i);
    }
  }
  // The tool messages each caller gets, and the ids they answer.
  std::vector<std::vector<std::size_t>> answers(n);
  std::vector<std::set<std::string_view>> answered(n);
  for (std::size_t j = 0; j < n; ++j) {
    if (!is_tool[j]) continue;
    const std::optional<std::string>& id = messages[j].tool_call_id;
    const auto found = id ? callers.find(*id) : callers.end();
    if (found == callers.end()) {
      ++dropped.tool_messages;
      continue;
    }
    const std::vector<std::size_t>& at = found->second;
    const auto after = std::lower_bound(at.begin(), at.end(), j);
    const std::size_t caller = after != at.begin() ? *std::prev(after) : *after;
    answers[caller].push_back(j);
    answered[caller].insert(found->first);
  }

  std::vector<ChatMessage> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    ChatMessage& m = messages[i];
    if (is_tool[i]) continue;  // it goes with its caller (and may have gone already)
    const bool pending = answers[i].empty() && i == last_other;
    if (makes_calls(m) && !pending) {
      std::erase_if(*m.tool_calls, [&](const Value& call) {
        const std::string* id = string_member(call, "id");
        const bool orphan = !id || !answered[i].contains(*id);
        dropped.calls += orphan ? 1 : 0;
        return orphan;
      });
      std::erase_if(m.carried, [&](const CarriedItem& c) {
        return c.kind == CarriedItem::Kind::kCall && !answered[i].contains(c.call_id);
      });
      if (m.tool_calls->empty()) {
        m.tool_calls.reset();
        if (!m.content) continue;
      }
    }
    if (i < first_own) earlier.push_back(out.size());
    out.push_back(std::move(m));
    for (std::size_t j : answers[i]) {
      if (j < first_own) earlier.push_back(out.size());
      out.push_back(std::move(messages[j]));
    }
  }
  return out;
}

// ---- Request fields ----

std::optional<Value> response_format(const std::optional<Value>& text) {
  if (!text) return std::nullopt;
  const Value* format = member(*text, "format");
  if (!format) return std::nullopt;
  const std::string* type = string_member(*format, "type");
  if (!type) return std::nullopt;
  if (*type == "json_object") return Value{{"type", "json_object"}};
  if (*type != "json_schema") return std::nullopt;
  Value json_schema = Value::object();
  json_schema["name"] = json::string_member_or(*format, "name", "response");
  const Value* schema = member(*format, "schema");
  json_schema["schema"] = schema ? *schema : Value::object();
  const Value* strict = member(*format, "strict");
  json_schema["strict"] = strict && strict->is_boolean() ? strict->get<bool>() : false;
  Value out = Value::object();
  out["json_schema"] = std::move(json_schema);
  out["type"] = "json_schema";
  return out;
}

// The request's tool choice in the Chat Completions form. A function or
// custom tool named by the choice is chosen by name when the chat request
// offers a function of that name (the conversion turns a custom tool into
// one); a namespace's tool, named "<namespace>.<name>", is chosen by the
// flat name the upstream is offered it under; an allowed-tools choice keeps
// only its mode; the choice of any other tool (one the gateway runs itself
// or keeps from the upstream), or of a name the upstream is not offered,
// lets the model choose ("auto"). A string choice is sent as it is.
std::optional<Value> chat_tool_choice(const std::optional<Value>& choice, const std::vector<ChatTool>& tools,
                                      const OfferedCalls& offered) {
  if (!choice || choice->is_string()) return choice;
  const Value auto_choice("auto");
  const std::string* type = string_member(*choice, "type");
  if (!type) return auto_choice;
  if (*type == "allowed_tools") {
    const std::string* mode = string_member(*choice, "mode");
    return mode ? Value(*mode) : auto_choice;
  }
  if (*type != "function" && *type != "custom") return auto_choice;
  const std::string* name = string_member(*choice, "name");
  if (!name) return auto_choice;
  const bool named = std::any_of(tools.begin(), tools.end(), [&](const ChatTool& tool) { return tool.name == *name; });
  if (!named) name = offered.flat_name(*name);
  if (!name) return auto_choice;
  return Value{{"type", "function"}, {"function", {{"name", *name}}}};
}

bool asks_for_web_search(const std::vector<Value>& tools) {
  return std::any_of(tools.begin(), tools.end(), [](const Value& tool) {
    const std::string* type = string_member(tool, "type");
    return type && (*type == "web_search" || *type == "web_search_preview");
  });
}

}  // namespace

ChatTranslation to_chat_request(const ResponsesRequest& request, std::vector<ChatMessage> prior_messages,
                                const SessionStore& sessions, const ModelMap& model_map, bool chinese_thinking,
                                const InputIds& ids) {
  std::vector<ChatMessage> messages = std::move(prior_messages);
  put_system_message(messages, request, chinese_thinking);

  ChatTranslation out;
  ChatRequest& chat = out.request;
  chat.tools = request.tools.chat_form(chat_tools);
  if (!request.input.is_text()) add_loaded_tools(chat.tools, request.input.items());
  out.offered_calls = OfferedCalls::of(chat.tools);

  // Up to here: the instructions and the prior messages; the request's
  // own follow.
  const std::size_t first_own = messages.size();
  bool has_images = false;
  if (request.input.is_text()) {
    ChatMessage m = text_message("user", request.input.text());
    if (ids.mark && !ids.item_ids.empty() && !ids.item_ids.front().empty()) {
      m.carried.push_back(
          {ids.item_ids.front(), message_fingerprint(m.role, *m.content), CarriedItem::Kind::kMessage, {}});
    }
    messages.push_back(std::move(m));
  } else {
    InputWalk walk(messages, sessions, ids);
    walk.run(request.input.items());
    has_images = walk.has_images();
  }

  if (chinese_thinking && !messages.empty()) put_reminder(messages);

  Dropped dropped;
  messages = pair_tool_messages(std::move(messages), dropped, first_own, out.earlier);
  if (dropped.tool_messages > 0) {
    detail::log().info("dropped {} orphan tool message(s) before upstream translation", dropped.tool_messages);
  }
  if (dropped.calls > 0) {
    detail::log().info("dropped {} unanswered tool call(s) before upstream translation", dropped.calls);
  }

  for (ChatMessage& m : messages) {
    if (!m.content && !m.tool_calls) m.content = Value("");
  }

  chat.model = resolve_model(request.model, model_map);
  chat.messages = std::move(messages);
  chat.temperature = request.temperature;
  chat.top_p = request.top_p;
  chat.max_tokens = request.max_output_tokens;
  chat.stream = request.stream;
  std::optional<std::string_view> effort;
  if (request.reasoning && request.reasoning->effort) effort = *request.reasoning->effort;
  EffortOptions options = map_effort(effort);
  chat.reasoning_effort = std::move(options.reasoning_effort);
  chat.thinking = std::move(options.thinking);
  chat.tool_choice = chat_tool_choice(request.tool_choice, chat.tools, out.offered_calls);
  chat.parallel_tool_calls = request.parallel_tool_calls;
  chat.response_format = response_format(request.text);
  chat.user = request.user           ? request.user
              : request.safety_identifier ? request.safety_identifier
                                          : request.prompt_cache_key;
  if (request.stream) chat.stream_options = StreamOptions{true};
  if (asks_for_web_search(request.tools)) {
    chat.web_search_options = Value{{"search_context", {{"cache_control", {{"type", "ephemeral"}}}}}};
  }
  out.has_images = has_images;
  return out;
}

}  // namespace morlith::translate
