// File: responses/object.hpp
//
// The one writer of the response objects the create-response service
// stores and sends:
//   ResponseObject        what an object holds of its own: id, model, status,
//                         times, output, usage, error (its own copies);
//   apply_output_rules()  what the request's settings make of its output
//                         (the leading items, the limit on tool calls);
//   write_response()      the object with the request's echoed settings
//                         (responses/echo.hpp), or with the settings of a
//                         stored object, as JSON text, its members in the
//                         order of their keys;
//   ToolCallLimit         the limit on the client's calls, item by item.
//
// A runner never finishes an answer by hand: Recorder::finish()
// (responses/recorder.hpp) stamps the completion time, applies the output
// rules, writes the object and saves it (a failed answer whose object is
// stored ends through Recorder::ended()). write_response() is called
// directly only for the objects that end no answer: queued, in progress, a
// stored object replayed.
//
// Example:
//   const Recorder rec(services, ctx, logger());
//   ResponseObject done = rec.object("completed");
//   done.output = std::move(items);
//   done.usage = ResponsesUsage::of(*reply.usage);
//   std::string text = rec.finish(done);  // may have cut it: "incomplete"
//
//   std::string queued = write_response(rec.object("queued"), ctx.echo);
//
// The functions are pure functions of their arguments and thread-safe; a
// ToolCallLimit belongs to one output and one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "responses/echo.hpp"
#include "types/output.hpp"

namespace morlith::responses {

struct ResponseError {
  std::string code;
  std::string message;
};

struct ResponseObject {
  std::string id;
  std::string model;
  std::string status;
  std::uint64_t created_at = 0;  // the request's time, for every object of one response
  // When the response completed; written as null while it has not (and
  // for an object that failed or was cut short).
  std::optional<std::uint64_t> completed_at{};
  // The output: the items held as values, then those held as records.
  std::vector<json::Value> output{};
  std::vector<ResponsesOutputItem> typed_output{};
  std::optional<ResponsesUsage> usage{};  // "usage": null when absent
  std::optional<ResponseError> error{};   // "error": {"code", "message"}, else null
  // Set when the limit on tool calls cut the output (by apply_output_rules(),
  // or by a stream that kept back the calls past it): "incomplete_details"
  // is then {"reason": "max_tool_calls"}, else null.
  bool cut_at_tool_limit = false;
};

// ToolCallLimit: the request's `max_tool_calls` over the calls of one
// output that the client runs (its function calls and client-side tool
// search calls), counted in output order. A stream asks it before announcing
// each call, so that it never announces a call the final object drops.
class ToolCallLimit {
 public:
  explicit ToolCallLimit(std::optional<std::uint32_t> max) : max_(max) {}

  // admit(): whether an item of `type` stays: false for a "function_call"
  // or "tool_search_call" past the limit (cut() is then true); any other
  // item always stays.
  [[nodiscard]] bool admit(std::string_view type);
  [[nodiscard]] bool cut() const { return cut_; }

 private:
  std::optional<std::uint32_t> max_;
  std::uint32_t admitted_ = 0;
  bool cut_ = false;
};

// apply_output_rules()
//
// Applies the output rules of `echo` to `object`: the prefix items lead
// the output of a "completed" object; with a `max_tool_calls` limit, the
// calls past the limit (ToolCallLimit) are dropped (counted across
// the values, then the records; other items stay in place). An object
// that lost any, or was cut at the tool limit already, is "incomplete"
// (and has no completion time).
void apply_output_rules(ResponseObject& object, const EchoedSettings& echo);

// write_response()
//
// Writes `object` as it stands (apply_output_rules() has run where the
// output is final): its own members, the echoed settings ("tools" as the
// tools' shared text), "object": "response" and the members the standard
// fixes here ("frequency_penalty" and "presence_penalty" 0), in the order
// of their keys. The same writer serves every object of a response:
// queued, in progress, failed, finished, answered, stored or inside an
// event.
[[nodiscard]] std::string write_response(const ResponseObject& object, const EchoedSettings& echo);

// write_response() over a stored object
//
// `object`'s own members (those of ResponseObject, and "object":
// "response") over the other members of `stored`, a response object as
// written before (a stored one): what the stored response echoes stays as
// it was written. A `stored` that is not an object gives the own members
// alone. For the forms a stored response went through, such as the one in
// progress that a replay of it starts with.
[[nodiscard]] std::string write_response(const ResponseObject& object, const json::Value& stored);

// stored_object()
//
// The own members of a stored response object that every form of it
// shares: "id" (else "resp_unknown"), "model" (else "unknown") and
// "created_at" (else 0), with `status`; nothing else (no output, usage,
// error or times).
[[nodiscard]] ResponseObject stored_object(const json::Value& stored, std::string status);

// output_item_ids()
//
// The ids of the object's output items in output order (its values, then
// its records), "" for an item without a string "id": what the session
// store finds the stored items by.
[[nodiscard]] std::vector<std::string> output_item_ids(const ResponseObject& object);

}  // namespace morlith::responses
