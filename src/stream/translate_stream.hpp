// File: stream/translate_stream.hpp
//
// The streamed answer of a create-response request:
//   translate_stream()  calls the upstream (with retries) and translates its
//                       chunk stream into Responses events, then closes the
//                       items, announces the tool calls, runs the allowed
//                       local ones, stores the outcome and fills the cache;
//   translate_cached()  replays a cached result as the same kind of stream.
//
// Both return at once an event-stream response whose body is produced only
// as the server pulls it: the work between two events runs during the pull
// that produces the later one, and when the client goes away the stream is
// dropped where it stands (nothing further is stored).
//
// Example (in the create-response pipeline):
//   StreamInputs in{.chat_request = std::move(chat), .response_id = id, ...};
//   co_return translate_stream(std::move(in));
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cache/request_cache.hpp"
#include "executor/config.hpp"
#include "http/response.hpp"
#include "json/value.hpp"
#include "session/session_store.hpp"
#include "stream/local_calls.hpp"
#include "types/chat.hpp"

namespace morlith {

class Metrics;
class TokenTracker;
namespace upstream {
class Client;
}

struct StreamInputs {
  ChatRequest chat_request;
  std::string response_id;
  std::string model;  // as the response reports it
  std::string url;    // full URL the request is posted to
  std::shared_ptr<const std::string> api_key;  // empty: no Authorization header
  std::shared_ptr<upstream::Client> client;
  std::vector<json::Value> input_items;
  std::vector<ChatMessage> chat_messages;  // as sent upstream
  std::optional<std::string> conversation_id;
  json::Value extra;                        // see utils/response_extra.hpp
  LocalCallPolicy local_policy;
  std::shared_ptr<const LocalExecutorConfig> executors;
  std::shared_ptr<Metrics> metrics;
  std::shared_ptr<TokenTracker> tracker;
  SessionStore store;
  std::shared_ptr<RequestCache> cache;  // both set only when the result may be cached
  std::optional<std::uint64_t> cache_key;
  bool store_flag = true;
};

// translate_stream(): never fails; every failure is a "response.failed"
// event inside the stream.
[[nodiscard]] http::Response translate_stream(StreamInputs inputs);

struct ReplayInputs {
  CachedResponse entry;
  std::string response_id;
  std::string model;
  SessionStore store;
  std::vector<json::Value> input_items;
  json::Value extra;
  bool store_flag = true;
};

// translate_cached(): never fails.
[[nodiscard]] http::Response translate_cached(ReplayInputs inputs);

}  // namespace morlith
