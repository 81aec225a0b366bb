// File: responses/ending.hpp
//
// How a response ends when it does not complete, in one place for every
// path that ends one (a runner's failure, a live stream left unfinished, a
// background job aborted or broken, the cancel endpoint, the server's
// stop):
//   upstream_status_error(), server_error()
//                     the error of a failed response, {code, message}: the
//                     code from the one table of codes, all of them codes
//                     the API itself sends, the detail in the message;
//   Ending            the end state: "failed" with its error, "incomplete"
//                     or "cancelled";
//   Ending::apply()   a response object about to be written in it;
//   Ending::settle()  a stored response object (JSON) put in it;
//   settle_stored()   the same as one atomic step of the session store, for
//                     a response still queued or in progress.
//
// Example:
//   ResponseObject failed = rec.object("failed");
//   Ending::failed(upstream_status_error(429, "slow down")).apply(failed);
//   // failed.error: {"rate_limit_exceeded", "upstream 429: slow down"}
//   settle_stored(sessions, "resp_1", Ending::shut_down());
//   // a stored "in_progress" response is now "failed" with
//   // {"server_error", "the server is shutting down"}
//
// Pure values and functions; settle_stored() is as thread-safe as the
// session store.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "responses/object.hpp"

namespace morlith {
class SessionStore;
}

namespace morlith::responses {

// upstream_status_error()
//
// The upstream answered the error status `status` with `body`: the code
// "rate_limit_exceeded" for 429; "context_length_exceeded" when the body
// says the request exceeds the model's context: at any 4xx or 5xx, its
// error's "code" or "type" is "context_length_exceeded" or
// "exceed_context_size_error" (llama-server's); at 400 or 413, its message
// says a context length, size or window is exceeded; "server_error" for
// any other answer. The message is "upstream <status>: <body>" ("upstream
// <status>" when the body is empty).
// Example: upstream_status_error(500, "boom") is {"server_error", "upstream 500: boom"}.
[[nodiscard]] ResponseError upstream_status_error(unsigned status, std::string_view body);

// server_error()
//
// Any other failure (a failed send, a stream cut before its end, an
// unreadable reply, the server's stop, a run that broke): the code
// "server_error" with `message` as it is.
[[nodiscard]] ResponseError server_error(std::string message);

class Ending {
 public:
  [[nodiscard]] static Ending failed(ResponseError error);
  // failed() with server_error("the server is shutting down").
  [[nodiscard]] static Ending shut_down();
  [[nodiscard]] static Ending incomplete();
  [[nodiscard]] static Ending cancelled();

  // "failed", "incomplete" or "cancelled".
  [[nodiscard]] const std::string& status() const { return status_; }
  // The error of a failed ending; nothing otherwise.
  [[nodiscard]] const std::optional<ResponseError>& error() const { return error_; }

  // apply(): `object` in this end state: its status and error (none but a
  // failed one's), no completion time, not cut at the tool limit; its
  // output and usage stay.
  void apply(ResponseObject& object) const;

  // settle(): `stored`, a stored response object, in this end state: its
  // "status", "error" (a failed ending's, else null), "completed_at" and
  // "incomplete_details" null; every other member stays as stored. A
  // `stored` that is not an object stays as it is.
  void settle(json::Value& stored) const;

 private:
  Ending(std::string status, std::optional<ResponseError> error)
      : status_(std::move(status)), error_(std::move(error)) {}

  std::string status_;
  std::optional<ResponseError> error_;
};

// settle_stored()
//
// One atomic step on the stored response `id` (SessionStore::update_response):
// while it is "queued" or "in_progress", it takes `ending` (settle());
// a response in any other state keeps it (a finished or cancelled response
// keeps its outcome) and one that is not stored stays away. Returns whether
// it settled the response.
bool settle_stored(SessionStore& sessions, const std::string& id, const Ending& ending);

}  // namespace morlith::responses
