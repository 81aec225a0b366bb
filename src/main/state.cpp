/*
 * Assembles the shared application state that the router and its handlers use, from the settled
 * arguments and the checked upstream URLs, and logs a summary of what was configured. The steps
 * that can fail (file store, vector-store registry, executor settings, upstream client, metrics)
 * each return their error at once through MORLITH_TRY or fail(), so a failed start-up leaves no
 * partial state behind for the caller. The upstream client is created on the lanes' io_contexts
 * and shared with the computer executor. log_summary() reads only the finished state and the
 * arguments, and ratio_text() formats the spike ratio for that summary.
 */
#include "main/state.hpp"

#include <cmath>
#include <string>

#include "files/file_store.hpp"
#include "http/server.hpp"
#include "json/number_text.hpp"
#include "vector_stores/registry.hpp"
#include "main/log.hpp"
#include "ratelimit/settings.hpp"
#include "upstream/plain_client.hpp"

namespace morlith::startup {
namespace {

constexpr std::size_t kTokenHistory = 32;
// This compile-time check keeps the default cache size in MiB and the cache's own default byte
// budget from drifting apart.
static_assert(RequestCache::budget_from_mib(kDefaultCacheMaxMb) == RequestCache::kDefaultMaxBytes);

}  // namespace

std::string ratio_text(double ratio) {
  // NaN and the infinities are handled before the JSON number writer sees them.
  if (std::isnan(ratio)) return "NaN";
  if (std::isinf(ratio)) return ratio < 0 ? "-inf" : "inf";
  std::string text;
  json::append_plain_f64(text, ratio);
  // If the writer gives "3.0", it becomes "3"; "2.5" stays as it is.
  if (text.ends_with(".0")) text.resize(text.size() - 2);
  return text;
}

Result<std::shared_ptr<AppState>> build_state(const ServeInput& input,
                                              std::span<boost::asio::io_context* const> lanes) {
  const Args& a = input.args;
  // The uploaded-file store and the vector-store registry come first, both
  // on the data directory; a bad snapshot ends the start-up.
  std::shared_ptr<files::FileStore> files = MORLITH_TRY(files::FileStore::with_data_dir(a.data_dir));
  std::shared_ptr<vector_stores::VectorStoreRegistry> vector_stores =
      MORLITH_TRY(vector_stores::VectorStoreRegistry::with_data_dir(a.data_dir));
  // The executor settings are parsed before anything else is allocated, so a bad executor setting
  // ends start-up before the upstream client exists.
  LocalExecutorConfig executor =
      MORLITH_TRY(LocalExecutorConfig::from_raw(a.computer_executor, a.computer_executor_timeout_secs,
                                                a.mcp_executor_config, a.mcp_executor_timeout_secs));
  auto state = std::make_shared<AppState>();
  state->session_store = std::make_shared<SessionStore>();
  state->files = std::move(files);
  state->vector_stores = std::move(vector_stores);
  // The client is bound to the same lanes the server runs on, so serve() can ask each lane whether
  // it holds an idle upstream connection.
  auto client = upstream::make_client(lanes, upstream::CurlOptions{});
  if (!client) return fail(client.error());
  state->http_client = std::move(*client);
  state->upstream_url = std::string(input.upstream.buffer());
  state->api_key = a.api_key;
  state->client_api_key = a.client_api_key;
  state->model_map = input.model_map;
  if (input.vision_upstream) state->vision_upstream_url = std::string(input.vision_upstream->buffer());
  state->vision_api_key = a.vision_api_key;
  state->vision_model = a.vision_model;
  state->vision_endpoint = a.vision_endpoint;
  state->started_at = std::chrono::steady_clock::now();
  // A cache_max_mb of 0 is passed through unchanged, and log_summary() reports that case as
  // disabled.
  state->request_cache = std::make_shared<RequestCache>(RequestCache::budget_from_mib(a.cache_max_mb));
  state->prompts_dir = std::make_shared<const prompts::PromptRegistry>(a.prompts_dir);
  state->metrics = MORLITH_TRY(Metrics::create());
  state->token_tracker = std::make_shared<TokenTracker>(
      kTokenHistory, a.token_anomaly_prompt_max, a.token_anomaly_spike_ratio,
      a.token_anomaly_burn_window, a.token_anomaly_burn_rate);
  state->tool_policy = ToolPolicy::from_settings(a.allowed_mcp_servers, a.allowed_computer_displays);
  // The executor shares the state's client instead of creating its own.
  executor.computer.http = state->http_client;  // the browser-use HTTP bridge's client
  state->executor = std::make_shared<const LocalExecutorConfig>(std::move(executor));
  state->rate_limiter = rate_limiter_from_env();
  state->chinese_thinking = a.chinese_thinking;
  // This uses the same formula as the server's option in serve(), so both apply the same limit.
  state->body_limit = http::body_limit_bytes(a.max_body_mb);
  return state;
}

void log_summary(const AppState& state, const Args& args) {
  log().info("local prompts registry: {}", state.prompts_dir->dir().string());
  log().info("local data directory: {}", args.data_dir.string());
  // A prompt_max of 0 is the only value that logs detection as disabled; the other three
  // thresholds are not checked here.
  if (args.token_anomaly_prompt_max != 0) {
    log().info(
        "token anomaly detection: prompt_max={} spike_ratio={}x burn_window={}s burn_rate={}/min",
        args.token_anomaly_prompt_max, ratio_text(args.token_anomaly_spike_ratio),
        args.token_anomaly_burn_window, args.token_anomaly_burn_rate);
  } else {
    log().info("token anomaly detection: disabled (prompt_max=0)");
  }
  if (args.cache_max_mb != 0) {
    log().info("request cache: at most {} entries, {} MiB", RequestCache::kMaxEntries,
               args.cache_max_mb);
  } else {
    log().info("request cache: disabled (cache_max_mb=0)");
  }
  if (state.chinese_thinking) {
    log().info("chinese thinking mode: enabled (system prompt will include Chinese instruction)");
  }
  if (!state.tool_policy.allowed_mcp_servers.empty()) {
    log().info("MCP tool policy: {} allowed server(s)", state.tool_policy.allowed_mcp_servers.size());
  }
  if (!state.tool_policy.allowed_computer_displays.empty()) {
    log().info("computer tool policy: {} allowed display(s)",
               state.tool_policy.allowed_computer_displays.size());
  }
  const LocalExecutorConfig& ex = *state.executor;
  log().info("computer executor: {} (timeout={}s)", backend_name(ex.computer.backend),
             ex.computer.timeout_secs);
  if (ex.computer.backend != ComputerExecutorBackend::Disabled) {
    log().info("computer executor is enabled behind local tool policy");
  }
  if (!ex.mcp.servers.empty()) {
    log().info("MCP executor: {} configured server(s), timeout={}s", ex.mcp.servers.size(),
               ex.mcp.timeout_secs);
    // Only the entry at begin() is named, and only at debug level, so INFO output shows just the
    // count.
    log().debug("first configured MCP executor server: {}", ex.mcp.servers.begin()->first);
  } else {
    log().info("MCP executor: disabled (no configured servers)");
  }
  // An empty client key is logged at WARN, while a set key is logged only at INFO.
  if (!state.client_api_key.empty()) {
    log().info("client auth enabled for /v1 API routes");
  } else {
    log().warn("client auth disabled: client_api_key is empty");
  }
}

}  // namespace morlith::startup
