/*
 * Builds the libcurl-backed upstream client. make_curl_client rejects an empty lane list; build
 * initialises libcurl once per process, then creates one shared Pool and one Engine per lane.
 * CurlClient::send picks a local lane: the caller's own, or round robin. It resolves the request's
 * PoolHost, lets the pool choose which engine runs the transfer, and starts it on that engine's
 * lane.
 */
#include "upstream/curl_client.hpp"

#include <curl/curl.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "upstream/curl_engine.hpp"

namespace morlith::upstream {
namespace {

namespace asio = boost::asio;
using curl::Engine;
using curl::Pool;
using curl::PoolHost;

std::once_flag g_curl_init_once;
CURLcode g_curl_init_result = CURLE_OK;

class CurlClient final : public Client {
 public:
  CurlClient(std::shared_ptr<Pool> pool, std::vector<std::shared_ptr<Engine>> engines)
      : pool_(std::move(pool)), engines_(std::move(engines)) {}

  // Client
  asio::awaitable<std::expected<Response, Error>> send(Request request) override {
    // The caller's own lane, or (for a caller on no lane) the lanes in turn.
    const auto here = std::find_if(engines_.begin(), engines_.end(), [](const auto& e) { return e->here(); });
    // Round robin for callers on no lane: with next_ at 5 and 4 engines, lane 1 is chosen.
    const std::size_t local = here != engines_.end() ? static_cast<std::size_t>(here - engines_.begin())
                                                     : next_.fetch_add(1, std::memory_order_relaxed) % engines_.size();
    // An engine's host_for reuses its cached lookup for a repeated URL; callers on no lane parse
    // the URL every time.
    std::expected<PoolHost*, Error> host =
        here != engines_.end() ? (*here)->host_for(request.url) : lookup(request.url);
    if (!host) co_return std::unexpected(std::move(host.error()));
    // Where an idle connection to the host waits: the local lane when it
    // holds one, else another lane, whose engine then runs the transfer.
    const Pool::Pick pick = pool_->pick(**host, local);
    // pick.engine indexes engines_, whose positions match the indexes the engines were built with.
    const auto& e = engines_[pick.engine];
    // Engine::start drops the claim itself when no idle connection is taken.
    co_return co_await curl::on_engine(e, Engine::start(e, std::move(request), *host, pick.claimed));
  }

  bool holds_idle_connection(std::size_t lane) const override {
    // An out-of-range lane answers false without reaching the pool.
    return lane < engines_.size() && pool_->holds_idle(lane);
  }

 private:
  std::expected<PoolHost*, Error> lookup(const std::string& url) {
    auto key = curl::pool_key(url);
    if (!key) return std::unexpected(std::move(key.error()));
    return &pool_->host(*key);
  }

  std::shared_ptr<Pool> pool_;
  std::vector<std::shared_ptr<Engine>> engines_;
  std::atomic<std::size_t> next_{0};
};

std::expected<ClientPtr, std::string> build(std::span<asio::io_context* const> lanes, CurlOptions options) {
  std::call_once(g_curl_init_once, [] { g_curl_init_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  // The init result is kept, so every later build fails with the same message without retrying.
  if (g_curl_init_result != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(g_curl_init_result)));
  auto pool = std::make_shared<Pool>(options.max_idle_per_host, lanes.size());
  if (std::string error; !pool->init(error)) return std::unexpected(error);
  std::vector<std::shared_ptr<Engine>> engines;
  for (auto* lane : lanes) {
    // The engine's index is its position in engines, matching the pool's lane numbering.
    auto engine = std::make_shared<Engine>(*lane, options, pool, engines.size());
    std::string error;
    if (!engine->init(error)) return std::unexpected(error);
    engines.push_back(std::move(engine));
  }
  return std::make_shared<CurlClient>(std::move(pool), std::move(engines));
}

}  // namespace

std::expected<ClientPtr, std::string> make_curl_client(std::span<asio::io_context* const> lanes,
                                                       CurlOptions options) {
  if (lanes.empty()) return std::unexpected(std::string("no lanes to run the upstream client on"));
  return build(lanes, options);
}

}  // namespace morlith::upstream
