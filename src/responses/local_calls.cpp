/*
 * Runs the MCP calls and computer actions that a stream executes locally after its tool calls were
 * announced, and builds their output items. LocalCallPolicy::for_request collects the MCP servers
 * and displays that the request's tools offer. The runner checks each call against the tool policy
 * and that list before executing it. Each next() runs one call, MCP calls first and then computer
 * actions, and returns its "added" and "done" events numbered from the caller's sequence counter.
 * The completed items pile up for mcp_items() and computer_items() until next() returns empty.
 */
#include "responses/local_calls.hpp"

#include <algorithm>

#include "executor/execute.hpp"
#include "stream/events.hpp"

namespace morlith::responses {
namespace {

// Shared by both item kinds: the id is the prefix followed by the call id, and while in progress
// the status is forced to "in_progress" and output to null, whatever `output` holds.
json::Value local_output_json(std::string_view type, std::string_view id_prefix, std::string_view call_id,
                              std::string_view status, const json::Value& output, bool in_progress) {
  return json::Value{{"type", type},
                     {"id", std::string(id_prefix) + std::string(call_id)},
                     {"call_id", call_id},
                     {"status", in_progress ? std::string_view("in_progress") : status},
                     {"output", in_progress ? json::Value() : output}};
}

bool listed(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Both events go through one EventWriter, so `sequence` advances across them in order, "added"
// first.
std::vector<SseEvent> item_events(std::uint32_t& sequence, std::uint64_t index, json::Value in_progress,
                                  json::Value completed) {
  std::vector<SseEvent> events;
  EventWriter w(sequence, events);
  w.item_added(index, std::move(in_progress));
  w.item_done(index, std::move(completed));
  return events;
}

}  // namespace

// Each tool is tried both as an MCP server and as a display, so one tool could add to both lists;
// duplicates are kept.
LocalCallPolicy LocalCallPolicy::for_request(ToolPolicy tool_policy, const std::vector<json::Value>& tools) {
  LocalCallPolicy policy{std::move(tool_policy), {}, {}};
  for (const auto& tool : tools) {
    if (auto server = ToolPolicy::mcp_server_of(tool)) policy.offered_mcp_servers.push_back(std::move(*server));
    if (auto display = ToolPolicy::display_of(tool)) policy.offered_computer_displays.push_back(std::move(*display));
  }
  return policy;
}

LocalCallRunner::LocalCallRunner(std::vector<std::pair<std::string, McpToolInvocation>> mcp_calls,
                                 std::vector<std::pair<std::string, ComputerActionInvocation>> computer_calls,
                                 LocalCallPolicy policy, std::shared_ptr<const LocalExecutorConfig> executors,
                                 std::uint64_t first_mcp_index)
    : mcp_calls_(std::move(mcp_calls)),
      computer_calls_(std::move(computer_calls)),
      policy_(std::move(policy)),
      executors_(std::move(executors)),
      first_mcp_index_(first_mcp_index) {
  // Dropping the calls when nothing is configured makes next() return empty at once, with no items
  // and no events.
  if (!executors_ || executors_->mcp.servers.empty()) mcp_calls_.clear();
  if (!executors_ || executors_->computer.backend == ComputerExecutorBackend::Disabled) computer_calls_.clear();
}

boost::asio::awaitable<std::vector<SseEvent>> LocalCallRunner::next(std::uint32_t& sequence) {
  // The counter moves before the call runs, so a call is taken only once, even if its run throws.
  if (mcp_done_ < mcp_calls_.size()) {
    const auto& [call_id, invocation] = mcp_calls_[mcp_done_];
    // With first_mcp_index 3, the first MCP call's item gets index 3 and the second gets 4.
    const std::uint64_t index = first_mcp_index_ + mcp_done_;
    ++mcp_done_;
    McpToolOutput output;
    const std::string& label = invocation.server_label;
    // A call refused by the policy or not offered runs nothing and becomes a failed item; the
    // policy is checked first.
    if (!policy_.tool_policy.allows_mcp(label)) {
      output = McpToolOutput::failed("MCP server '" + label + "' is not allowed by local tool policy");
    } else if (!listed(policy_.offered_mcp_servers, label)) {
      output = McpToolOutput::failed("MCP server '" + label + "' was not offered to the model by this request");
    } else {
      output = co_await execute_tool(executors_->mcp, invocation);
    }
    // Only the completed item is kept; the in-progress one, built from the same output, serves
    // just the "added" event.
    json::Value completed = mcp_tool_output_json(call_id, output, false);
    mcp_items_.push_back(completed);
    co_return item_events(sequence, index, mcp_tool_output_json(call_id, output, true), std::move(completed));
  }
  if (computer_done_ < computer_calls_.size()) {
    const auto& [call_id, invocation] = computer_calls_[computer_done_];
    // Computer actions follow every MCP item: with first_mcp_index 3 and two MCP items, the first
    // action gets index 5.
    const std::uint64_t index = first_mcp_index_ + mcp_items_.size() + computer_done_;
    ++computer_done_;
    ComputerActionOutput output;
    // An action that names no display runs on the request's (first) computer tool.
    const std::vector<std::string>& offered = policy_.offered_computer_displays;
    // With display_named false and offered ["a", "b"], the display becomes "a"; with nothing
    // offered, the invocation's own display stays and then fails the offered check.
    const std::string display =
        !invocation.display_named && !offered.empty() ? offered.front() : invocation.display;
    if (!policy_.tool_policy.allows_display(display)) {
      output = ComputerActionOutput::failed("computer display '" + display + "' is not allowed by local tool policy");
    } else if (!listed(offered, display)) {
      output =
          ComputerActionOutput::failed("computer display '" + display + "' was not offered to the model by this request");
    } else {
      // The copy carries the resolved display, so the queued invocation stays as it was received.
      ComputerActionInvocation used = invocation;
      used.display = display;
      output = co_await execute_action(executors_->computer, used);
    }
    json::Value completed = computer_call_output_json(call_id, output, false);
    computer_items_.push_back(completed);
    co_return item_events(sequence, index, computer_call_output_json(call_id, output, true), std::move(completed));
  }
  // An empty vector is the caller's sign that every call has run.
  co_return std::vector<SseEvent>{};
}

json::Value mcp_tool_output_json(std::string_view call_id, const McpToolOutput& output, bool in_progress) {
  return local_output_json("mcp_tool_call_output", "mcpout_", call_id, output.status, output.output, in_progress);
}

json::Value computer_call_output_json(std::string_view call_id, const ComputerActionOutput& output,
                                      bool in_progress) {
  return local_output_json("computer_call_output", "ccout_", call_id, output.status, output.output, in_progress);
}

}  // namespace morlith::responses
