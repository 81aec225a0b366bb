// File: main/routes.hpp
//
// The router the program serves: the local-client and client-key guards,
// the service endpoints GET /health and GET /v1, and the 404 fallback.
// The API routes (responses, conversations, models, metrics, files, ...)
// are registered here by the handlers' router as those handlers land.
//
// Example:
//   auto router = std::make_shared<const http::Router>(make_router(state));
//
// The router only reads `state`; safe for any number of requests at once.
#pragma once

#include <memory>

#include "app/app_state.hpp"
#include "http/router.hpp"

namespace morlith::startup {

// make_router()
//
// GET /health -> 200 {"status":"ok","uptime_secs":N,"version":"1.0.0"};
// GET /v1 -> 200 {"status":"ok"}; anything unmatched -> WARN
// "unhandled <METHOD> <path>" and 404 "not found" (plain text).
[[nodiscard]] http::Router make_router(std::shared_ptr<const AppState> state);

}  // namespace morlith::startup
