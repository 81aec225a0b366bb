/*
 * Builds the JSON error answers given to refused create-response requests and runs the checks that
 * choose them. Every answer goes through error_reply, which nests code, message, type and an
 * optional param under "error". The checks return an Admission that is empty on success or holds
 * the first refusal found, so callers stop at the first problem. rate_limit_key and
 * body_fingerprint derive hashed values from the client key and the request body.
 */
#include "responses/admission.hpp"

#include <array>
#include <variant>

#include <fmt/format.h>

#include "common/siphash.hpp"
#include "json/writer.hpp"
#include "session/session_store.hpp"

namespace morlith::responses {
namespace {

// The two web search values add nothing: web search goes upstream as an
// option of the chat request, and no answer holds a "web_search_call" item.
// Clients that offer a web search tool ask for its sources all the same.
constexpr std::array<std::string_view, 10> kAcceptedInclude = {
    "usage",
    "input_items",
    "file_search_call.results",
    "output[*].file_search_call.results",
    "reasoning.encrypted_content",
    "output[*].reasoning.encrypted_content",
    "reasoning.encrypted_content_summary",
    "output[*].reasoning.encrypted_content_summary",
    "web_search_call.action.sources",
    "web_search_call.results",
};

// param is left out of the object when nullopt; of the answers here only rate_limited passes none.
http::Response error_reply(unsigned status, std::string_view code, std::string_view message,
                           std::optional<std::string_view> param, std::string_view type) {
  json::Value error = {{"code", code}, {"message", message}, {"type", type}};
  if (param) error["param"] = *param;
  return http::json(status, json::to_string(json::Value{{"error", std::move(error)}}));
}

}  // namespace

http::Response unsupported_param(std::string_view param, std::string_view message) {
  return error_reply(400, "unsupported_feature", message, param, "unsupported_feature");
}

http::Response invalid_request(std::string_view param, std::string_view message) {
  return error_reply(400, "invalid_request_error", message, param, "invalid_request_error");
}

http::Response previous_response_not_found(std::string_view id) {
  return error_reply(400, "previous_response_not_found", fmt::format("Previous response with id '{}' not found.", id),
                     "previous_response_id", "invalid_request_error");
}

http::Response previous_response_refusal(std::string_view id, const std::optional<std::string>& status) {
  // Only those two statuses earn the not-finished message; a missing status or any other value,
  // such as "completed" or "cancelled", falls back to the plain not-found answer under the same
  // code.
  if (status && (*status == "queued" || *status == "in_progress")) {
    return error_reply(400, "previous_response_not_found",
                       fmt::format("Previous response with id '{}' is not finished yet (status: {}).", id, *status),
                       "previous_response_id", "invalid_request_error");
  }
  return previous_response_not_found(id);
}

http::Response item_not_found(std::string_view id, std::string_view param) {
  return invalid_request(param, fmt::format("Item with id '{}' not found.", id));
}

http::Response unreadable_compaction(const translate::UnreadableCompaction& unreadable, std::string_view param) {
  // An empty id means the item can only be named by its position, e.g. param "input" and position
  // 3 give "at input[3]".
  const std::string item = unreadable.id.empty() ? fmt::format("at {}[{}]", param, unreadable.position)
                                                 : fmt::format("'{}'", unreadable.id);
  return invalid_request(param, fmt::format("Compaction item {} cannot be read: {}.", item, unreadable.reason));
}

http::Response duplicate_item(std::string_view id, std::string_view param) {
  return invalid_request(
      param, fmt::format("Duplicate item found with id {}. Remove duplicate items from your input and try again.", id));
}

http::Response input_refusal(const translate::InputRefusal& refusal, std::string_view param) {
  // The unknown and duplicate alternatives are tried first; anything else is read as the
  // unreadable compaction.
  if (const auto* unknown = std::get_if<translate::UnknownItem>(&refusal)) return item_not_found(unknown->id, param);
  if (const auto* duplicate = std::get_if<translate::DuplicateItem>(&refusal)) return duplicate_item(duplicate->id, param);
  return unreadable_compaction(std::get<translate::UnreadableCompaction>(refusal), param);
}

http::Response nothing_to_send() {
  return invalid_request("input",
                         "The request has no message to send to the model: the input is empty, or none of its items "
                         "becomes a message (a tool output whose call is neither in the input nor in its history "
                         "is dropped, and items with no chat form, such as hosted tool calls, are left out).");
}

Admission validate_response_include(const std::optional<std::vector<std::string>>& include) {
  if (!include) return {};
  // Values are checked in list order and the first unaccepted one is the one reported; an empty
  // list passes.
  for (const std::string& value : *include) {
    bool accepted = false;
    // A linear byte-exact comparison against the ten accepted names, with no trimming or case
    // folding.
    for (std::string_view ok : kAcceptedInclude) accepted = accepted || value == ok;
    if (!accepted) {
      return std::unexpected(
          unsupported_param("include", fmt::format("include field '{}' is not supported by this relay", value)));
    }
  }
  return {};
}

Admission check_tool_policy(const ToolPolicy& policy, const std::vector<json::Value>& tools) {
  for (const json::Value& tool : tools) {
    // A tool that names an MCP server is judged only as MCP; the display check applies only to
    // tools with no server, and a tool with neither passes.
    if (auto server = ToolPolicy::mcp_server_of(tool)) {
      if (!policy.allows_mcp(*server)) {
        return std::unexpected(
            unsupported_param("tools", fmt::format("MCP server '{}' is not allowed by local tool policy", *server)));
      }
    } else if (auto display = ToolPolicy::display_of(tool)) {
      if (!policy.allows_display(*display)) {
        return std::unexpected(unsupported_param(
            "tools", fmt::format("computer display '{}' is not allowed by local tool policy", *display)));
      }
    }
  }
  return {};
}

std::string rate_limit_key(std::string_view client_api_key) {
  // All clients without a key share this one bucket, so they count against a single limit.
  if (client_api_key.empty()) return "rl_default";
  // The content key is zero-padded to 16 hex digits, so a content key of 0xab gives
  // "rl_00000000000000ab".
  return fmt::format("rl_{:016x}", SessionStore::content_key(client_api_key));
}

http::Response rate_limited(std::uint32_t max_requests, std::uint64_t window_secs) {
  return error_reply(429, "rate_limited",
                     fmt::format("rate limit exceeded: {} req per {}s", max_requests, window_secs), std::nullopt,
                     "rate_limit_error");
}

std::uint64_t body_fingerprint(std::string_view body) {
  SipHasher13 h;
  // The length goes in before the bytes, so even an empty body feeds eight bytes into the hash.
  h.write_u64_le(body.size());
  h.write(body);
  return h.finish();
}

}  // namespace morlith::responses
