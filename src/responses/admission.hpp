// File: responses/admission.hpp
//
// The checks that may refuse a create-response request before any upstream
// work starts, and the error answers they give:
//   unsupported_param()          400 {"error": {"code": "unsupported_feature", ...}}
//   invalid_request()            400 {"error": {"code": "invalid_request_error", ...}}
//   previous_response_not_found()  400 for a chain on a turn with no stored history
//   previous_response_refusal()    the same, or 400 for one still being answered
//   item_not_found()             400 for an input item naming nothing stored
//   unreadable_compaction()      400 for a compaction item whose content does not read
//   duplicate_item()             400 for two different input items under one id
//   input_refusal()              any of the three, for a refused input list
//   nothing_to_send()            400 for a request that translates to no message
//   validate_response_include()  the requested `include` values
//   check_tool_policy()          MCP servers and computer displays of `tools`
//   rate_limit_key()             the limiter key of the configured client key
//   rate_limited()               the 429 answer of the limiter
//   body_fingerprint()           the hash logged for an undecodable body
//
// Example:
//   if (auto refused = validate_response_include(request.include); !refused)
//     co_return std::move(refused.error());
//   rate_limit_key("");          // "rl_default"
//   rate_limit_key("sk-1");      // "rl_" + 16 hex digits of content_key("sk-1")
//
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "executor/tool_policy.hpp"
#include "http/response.hpp"
#include "json/value.hpp"
#include "translate/compaction.hpp"
#include "translate/input_entry.hpp"
#include "types/request.hpp"

namespace morlith::responses {

// A refusal: the answer to send instead of going on.
using Admission = std::expected<void, http::Response>;

// unsupported_param()
//
// Status 400, "application/json", body
// {"error":{"code":"unsupported_feature","message":<message>,"param":<param>,"type":"unsupported_feature"}}.
[[nodiscard]] http::Response unsupported_param(std::string_view param, std::string_view message);

// invalid_request()
//
// Status 400, "application/json", body
// {"error":{"code":"invalid_request_error","message":<message>,"param":<param>,"type":"invalid_request_error"}}.
[[nodiscard]] http::Response invalid_request(std::string_view param, std::string_view message);

// previous_response_not_found()
//
// Status 400, body {"error":{"code":"previous_response_not_found","message":
// "Previous response with id '<id>' not found.","param":"previous_response_id",
// "type":"invalid_request_error"}}.
[[nodiscard]] http::Response previous_response_not_found(std::string_view id);

// previous_response_refusal()
//
// The refusal of a chain on `id` when no history is kept for it, given the
// "status" of the response object stored under `id` (nullopt when none is).
// A response still "queued" or "in_progress" (a background job or a stream
// still running) has its object stored but its turn not yet: the same 400
// as previous_response_not_found(), with the message "Previous response
// with id '<id>' is not finished yet (status: <status>).". Anything else is
// previous_response_not_found(id).
[[nodiscard]] http::Response previous_response_refusal(std::string_view id, const std::optional<std::string>& status);

// item_not_found()
//
// invalid_request(param, "Item with id '<id>' not found."): an item of the
// request's `param` list names an item that nothing stored holds.
[[nodiscard]] http::Response item_not_found(std::string_view id, std::string_view param = "input");

// unreadable_compaction()
//
// invalid_request(param, "Compaction item '<id>' cannot be read: <reason>.")
// for the compaction item of `unreadable`; one without an id is named by its
// place: "Compaction item at <param>[<position>] cannot be read: <reason>.".
[[nodiscard]] http::Response unreadable_compaction(const translate::UnreadableCompaction& unreadable,
                                                   std::string_view param = "input");

// duplicate_item()
//
// invalid_request(param, "Duplicate item found with id <id>. Remove
// duplicate items from your input and try again."), as the hosted API
// words it: the request's `param` list names two different items under
// one id.
[[nodiscard]] http::Response duplicate_item(std::string_view id, std::string_view param = "input");

// input_refusal()
//
// The answer to an input list that translate::take_input_items() refused,
// the list being the request's `param`: item_not_found(),
// unreadable_compaction() or duplicate_item().
[[nodiscard]] http::Response input_refusal(const translate::InputRefusal& refusal, std::string_view param = "input");

// nothing_to_send()
//
// invalid_request("input", <message>): the request translates to no chat
// message at all (no instructions, and an input that is empty or whose
// items all drop out, such as tool outputs that answer no call and items
// with no Chat form), so there is nothing to send upstream.
[[nodiscard]] http::Response nothing_to_send();

// validate_response_include()
//
// Accepts an absent or empty list and lists made only of "usage",
// "input_items", "file_search_call.results",
// "output[*].file_search_call.results", "reasoning.encrypted_content",
// "output[*].reasoning.encrypted_content",
// "reasoning.encrypted_content_summary",
// "output[*].reasoning.encrypted_content_summary",
// "web_search_call.action.sources" and "web_search_call.results"
// (byte-exact; the last two add nothing, as no answer holds a web search
// call item). Otherwise
// the refusal of the first other value: unsupported_param("include",
// "include field '<value>' is not supported by this relay").
[[nodiscard]] Admission validate_response_include(const std::optional<std::vector<std::string>>& include);

// check_tool_policy()
//
// Walks `tools` in order; the first MCP tool whose server, or computer tool
// whose display, a non-empty allow-list of `policy` does not name is
// refused with unsupported_param("tools", "MCP server '<name>' is not
// allowed by local tool policy") or the same for "computer display
// '<name>'". Names are taken as ToolPolicy::mcp_server_of() and
// ToolPolicy::display_of() take them.
[[nodiscard]] Admission check_tool_policy(const ToolPolicy& policy, const std::vector<json::Value>& tools);

// rate_limit_key()
//
// "rl_default" for an empty client key; otherwise "rl_" and the content key
// of the client key as 16 lower-case hex digits. Holds nothing of the key.
[[nodiscard]] std::string rate_limit_key(std::string_view client_api_key);

// rate_limited()
//
// Status 429, body {"error":{"code":"rate_limited","message":"rate limit
// exceeded: <max> req per <window>s","type":"rate_limit_error"}}.
[[nodiscard]] http::Response rate_limited(std::uint32_t max_requests, std::uint64_t window_secs);

// body_fingerprint()
//
// SipHash-1-3 (zero keys) of the body's length as 8 little-endian bytes
// followed by the body's bytes.
[[nodiscard]] std::uint64_t body_fingerprint(std::string_view body);

}  // namespace morlith::responses
