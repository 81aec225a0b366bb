/*
 * Wraps responses::handle_responses() as a route handler that takes the services from the app
 * state once and moves each request's body in.
 */
#include "handlers/responses.hpp"

#include <utility>

#include "responses/entry.hpp"

namespace morlith::handlers {

http::Handler responses_handler(std::shared_ptr<const AppState> state) {
  return [services = services_of(std::move(state))](http::Request& request) -> boost::asio::awaitable<http::Response> {
    co_return co_await responses::handle_responses(services, std::move(request.body));
  };
}

}  // namespace morlith::handlers
