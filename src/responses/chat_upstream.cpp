/*
 * Implements the production ChatUpstream over the shared upstream HTTP client, together with the
 * retry policy for streamed attempts. ClientUpstream::send builds a POST and sends it as streamed.
 * On a 2xx answer it wraps the body in an SseEventReader, which hands out each server-sent event's
 * data text in turn. A non-2xx body is read whole into error_body. after_attempt then takes such
 * an attempt and decides whether to fail, retry, or retry without thinking.
 */
#include "responses/chat_upstream.hpp"

#include <boost/asio/this_coro.hpp>

#include "common/utf8.hpp"
#include "upstream/client.hpp"
#include "upstream/sse.hpp"

namespace morlith::responses {
namespace {

namespace asio = boost::asio;

// The data texts of an upstream event-stream body.
class SseEventReader final : public ChatEventReader {
 public:
  explicit SseEventReader(std::unique_ptr<upstream::Body> body) : reader_(std::move(body)) {}

  // ready() and wait() forward to the SSE reader, so the caller can wait between events without
  // holding next()'s frame.
  bool ready() const override { return reader_.ready(); }
  asio::awaitable<void> wait() override { return reader_.wait(); }

  asio::awaitable<Item> next() override {
    auto event = co_await reader_.next();
    // A read or parse failure becomes Error with the reader's message; an empty event marks the
    // end of the body.
    if (!event) co_return Error{event.error().message};
    if (!*event) co_return End{};
    co_return std::move((*event)->data);
  }

 private:
  upstream::SseReader reader_;
};

class ClientUpstream final : public ChatUpstream {
 public:
  explicit ClientUpstream(std::shared_ptr<upstream::Client> client) : client_(std::move(client)) {}

  asio::awaitable<ChatAttempt> send(const std::string& url, const std::string& api_key, std::string body) override {
    ChatAttempt attempt;
    // A key with a line break would split the header: refuse to build it.
    if (api_key.find_first_of("\r\n") != std::string::npos) {
      attempt.send_error = upstream::Error{.kind = upstream::Error::Kind::kInvalidUrl,
                                           .message = "builder error: the upstream API key contains a line break",
                                           .detail = {}};
      co_return attempt;
    }
    upstream::Request request;
    request.method = "POST";
    request.url = url;
    request.headers.push_back({"Content-Type", "application/json"});
    if (!api_key.empty()) request.headers.push_back({"Authorization", "Bearer " + api_key});
    request.body = std::move(body);
    // Marked streamed so that the body can be read event by event rather than collected whole.
    request.streamed = true;
    auto response = co_await client_->send(std::move(request));
    if (!response) {
      attempt.send_error = std::move(response.error());
      co_return attempt;
    }
    attempt.status = response->status;
    if (attempt.status >= 200 && attempt.status <= 299) {
      // The reader takes over the body; the caller reads the events from attempt.events.
      attempt.events = std::make_unique<SseEventReader>(std::move(response->body));
      co_return attempt;
    }
    auto text = co_await upstream::read_all(*response->body);
    // A body that cannot be read leaves error_body empty instead of failing the attempt.
    attempt.error_body = text ? lossy_utf8(*text) : std::string();
    co_return attempt;
  }

 private:
  std::shared_ptr<upstream::Client> client_;
};

}  // namespace

// Returns at once, matching the default ready() of true.
asio::awaitable<void> ChatEventReader::wait() { co_return; }

std::shared_ptr<ChatUpstream> make_chat_upstream(std::shared_ptr<upstream::Client> client) {
  return std::make_shared<ClientUpstream>(std::move(client));
}

AfterAttempt after_attempt(const ChatAttempt& attempt, std::int32_t retries, bool thinking_disabled) {
  // The budget is checked first: with retries 3, even a 503 fails; with retries 2, it is retried.
  if (retries >= kMaxStreamRetries) return AfterAttempt::kFail;
  // A send error is retried whatever its kind, before the status, which stays 0 then, is looked
  // at.
  if (attempt.send_error) return AfterAttempt::kRetry;
  switch (attempt.status) {
    case 401:
    case 429:
    case 502:
    case 503:
      return AfterAttempt::kRetry;
    case 400:
      // Once thinking_disabled is set, the same 400 falls through to kFail, so this retry happens
      // at most once.
      if (!thinking_disabled && attempt.error_body.find("reasoning_content") != std::string::npos) {
        return AfterAttempt::kRetryWithoutThinking;
      }
      return AfterAttempt::kFail;
    default:
      return AfterAttempt::kFail;
  }
}

}  // namespace morlith::responses
