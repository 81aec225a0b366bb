// File: main/serve.hpp
//
// The second half of the main routine: builds the shared state from the
// settled settings, logs the configuration summary, binds the listener on
// 127.0.0.1, registers the provider entry, serves until SIGINT or SIGTERM,
// drains open requests (30 s at most) and cleans up.
//
// Example:
//   return serve(ServeInput{std::move(args), std::move(model_map),
//                           std::move(upstream), std::nullopt});
//
// Runs on the main thread; the server's worker threads exist only inside.
#pragma once

#include <optional>

#include <boost/url/url.hpp>

#include "common/error.hpp"
#include "config/args.hpp"
#include "main/settings.hpp"

namespace morlith::startup {

struct ServeInput {
  Args args;                                      // settled settings
  ModelMap model_map;                             // parsed model map
  boost::urls::url upstream;                      // validated upstream base URL
  std::optional<boost::urls::url> vision_upstream;  // validated, when configured
};

// serve()
//
// Success after a clean stop (the provider entry removed, our own PID file
// deleted); otherwise the first error: the state could not be built or the
// listener could not be bound (then nothing was registered), or serving
// failed (then the entry and the PID file stay).
[[nodiscard]] Result<void> serve(ServeInput input);

}  // namespace morlith::startup
