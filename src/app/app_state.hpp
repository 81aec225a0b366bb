// File: app/app_state.hpp
//
// AppState: the shared state of the gateway, built once at start-up and
// shared by every request handler for the life of the process. Its base is
// the create-response service's Services (the stores, clients and settings
// a request uses); AppState adds what only the other routes and the
// start-up need. Handlers get it as `std::shared_ptr<const AppState>`; the
// settings in it are fixed after start-up, and every store, cache, counter
// and client in it guards its own data (see each type's header), so any
// number of requests may use it at once.
//
// Example:
//   auto state = std::make_shared<AppState>();
//   state->session_store = std::make_shared<SessionStore>();
//   ...
//   router.add(http::Method::kGet, "/health", [state](http::Request&) -> ... {
//     co_return handlers::handle_health(state->started_at);
//   });
//   responses::handle_responses(services_of(state), std::move(body));
#pragma once

#include <chrono>
#include <memory>

#include "responses/services.hpp"

namespace morlith {

struct AppState : responses::Services {
  std::chrono::steady_clock::time_point started_at{};
};

// services_of()
//
// The services part of `state`, sharing its ownership.
[[nodiscard]] std::shared_ptr<const responses::Services> services_of(std::shared_ptr<const AppState> state);

}  // namespace morlith
