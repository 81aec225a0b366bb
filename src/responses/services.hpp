// File: responses/services.hpp
//
// Services: the stores, clients and settings that the create-response
// service uses for every request. Built once at start-up (AppState holds
// them) and shared by every request for the life of the process; the
// settings are fixed after start-up and every store, cache, counter and
// client guards its own data (see each type's header), so any number of
// requests may use them at once.
//
// Example:
//   auto services = std::make_shared<responses::Services>();
//   services->session_store = std::make_shared<SessionStore>();
//   services->upstream_url = "http://127.0.0.1:8000/v1";
//   co_return co_await responses::handle_responses(services, std::move(body));
//
// A runner that outlives its request's handler (a live stream pulled by the
// server, a background job) keeps the services alive through the shared
// pointer it was given.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "cache/request_cache.hpp"
#include "common/clock.hpp"
#include "executor/config.hpp"
#include "executor/tool_policy.hpp"
#include "jobs/background_jobs.hpp"
#include "jobs/live_streams.hpp"
#include "metrics/metrics.hpp"
#include "prompts/registry.hpp"
#include "ratelimit/rate_limiter.hpp"
#include "search/index_cache.hpp"
#include "session/session_store.hpp"
#include "token_anomaly/token_tracker.hpp"
#include "upstream/backoff.hpp"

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

namespace responses {

struct Services {
  // ---- Stores ----
  std::shared_ptr<SessionStore> session_store;
  std::shared_ptr<RequestCache> request_cache;
  // The uploaded files, loaded from the data directory at start-up.
  std::shared_ptr<files::FileStore> files;
  // The vector stores and file batches, loaded from the data directory at
  // start-up.
  std::shared_ptr<vector_stores::VectorStoreRegistry> vector_stores;
  // The keyword index of the local file search over `files`, built when a
  // search first needs it and rebuilt after the files change.
  std::shared_ptr<search::IndexCache> search_index = std::make_shared<search::IndexCache>();
  // The prompt-template registry over the prompts directory (absolute when
  // HOME is set).
  std::shared_ptr<const prompts::PromptRegistry> prompts_dir =
      std::make_shared<const prompts::PromptRegistry>("prompts");
  // The running background create-response jobs, by response id.
  std::shared_ptr<BackgroundJobs> background_jobs = std::make_shared<BackgroundJobs>();
  // The stored responses a live stream is answering, by response id.
  std::shared_ptr<LiveStreams> live_streams = std::make_shared<LiveStreams>();

  // ---- Clients and counters ----
  // The one upstream HTTP client (300 s per request, 4 idle connections per
  // host). Null in a build without the upstream client.
  std::shared_ptr<upstream::Client> http_client;
  std::shared_ptr<Metrics> metrics;
  std::shared_ptr<TokenTracker> token_tracker;
  std::shared_ptr<RateLimiter> rate_limiter;  // null: no limit
  std::shared_ptr<const LocalExecutorConfig> executor;
  // How the live stream sits out the pause before retrying the upstream
  // call (500 ms, then twice the previous pause; upstream/backoff.hpp).
  // Empty: a steady timer. Tests put in a wait that returns at once.
  upstream::Backoff::Wait retry_wait;
  // The wall clock of the response objects' times ("created_at",
  // "completed_at"): whole seconds since the Unix epoch. Tests put in a
  // clock of their own.
  std::function<std::uint64_t()> clock = unix_now_secs;

  // ---- Settings ----
  std::string upstream_url;    // validated base URL, normalised
  std::string api_key;         // upstream API key; empty: none sent
  std::string client_api_key;  // empty: no client authentication
  std::map<std::string, std::string> model_map;    // client model -> upstream model
  std::optional<std::string> vision_upstream_url;  // validated, when configured
  std::string vision_api_key;
  std::string vision_model;
  std::string vision_endpoint;
  ToolPolicy tool_policy;
  bool chinese_thinking = false;
  // The request body limit (bytes), also the most that one request may
  // expand to: its rendered prompt texts, and the file contents its file
  // references inline.
  std::uint64_t body_limit = std::uint64_t{100} * 1048576;
};

// Answering: tells whether a background job or a live stream is still
// answering a response. A stored response that is "queued" or
// "in_progress" while neither is will not change any more. A copy keeps
// the two tables alive on its own. Thread-safe.
//
// Example:
//   const Answering answering = answering_of(services);
//   if (!answering("resp_1")) ...  // nothing will finish it
struct Answering {
  std::shared_ptr<const BackgroundJobs> jobs;
  std::shared_ptr<const LiveStreams> streams;

  [[nodiscard]] bool operator()(const std::string& response_id) const {
    return jobs->contains(response_id) || streams->contains(response_id);
  }
};

[[nodiscard]] inline Answering answering_of(const Services& services) {
  return Answering{services.background_jobs, services.live_streams};
}

}  // namespace responses
}  // namespace morlith
