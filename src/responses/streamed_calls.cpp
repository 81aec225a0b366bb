/*
 * StreamedCalls carries a turn's tool calls from their announcement to the history and the cache.
 * announce() stores the calls, writes an event for each admitted call, and records each call's
 * announced id by position in announced_. It also sets local MCP and computer calls aside for
 * local_calls(). replay_outputs() writes kept local outputs against those ids, and write_turn()
 * reads local outputs back out of the final output and hands the turn to the recorder.
 * cache_entry() packages all of this; announce() must run first, since the other methods index
 * calls_ and announced_.
 */
#include "responses/streamed_calls.hpp"

#include <algorithm>
#include <span>

#include "json/access.hpp"
#include "translate/item_ids.hpp"
#include "translate/tool_call_item.hpp"
#include "translate/tools.hpp"

namespace morlith::responses {

void StreamedCalls::announce(std::vector<CachedToolCall> calls, EventWriter& w, std::uint64_t first,
                             std::uint64_t own_first, std::vector<json::Value>& output) {
  calls_ = std::move(calls);
  // There is one slot per call, nullopt where the call was kept back; the later methods use
  // nullopt to tell a kept-back call.
  announced_.assign(calls_.size(), std::nullopt);
  translate::CallNamer namer = rec_.call_namer();
  std::uint64_t index = first;
  for (std::size_t k = 0; k < calls_.size(); ++k) {
    const CachedToolCall& call = calls_[k];
    ResponsesOutputItem item = translate::tool_call_item(call.id, call.name, call.arguments, translate::kStreamedCalls,
                                                          ctx_.offered_calls);
    // A call past the request's limit is kept back: the final object would drop it.
    if (!limit_.admit(item.type)) continue;
    // The call's id as the answer gives it (its own where the upstream's
    // is missing or was given to another answer).
    std::string call_id = namer.name(call.id, index - own_first);
    // The item is rebuilt only when the namer changed the id, so its events carry the announced
    // id.
    if (call_id != call.id) {
      item = translate::tool_call_item(call_id, call.name, call.arguments, translate::kStreamedCalls,
                                       ctx_.offered_calls);
    }
    json::Value completed = w.tool_call(index++, item);
    if (item.type == "mcp_tool_call") {
      // A call is queued for local running only when its completed item parses as an invocation;
      // either way it is announced and added to the output.
      if (auto inv = McpToolInvocation::from_response_item(completed)) mcp_calls_.emplace_back(call_id, *inv);
    } else if (item.type == "computer_call") {
      if (auto inv = ComputerActionInvocation::from_response_item(completed)) computer_calls_.emplace_back(call_id, *inv);
    }
    announced_[k] = std::move(call_id);
    output.push_back(std::move(completed));
  }
}

std::unique_ptr<LocalCallRunner> StreamedCalls::local_calls(const Services& services, std::uint64_t first) {
  // Moves both local lists out, so a second call gives a runner with no calls.
  return std::make_unique<LocalCallRunner>(std::move(mcp_calls_), std::move(computer_calls_), ctx_.local_policy,
                                           services.executor, first);
}

void StreamedCalls::replay_outputs(std::span<const CachedLocalOutput> kept, EventWriter& w, std::uint64_t first,
                                   std::vector<json::Value>& output) const {
  for (const CachedLocalOutput& out : kept) {
    // Skips an output whose call index is past the calls or whose call was kept back at the limit.
    if (out.call >= calls_.size() || !announced_[out.call]) continue;
    const std::string& call_id = *announced_[out.call];
    // The call's name, not the item's type, decides between the MCP and computer output forms.
    const bool mcp = calls_[out.call].name == translate::kLocalMcpFunction;
    auto item = [&](bool in_progress) {
      return mcp ? mcp_tool_output_json(call_id, McpToolOutput{out.status, out.output}, in_progress)
                 : computer_call_output_json(call_id, ComputerActionOutput{out.status, out.output}, in_progress);
    };
    // The "added" event carries the in-progress form and the "done" event the final form at the
    // same index; each output takes the next index.
    w.item_added(first, item(true));
    json::Value completed = item(false);
    w.item_done(first++, completed);
    output.push_back(std::move(completed));
  }
}

void StreamedCalls::write_turn(std::vector<ChatMessage> request_messages, std::string_view text,
                               std::string_view reasoning, std::span<const json::Value> output) {
  // What each local call gave is kept by its call's place.
  for (const json::Value& item : output) {
    const std::string* type = json::string_member(item, "type");
    if (type == nullptr || (*type != "mcp_tool_call_output" && *type != "computer_call_output")) continue;
    const std::string* call_id = json::string_member(item, "call_id");
    const auto announced = std::find_if(announced_.begin(), announced_.end(), [&](const auto& id) {
      return id && call_id != nullptr && *id == *call_id;
    });
    // A local output whose call_id matches no announced call clears outputs_kept_, so
    // cache_entry() then yields nothing.
    if (announced == announced_.end()) {
      outputs_kept_ = false;
      continue;
    }
    const json::Value* result = json::member(item, "output");
    // Kept by the call's index in calls_, the same index that replay_outputs() reads back as
    // `out.call`.
    local_outputs_.push_back(CachedLocalOutput{static_cast<std::size_t>(announced - announced_.begin()),
                                               json::string_member_or(item, "status", ""),
                                               result != nullptr ? *result : json::Value()});
  }

  ChatMessage assistant = streamed_assistant(text, reasoning);
  // The history names each call as the answer announced it, so that a
  // later tool answer finds its call; one kept back keeps the upstream's
  // id (the turn drops it at the limit as the object did).
  for (std::size_t k = 0; k < calls_.size(); ++k) {
    const CachedToolCall& call = calls_[k];
    add_tool_call(assistant, announced_[k] ? std::string_view(*announced_[k]) : std::string_view(call.id), call.name,
                  call.arguments);
  }
  rec_.turn(std::move(request_messages), std::move(assistant), output);
}

std::optional<CachedResponse> StreamedCalls::cache_entry(std::string text, std::string reasoning,
                                                         std::optional<ChatUsage> usage) const {
  // A turn with a local output that could not be tied to its call is not cached.
  if (!outputs_kept_) return std::nullopt;
  CachedResponse entry;
  entry.text = std::move(text);
  entry.reasoning = std::move(reasoning);
  entry.tool_calls = calls_;
  entry.local_outputs = local_outputs_;
  entry.usage = std::move(usage);
  return entry;
}

}  // namespace morlith::responses
