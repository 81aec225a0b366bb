/*
 * Hands out the Services base of the shared AppState as a pointer of its own.
 */
#include "app/app_state.hpp"

#include <utility>

namespace morlith {

std::shared_ptr<const responses::Services> services_of(std::shared_ptr<const AppState> state) {
  const responses::Services* services = state.get();
  // The aliasing constructor shares ownership of the whole AppState while pointing only at its
  // base.
  return {std::move(state), services};
}

}  // namespace morlith
