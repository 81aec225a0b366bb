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
using curl::PoolShare;

std::once_flag g_curl_init_once;
CURLcode g_curl_init_result = CURLE_OK;

class CurlClient final : public Client {
 public:
  explicit CurlClient(std::vector<std::shared_ptr<Engine>> engines) : engines_(std::move(engines)) {}

  // Client
  asio::awaitable<std::expected<Response, Error>> send(Request request) override {
    const auto here = std::find_if(engines_.begin(), engines_.end(), [](const auto& e) { return e->here(); });
    const auto& e =
        here != engines_.end() ? *here : engines_[next_.fetch_add(1, std::memory_order_relaxed) % engines_.size()];
    co_return co_await curl::on_engine(e, Engine::start(e, std::move(request)));
  }

 private:
  std::vector<std::shared_ptr<Engine>> engines_;
  std::atomic<std::size_t> next_{0};
};

std::expected<ClientPtr, std::string> build(std::span<asio::io_context* const> lanes, CurlOptions options) {
  std::call_once(g_curl_init_once, [] { g_curl_init_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (g_curl_init_result != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(g_curl_init_result)));
  auto pool = std::make_shared<PoolShare>(options.max_idle_per_host, lanes.size());
  std::vector<std::shared_ptr<Engine>> engines;
  for (auto* lane : lanes) {
    auto engine = std::make_shared<Engine>(*lane, options, pool);
    std::string error;
    if (!engine->init(error)) return std::unexpected(error);
    engines.push_back(std::move(engine));
  }
  return std::make_shared<CurlClient>(std::move(engines));
}

}  // namespace

std::expected<ClientPtr, std::string> make_curl_client(std::span<asio::io_context* const> lanes,
                                                       CurlOptions options) {
  if (lanes.empty()) return std::unexpected(std::string("no lanes to run the upstream client on"));
  return build(lanes, options);
}

}  // namespace morlith::upstream
