// File: handlers/responses.hpp
//
// POST "/v1/responses": the HTTP adapter of the create-response service
// (responses/entry.hpp), which does all the work.
//
// Example:
//   handlers::RouteHandlers h;
//   h.handle_responses = handlers::responses_handler(state);
//
// Thread safety: the handler may run on any lane at once.
#pragma once

#include <memory>

#include "app/app_state.hpp"
#include "http/router.hpp"

namespace morlith::handlers {

// responses_handler()
//
// responses::handle_responses() over the services of `state` with the
// request's body.
[[nodiscard]] http::Handler responses_handler(std::shared_ptr<const AppState> state);

}  // namespace morlith::handlers
