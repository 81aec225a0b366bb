/*
 * Fills eight route handlers that work over the shared application state, and each lambda holds
 * its own shared_ptr copy, so the state outlives every router built from these handlers. Routes
 * that take a query decode it first, and a failed decode returns query_rejection() without
 * touching the store. Path segments are read with param(), and the work is then handed to the
 * matching synchronous handler, whose result is co_returned.
 */
#include "handlers/session_routes.hpp"

#include <boost/asio/awaitable.hpp>

#include <string_view>
#include <utility>

#include "common/clock.hpp"
#include "handlers/conversations.hpp"
#include "handlers/item_listings.hpp"
#include "handlers/query.hpp"
#include "handlers/stored_responses.hpp"

namespace morlith::handlers {
namespace {

namespace asio = boost::asio;
using Reply = asio::awaitable<http::Response>;

// A missing path parameter gives an empty view instead of failing, so the handler receives an
// empty id.
std::string_view param(const http::Request& request, std::string_view name) {
  return request.param(name).value_or(std::string_view());
}

}  // namespace

void wire_session_routes(RouteHandlers& handlers, std::shared_ptr<const AppState> state) {
  handlers.handle_get_response = [state](http::Request& r) -> Reply {
    auto query = RetrieveResponseQuery::decode(r.query);
    if (!query) co_return query_rejection(query.error());
    co_return handle_get_response(*state, param(r, "response_id"), *query);
  };
  handlers.handle_delete_response = [state](http::Request& r) -> Reply {
    co_return handle_delete_response(*state, param(r, "response_id"));
  };
  handlers.handle_cancel_response = [state](http::Request& r) -> Reply {
    co_return handle_cancel_response(*state, param(r, "response_id"));
  };
  handlers.handle_input_items = [state](http::Request& r) -> Reply {
    auto query = InputItemsQuery::decode(r.query);
    if (!query) co_return query_rejection(query.error());
    co_return handle_input_items(*state, param(r, "response_id"), *query);
  };
  handlers.handle_create_conversation = [state](http::Request& r) -> Reply {
    // The creation time is read here and passed in, so the handler takes the clock as an argument
    // rather than reading it.
    co_return handle_create_conversation(*state, r.body, unix_now_secs());
  };
  handlers.handle_get_conversation = [state](http::Request& r) -> Reply {
    co_return handle_get_conversation(*state, param(r, "conversation_id"));
  };
  handlers.handle_delete_conversation = [state](http::Request& r) -> Reply {
    co_return handle_delete_conversation(*state, param(r, "conversation_id"));
  };
  // Conversation items are decoded with the same InputItemsQuery as a response's input items, so
  // both listings accept the same query rules.
  handlers.handle_conversation_items = [state](http::Request& r) -> Reply {
    auto query = InputItemsQuery::decode(r.query);
    if (!query) co_return query_rejection(query.error());
    co_return handle_conversation_items(*state, param(r, "conversation_id"), *query);
  };
}

}  // namespace morlith::handlers
