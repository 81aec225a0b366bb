// File: main/routes.hpp
//
// The router the program serves: the handlers' route table
// (handlers/routes.hpp) with every handler wired to the shared state.
//
// Example:
//   auto router = MORLITH_TRY(make_router(state));
//
// The router only reads `state`; safe for any number of requests at once.
#pragma once

#include <memory>

#include "app/app_state.hpp"
#include "common/error.hpp"
#include "http/router.hpp"

namespace morlith::startup {

// make_router()
//
// Wired so far: POST /v1/responses, POST /v1/responses/compact,
// POST /v1/responses/input_tokens, the five file routes, the twelve
// vector-store routes, GET /health,
// GET /v1, GET /v1/models, GET /metrics and the 404 fallback. Fails only when the route table is
// inconsistent.
[[nodiscard]] Result<http::Router> make_router(std::shared_ptr<const AppState> state);

}  // namespace morlith::startup
