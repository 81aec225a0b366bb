// File: app/app_state.hpp
//
// AppState: the shared state of the gateway, built once at start-up and
// shared by every request handler for the life of the process. Handlers get
// it as `std::shared_ptr<const AppState>`; the settings in it are fixed
// after start-up, and every store, cache, counter and client in it guards
// its own data (see each type's header), so any number of requests may use
// it at once.
//
// Example:
//   auto state = std::make_shared<AppState>();
//   state->session_store = std::make_shared<SessionStore>();
//   ...
//   router.add(http::Method::kGet, "/health", [state](http::Request&) -> ... {
//     co_return http::json(200, health_body(state->uptime_secs()));
//   });
//
// Fields follow the order in which the start-up builds them.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "cache/request_cache.hpp"
#include "executor/config.hpp"
#include "executor/tool_policy.hpp"
#include "jobs/background_jobs.hpp"
#include "metrics/metrics.hpp"
#include "prompts/registry.hpp"
#include "ratelimit/rate_limiter.hpp"
#include "search/index_cache.hpp"
#include "session/session_store.hpp"
#include "token_anomaly/token_tracker.hpp"

namespace morlith {

namespace upstream {
class Client;
}
namespace files {
class FileStore;
}
namespace vector_stores {
class VectorStoreRegistry;
}

struct AppState {
  std::shared_ptr<SessionStore> session_store;
  // The one upstream HTTP client (300 s per request, 4 idle connections per
  // host). Null in a build without the upstream client.
  std::shared_ptr<upstream::Client> http_client;
  std::string upstream_url;  // validated base URL, normalised
  std::string api_key;       // upstream API key; empty: none sent
  std::string client_api_key;  // empty: no client authentication
  std::map<std::string, std::string> model_map;  // client model -> upstream model
  std::optional<std::string> vision_upstream_url;  // validated, when configured
  std::string vision_api_key;
  std::string vision_model;
  std::string vision_endpoint;
  std::shared_ptr<RequestCache> request_cache;
  // The prompt-template registry over the prompts directory (absolute when
  // HOME is set).
  std::shared_ptr<const prompts::PromptRegistry> prompts_dir =
      std::make_shared<const prompts::PromptRegistry>("prompts");
  // The uploaded files, loaded from the data directory at start-up.
  std::shared_ptr<files::FileStore> files;
  // The vector stores and file batches, loaded from the data directory at
  // start-up.
  std::shared_ptr<vector_stores::VectorStoreRegistry> vector_stores;
  // The keyword index of the local file search over `files`, built when a
  // search first needs it and rebuilt after the files change.
  std::shared_ptr<search::IndexCache> search_index = std::make_shared<search::IndexCache>();
  // The running background create-response jobs, by response id.
  std::shared_ptr<BackgroundJobs> background_jobs = std::make_shared<BackgroundJobs>();
  std::shared_ptr<RateLimiter> rate_limiter;  // null: no limit
  std::shared_ptr<Metrics> metrics;
  ToolPolicy tool_policy;
  std::shared_ptr<const LocalExecutorConfig> executor;
  std::shared_ptr<TokenTracker> token_tracker;
  std::chrono::steady_clock::time_point started_at{};
  bool chinese_thinking = false;

  // uptime_secs()
  //
  // Whole seconds from `started_at` to `now` (0 when `now` is earlier).
  // Thread-safe.
  [[nodiscard]] std::uint64_t uptime_secs(
      std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) const;
};

}  // namespace morlith
