// File: responses/local_calls.hpp
//
// The local-call step of a stream's completion: after the tool calls were
// announced, the MCP calls and then the computer actions run one after
// another, each announced as an output item ("added" with status
// "in_progress" and output null, then "done" with the result).
//
// LocalCallRunner is resumable so the stream can hand out each event on its
// own pull: a call runs during the pull that produces its "added" event and
// its "done" event follows on the next pull.
//
// Policy: a call for an MCP server or a computer display that the tool
// policy's non-empty allow-list does not name, or that the request itself
// did not offer, yields a failed item and runs nothing. A computer action
// that names no display runs on the display of the request's first computer
// tool (and is checked against the allow-list under that name). With no MCP server
// configured (or the computer backend disabled) the calls are skipped: no
// item, no log line.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "executor/config.hpp"
#include "executor/invocation.hpp"
#include "executor/tool_policy.hpp"
#include "json/value.hpp"
#include "stream/event.hpp"

namespace morlith::responses {

// Which MCP servers and computer displays one request may reach: the
// gateway's tool policy, and what the request's own tools offered.
struct LocalCallPolicy {
  ToolPolicy tool_policy;
  std::vector<std::string> offered_mcp_servers;
  std::vector<std::string> offered_computer_displays;

  // for_request(): the policy with the servers and displays of `tools`,
  // matched by name as the tool policy matches them.
  [[nodiscard]] static LocalCallPolicy for_request(ToolPolicy tool_policy, const std::vector<json::Value>& tools);
};

class LocalCallRunner {
 public:
  LocalCallRunner(std::vector<std::pair<std::string, McpToolInvocation>> mcp_calls,
                  std::vector<std::pair<std::string, ComputerActionInvocation>> computer_calls,
                  LocalCallPolicy policy, std::shared_ptr<const LocalExecutorConfig> executors,
                  std::uint64_t first_mcp_index);

  // next()
  //
  // Runs the next call and returns its two events ("added", "done"), or an
  // empty vector when every call has run. `sequence` is the stream's event
  // counter.
  [[nodiscard]] boost::asio::awaitable<std::vector<SseEvent>> next(std::uint32_t& sequence);

  // The completed output items, in call order (MCP first).
  [[nodiscard]] const std::vector<json::Value>& mcp_items() const { return mcp_items_; }
  [[nodiscard]] const std::vector<json::Value>& computer_items() const { return computer_items_; }

 private:
  std::vector<std::pair<std::string, McpToolInvocation>> mcp_calls_;
  std::vector<std::pair<std::string, ComputerActionInvocation>> computer_calls_;
  LocalCallPolicy policy_;
  std::shared_ptr<const LocalExecutorConfig> executors_;
  std::uint64_t first_mcp_index_;
  std::size_t mcp_done_ = 0;
  std::size_t computer_done_ = 0;
  std::vector<json::Value> mcp_items_;
  std::vector<json::Value> computer_items_;
};

// mcp_tool_output_json(), computer_call_output_json()
//
// The output item of a locally run MCP call / computer action: while in
// progress with status "in_progress" and output null, then with the run's
// status and output.
[[nodiscard]] json::Value mcp_tool_output_json(std::string_view call_id, const McpToolOutput& output,
                                               bool in_progress);
[[nodiscard]] json::Value computer_call_output_json(std::string_view call_id, const ComputerActionOutput& output,
                                                    bool in_progress);

}  // namespace morlith::responses
