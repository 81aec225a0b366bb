/*
 * Pages a stored list of JSON items for the listing routes. list_items_response() checks the
 * order, reverses the list for "desc", finds the cursor, cuts a page of at most limit items and
 * writes the list object. handle_input_items() fetches a response's input items from the session
 * store and hands them to it. Both refusals come from list_error() as a 400 JSON error object.
 */
#include "handlers/item_listings.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "handlers/stored_responses.hpp"
#include "json/access.hpp"
#include "json/writer.hpp"

namespace morlith::handlers {
namespace {

// Page size when the query gives no limit; kMaxLimit is the upper bound of the clamp below.
constexpr std::uint64_t kDefaultLimit = 20;
constexpr std::uint64_t kMaxLimit = 100;

// The code distinguishes the two refusals, invalid_order and cursor_not_found; type is always
// invalid_request_error.
http::Response list_error(std::string_view code, std::string message, std::string_view param) {
  json::Value body = {
      {"error",
       {{"code", std::string(code)},
        {"message", std::move(message)},
        {"param", std::string(param)},
        {"type", "invalid_request_error"}}}};
  return http::json(400, json::to_string(body));
}

// An item whose "id" is missing or not a string yields null instead of failing, so first_id and
// last_id are always either a string or null.
json::Value id_or_null(const json::Value& item) {
  const std::string* id = json::string_member(item, "id");
  return id ? json::Value(*id) : json::Value(nullptr);
}

}  // namespace

http::Response list_items_response(std::vector<json::Value> items, const InputItemsQuery& query,
                                   std::string_view noun) {
  const std::string order = query.order.value_or("desc");
  if (order != "asc" && order != "desc") {
    return list_error("invalid_order", fmt::format("Invalid order: {}", order), "order");
  }
  // Reversing before the cursor search means `after` is looked up in the order the client asked
  // for, so paging always moves forward in that order.
  if (order == "desc") std::reverse(items.begin(), items.end());

  std::size_t start = 0;
  if (query.after) {
    auto match = std::find_if(items.begin(), items.end(), [&](const json::Value& item) {
      const std::string* id = json::string_member(item, "id");
      return id && *id == *query.after;
    });
    if (match == items.end()) {
      return list_error("cursor_not_found", fmt::format("No {} found with id {}", noun, *query.after), "after");
    }
    // The page starts just behind the match; when the match is the last item, start equals
    // items.size() and the page is empty with has_more false.
    start = static_cast<std::size_t>(match - items.begin()) + 1;
  }

  // A limit of 0 becomes 1 and anything above 100 becomes 100; for example limit=500 with 150
  // items behind the cursor keeps 100 and sets has_more.
  const std::uint64_t limit = std::clamp<std::uint64_t>(query.limit.value_or(kDefaultLimit), 1, kMaxLimit);
  // start is at most items.size(), so this cannot wrap.
  const std::size_t remaining = items.size() - start;
  const bool has_more = remaining > limit;
  const std::size_t kept = has_more ? static_cast<std::size_t>(limit) : remaining;

  json::Value data = json::Value::array();
  // Items are moved out, since `items` is this function's own copy.
  for (std::size_t i = start; i < start + kept; ++i) data.push_back(std::move(items[i]));
  json::Value first_id = data.empty() ? json::Value(nullptr) : id_or_null(data.front());
  json::Value last_id = data.empty() ? json::Value(nullptr) : id_or_null(data.back());
  json::Value body = {{"data", std::move(data)},
                      {"first_id", std::move(first_id)},
                      {"has_more", has_more},
                      {"last_id", std::move(last_id)},
                      {"object", "list"}};
  return http::json(200, json::to_string(body));
}

http::Response handle_input_items(const AppState& state, std::string_view response_id,
                                  const InputItemsQuery& query) {
  std::optional<std::vector<json::Value>> items = state.session_store->get_input_items(std::string(response_id));
  if (!items) return response_not_found(response_id);
  return list_items_response(std::move(*items), query, "input item");
}

}  // namespace morlith::handlers
