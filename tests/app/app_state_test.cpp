/*
 * Checks that services_of hands back a Services view that shares ownership of its AppState, so the
 * state lives exactly as long as the view.
 */
#include <gtest/gtest.h>

#include "app/app_state.hpp"

namespace morlith {
namespace {

TEST(AppState, ServicesKeepTheStateAlive) {
  auto state = std::make_shared<AppState>();
  state->upstream_url = "http://127.0.0.1:1/v1";
  std::weak_ptr<const AppState> watch = state;
  std::shared_ptr<const responses::Services> services = services_of(std::move(state));
  ASSERT_FALSE(watch.expired());
  // The view is the state's own Services base part, not a separate copy.
  EXPECT_EQ(services.get(), static_cast<const responses::Services*>(watch.lock().get()));
  EXPECT_EQ(services->upstream_url, "http://127.0.0.1:1/v1");
  services.reset();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace morlith
