// File: handlers/blocking.hpp
//
// The blocking answer of a create-response request: one non-streamed Chat
// Completions call, no retry, and one Responses object back.
//
//   handle_blocking()   posts the chat request; on success logs the usage,
//                       feeds the token tracker, remembers the reasoning,
//                       stores the chat histories, builds the output items,
//                       echoes the request's settings, runs the allowed
//                       local MCP calls and computer actions, marks the
//                       object "completed", merges the extra object, stores
//                       it (unless it was cancelled meanwhile) and extends
//                       the conversation; answers 200 with the object.
//                       The three failures (send failed 502, upstream status
//                       passed on with its body, undecodable reply 500) are
//                       answered as plain text after a failed object has
//                       been stored.
//   save_response_unless_cancelled()
//                       the final save that never replaces "cancelled".
//
// Example:
//   BlockingInputs in{.chat_request = std::move(chat), .url = base + "chat/completions", ...};
//   http::Response r = co_await handle_blocking(std::move(in));
//
// Cancellation: when the awaiting coroutine is cancelled (a background job
// aborted), the path stops at its next wait and stores nothing further.
// Thread safety: one call owns its inputs; the stores it shares guard
// themselves.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "executor/config.hpp"
#include "http/response.hpp"
#include "json/value.hpp"
#include "session/session_store.hpp"
#include "stream/local_calls.hpp"
#include "types/chat.hpp"
#include "types/request.hpp"

namespace morlith {
class Metrics;
class TokenTracker;
namespace upstream {
class Client;
}
}  // namespace morlith

namespace morlith::handlers {

struct BlockingInputs {
  ChatRequest chat_request;  // sent exactly as given ("stream" should be false)
  std::string url;           // complete address of the call
  std::string model;         // as the response reports it (after the model map)
  std::shared_ptr<const std::string> api_key;  // empty or null: no Authorization
  std::string response_id;
  bool store_flag = true;
  std::optional<std::string> conversation_id;
  json::Value extra;  // see utils/response_extra.hpp
  std::shared_ptr<const ResponsesRequest> request;  // echoed into the objects; never null
  SessionStore sessions;
  std::shared_ptr<upstream::Client> client;
  std::shared_ptr<Metrics> metrics;
  std::shared_ptr<TokenTracker> tracker;
  LocalCallPolicy local_policy;  // what the request offered and the gateway allows
  std::shared_ptr<const LocalExecutorConfig> executors;
};

// handle_blocking()
//
// Runs the blocking path described above. Never fails: every failure is an
// answer (see the file block). An upstream API key with a line break is a
// failed send. Safe on any executor.
[[nodiscard]] boost::asio::awaitable<http::Response> handle_blocking(BlockingInputs in);

// save_response_unless_cancelled()
//
// Stores `response` under `id` unless the stored copy's status is
// "cancelled". Returns whether it stored.
bool save_response_unless_cancelled(SessionStore& sessions, const std::string& id, json::Value response);

}  // namespace morlith::handlers
