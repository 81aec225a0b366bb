// File: responses/chat_upstream.hpp
//
// ChatUpstream: what the live stream needs of the upstream for one
// attempt of a streamed chat request: send it and, on a success status,
// read the data texts of the server-sent events of its body one at a time.
// The production implementation (make_chat_upstream()) sits on the shared
// upstream HTTP client; tests script one directly.
//
// Cancellation: cancelling the awaiting coroutine abandons the attempt (the
// transfer is removed at once).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "upstream/client.hpp"

namespace morlith::responses {

// The data texts of the body's events, in order.
class ChatEventReader {
 public:
  virtual ~ChatEventReader() = default;

  struct End {};
  struct Error {
    std::string message;  // "UTF8 error: ...", "Parse error: ...", "Transport error: ..."
  };
  using Item = std::variant<std::string, End, Error>;

  // next(): the next event's data text, End at the end of the body, or an
  // Error when the body cannot be read or parsed.
  [[nodiscard]] virtual boost::asio::awaitable<Item> next() = 0;

  // ready(), wait(): whether next() would return without waiting for the
  // upstream, and a wait until it may. A stream waits between events here
  // rather than inside next(), so that next()'s coroutine frames are not
  // held meanwhile. By default next() is always ready.
  [[nodiscard]] virtual bool ready() const { return true; }
  [[nodiscard]] virtual boost::asio::awaitable<void> wait();
};

struct ChatAttempt {
  // Set when the request could not be sent (connection, TLS, time-out, a
  // request that cannot be built): the client's error, its kind and text.
  std::optional<upstream::Error> send_error;
  unsigned status = 0;
  std::string error_body;  // the body of a non-2xx answer (invalid UTF-8 replaced)
  std::unique_ptr<ChatEventReader> events;  // the body of a 2xx answer
};

class ChatUpstream {
 public:
  virtual ~ChatUpstream() = default;
  // send(): POSTs `body` to `url` ("Content-Type: application/json", and
  // "Authorization: Bearer <key>" when `api_key` is not empty).
  [[nodiscard]] virtual boost::asio::awaitable<ChatAttempt> send(const std::string& url, const std::string& api_key,
                                                                 std::string body) = 0;
};

// make_chat_upstream()
//
// The ChatUpstream over `client`: "Content-Type: application/json", and
// "Authorization: Bearer <key>" for a non-empty key; a key with a line
// break is refused before anything is sent (a connection error).
[[nodiscard]] std::shared_ptr<ChatUpstream> make_chat_upstream(std::shared_ptr<upstream::Client> client);

// How often a stream calls the upstream again after a failed attempt.
inline constexpr std::int32_t kMaxStreamRetries = 3;

// What a stream does after an attempt that brought no answer to read.
enum class AfterAttempt {
  kFail,                   // fail the response with what the attempt said
  kRetry,                  // the same request again, after the pause
  kRetryWithoutThinking,   // the request with thinking turned off, after the pause
};

// after_attempt()
//
// The retry policy of a streamed request, for `attempt` (not a 2xx
// answer) after `retries` retries so far, `thinking_disabled` when an
// earlier retry turned thinking off: while fewer than kMaxStreamRetries
// retries were made, a request that could not be sent (whatever its kind)
// and the statuses 401, 429, 502 and 503 are retried as they were; a 400
// whose body names "reasoning_content" is retried once without thinking.
// Everything else fails. Pure.
[[nodiscard]] AfterAttempt after_attempt(const ChatAttempt& attempt, std::int32_t retries, bool thinking_disabled);

}  // namespace morlith::responses
