// File: handlers/session_routes.hpp
//
// Plugs the routes over the session store into the route table: the
// stored-response routes (handlers/stored_responses.hpp), the input-item
// listing (handlers/item_listings.hpp) and the conversation routes
// (handlers/conversations.hpp). Each route decodes its query first; a query
// that does not decode is refused with query_rejection() before the
// handler runs.
//
// Example:
//   handlers::RouteHandlers h;
//   handlers::wire_session_routes(h, state);
//
// Thread safety: the handlers share only `state`, which guards itself.
#pragma once

#include <memory>

#include "app/app_state.hpp"
#include "handlers/routes.hpp"

namespace morlith::handlers {

// wire_session_routes()
//
// Sets handle_get_response, handle_delete_response, handle_cancel_response,
// handle_input_items, handle_create_conversation, handle_get_conversation,
// handle_delete_conversation and handle_conversation_items of `handlers`
// over `state`.
void wire_session_routes(RouteHandlers& handlers, std::shared_ptr<const AppState> state);

}  // namespace morlith::handlers
