// File: handlers/item_listings.hpp
//
// Paging of stored item lists, shared by the input-item listing of a
// response and the item listing of a conversation:
//
//   list_items_response()  one page of a list, by order, cursor and limit
//   handle_input_items()   GET /v1/responses/:response_id/input_items
//
// A page is {"data": [...], "first_id", "has_more", "last_id", "object":
// "list"}. The default order is "desc" (newest first, the store keeps the
// oldest first); `after` names the item the page starts behind, in the
// chosen order; the page size is `limit` (20 when absent) clamped to 1..100.
//
// Example:
//   // items item_0, item_1, item_2; order "asc", after "item_0"
//   list_items_response(items, query, "input item");
//   // 200 {"data":[item_1,item_2],"first_id":"item_1","has_more":false,"last_id":"item_2","object":"list"}
//
// Thread safety: pure functions over copies; any thread.
#pragma once

#include <string_view>
#include <vector>

#include "app/app_state.hpp"
#include "handlers/query.hpp"
#include "http/response.hpp"
#include "json/value.hpp"

namespace morlith::handlers {

// list_items_response()
//
// In this order: an `order` other than exactly "asc" or "desc" answers 400
// invalid_order ("Invalid order: <order>", param "order"); "desc" reverses
// `items`; an `after` (the empty text included) that is no item's string
// "id" answers 400 cursor_not_found ("No <noun> found with id <after>",
// param "after"), else the page starts behind that item; the page keeps
// the first limit items (has_more when more remain); first_id and last_id
// are the string ids of its ends (null when not strings or the page is
// empty). `noun` names one item ("input item", "conversation item").
[[nodiscard]] http::Response list_items_response(std::vector<json::Value> items, const InputItemsQuery& query,
                                                 std::string_view noun);

// handle_input_items()
//
// The stored input items of the response, paged with list_items_response();
// response_not_found() when the store holds no input items under the id
// (whether or not the response object is stored).
[[nodiscard]] http::Response handle_input_items(const AppState& state, std::string_view response_id,
                                                const InputItemsQuery& query);

}  // namespace morlith::handlers
