// File: main/state.hpp
//
// Building the shared state from the settled settings, and the summary of
// the effective configuration that the start-up logs right after.
//
// Example:
//   std::shared_ptr<AppState> state = MORLITH_TRY(build_state(input, lanes.contexts()));
//   log_summary(*state, input.args);
//
// Runs on the main thread before serving.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "app/app_state.hpp"
#include "common/error.hpp"
#include "main/serve.hpp"

namespace boost::asio {
class io_context;
}

namespace morlith::startup {

// build_state()
//
// The state in start-up order: the file store and the vector-store registry
// on the data directory, executor settings (LocalExecutorConfig::from_raw
// with the four executor settings), session store, the upstream HTTP client
// on `lanes` (each run by one thread; they must outlive it), the settings as fixed
// values, the start instant, request cache (its byte budget cache_max_mb
// MiB), prompts directory, metrics,
// token tracker (history 32 and the four anomaly settings), tool policy,
// and the rate limiter from MORLITH_RATE_LIMIT / MORLITH_RATE_WINDOW (which
// logs its own line). Fails with the file store's error, the vector-store
// snapshot's, the executor settings' error (with its causes), the HTTP
// client's or the metrics registry's.
[[nodiscard]] Result<std::shared_ptr<AppState>> build_state(const ServeInput& input,
                                                            std::span<boost::asio::io_context* const> lanes);

// ratio_text()
//
// `ratio` as the configuration summary prints it: the shortest decimal form
// that reads back as the same value, never with an exponent, without ".0"
// on whole numbers; "NaN", "inf" or "-inf" for those values.
// Example: ratio_text(5.0) == "5", ratio_text(1e20) == "100000000000000000000"
// Pure; thread-safe.
[[nodiscard]] std::string ratio_text(double ratio);

// log_summary()
//
// The configuration summary at INFO (and one DEBUG, one WARN line): prompts
// and data directories, token-anomaly thresholds, request cache, Chinese
// thinking, tool policy sizes, computer and MCP executors, client
// authentication.
void log_summary(const AppState& state, const Args& args);

}  // namespace morlith::startup
