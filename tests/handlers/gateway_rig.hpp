// File: handlers/gateway_rig.hpp
//
// The gateway's route table over a shared state built for a test, served
// on a free loopback port, with the real upstream client calling a fake
// upstream (and a second fake for the vision upstream).
//
// Example:
//   GatewayRig rig;
//   rig.upstream.push(FakeReply::json(200, R"({"choices":[]})"));
//   auto r = rig.post(R"({"model":"m","input":"hi"})");
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "files/file_store.hpp"
#include "handlers/compaction.hpp"
#include "handlers/input_tokens.hpp"
#include "handlers/prompts.hpp"
#include "handlers/responses.hpp"
#include "handlers/routes.hpp"
#include "handlers/service.hpp"
#include "handlers/session_routes.hpp"
#include "support/fake_upstream.hpp"
#include "support/http_client.hpp"
#include "support/json_text.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"
#include "upstream/curl_client.hpp"

namespace morlith::testing {

// A user message with a question and a new image (the vision route's input).
inline constexpr std::string_view kImageInput =
    R"([{"role":"user","content":[{"type":"input_text","text":"what is this"},)"
    R"({"type":"input_image","image_url":"data:image/png;base64,iVBORw0KGgo="}]}])";

struct GatewayRig {
  FakeUpstream upstream;
  FakeUpstream vision;
  TempDir data_dir;  // the uploaded files live here
  TempDir prompts_dir;  // the prompt templates
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  std::unique_ptr<TestServer> server;

  // `configure` adjusts the state before the server starts.
  template <class F>
  explicit GatewayRig(F&& configure) {
    state->session_store = std::make_shared<SessionStore>();
    state->files = *files::FileStore::with_data_dir(data_dir.path());
    state->prompts_dir = std::make_shared<const prompts::PromptRegistry>(prompts_dir.path());
    state->upstream_url = upstream.url("/v1");
    state->api_key = "sk-up";
    state->request_cache = std::make_shared<RequestCache>();
    state->metrics = *Metrics::create();
    state->token_tracker = std::make_shared<TokenTracker>(32, 200000, 5.0, 120, 500000);
    state->executor = std::make_shared<const LocalExecutorConfig>();
    state->started_at = std::chrono::steady_clock::now();
    configure(*state);
    handlers::RouteHandlers h;
    std::shared_ptr<const AppState> shared = state;
    h.handle_responses = handlers::responses_handler(shared);
    handlers::wire_prompt_routes(h, shared->prompts_dir);
    handlers::wire_session_routes(h, shared);
    h.handle_compact_response = handlers::compact_response_handler(state->session_store, responses::answering_of(*state));
    h.handle_input_tokens = handlers::input_tokens_handler(state->session_store);
    h.handle_fallback = [](http::Request& q) -> boost::asio::awaitable<http::Response> {
      co_return handlers::handle_fallback(q);
    };
    auto router = handlers::build_router(std::move(h), std::make_shared<const std::string>(state->client_api_key));
    server = std::make_unique<TestServer>(std::move(*router));
    // The client's one engine runs on lane 0; requests on the other lane
    // reach it there.
    boost::asio::io_context* const lane0[] = {&server->io()};
    state->http_client = *upstream::make_curl_client(lane0);
  }
  GatewayRig() : GatewayRig([](AppState&) {}) {}
  ~GatewayRig() {
    // The client lives on the server's lane 0: it goes first.
    state->http_client.reset();
    server.reset();
  }

  [[nodiscard]] SessionStore& sessions() const { return *state->session_store; }

  TestResponse request(std::string_view method, std::string_view target, std::string_view body = {}) const {
    return http_request(server->port(), method, target, {}, body);
  }

  TestResponse post(std::string_view body, std::vector<std::pair<std::string, std::string>> headers = {}) const {
    return http_request(server->port(), "POST", "/v1/responses", headers, body);
  }

  TestResponse get(std::string_view target) const { return http_request(server->port(), "GET", target); }

  // The ids of a listing (`list`: a response's input items, a
  // conversation's items), paged through with `limit` in `order`, each page
  // starting after the last id of the one before. A page that fails, or
  // paging that has not ended after 100 pages, fails the test.
  [[nodiscard]] std::vector<std::string> paged_ids(std::string_view list, int limit, std::string_view order) const {
    std::vector<std::string> ids;
    std::string after;
    for (int pages = 0; pages < 100; ++pages) {
      std::string target = std::string(list) + "?limit=" + std::to_string(limit) + "&order=" + std::string(order);
      if (!after.empty()) target += "&after=" + after;
      const TestResponse r = get(target);
      EXPECT_EQ(r.status, 200u) << r.body;
      const json::Value page = json_of(r.body);
      for (const json::Value& item : page["data"]) ids.push_back(item["id"]);
      if (!page["has_more"].get<bool>() || page["last_id"].is_null()) return ids;
      after = page["last_id"].get<std::string>();
    }
    ADD_FAILURE() << "paging did not end";
    return ids;
  }

  // The sample of `text` (a metric line prefix) in the exposition, or -1.
  [[nodiscard]] double metric(std::string_view sample) const {
    const std::string text = state->metrics->gather();
    const std::string prefix = std::string(sample) + " ";
    const auto at = text.find(prefix);
    if (at == std::string::npos || (at > 0 && text[at - 1] != '\n')) return -1;
    return std::stod(text.substr(at + prefix.size()));
  }

  // Waits until `done()` holds; false after `timeout`.
  template <class F>
  static bool wait_until(F&& done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // Waits until the stored response's status is `want`.
  bool wait_for_status(const std::string& id, std::string_view want,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (sessions().response_status(id) == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
};

}  // namespace morlith::testing
